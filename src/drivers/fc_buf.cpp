// The pass-through exchange record and its forwarding buffer. Producers (network and
// serial tasks) fill it under one short lock, never held while waiting or queueing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/module_queue.h"
#include "drivers/can_driver.h"
#include "map/shared.h"

Fc_Tx_Buf fc_buf;
uint8_t us_net_tx_buf[US_NET_TX_BUF_SIZE];

namespace {
std::mutex fc_lock;
uint32_t last_ticket = 0;
uint16_t fc_received = 0;  // bytes of the request in the forwarding buffer
}  // namespace

uint32_t fc_exchange_open(const uint8_t* frame, uint16_t count, uint16_t recv_num, uint8_t src_port,
                          uint8_t protocol, uint8_t target, uint8_t station, uint8_t signal) {
  // Refused before the record is touched, so a pending exchange survives an oversized frame.
  if (count > US_NET_TX_BUF_SIZE) return 0;
  IOMConfig entry{};
  entry.module_type = MODULE_PASS_THROUGH;
  entry.module_address = target;
  entry.signal_type = signal;
  entry.d_address = station;
  entry.reg_num = recv_num;
  uint32_t ticket;
  {
    std::lock_guard<std::mutex> g(fc_lock);
    fc_received = count;
    // The count restarts at 1 after 2147483647, so a ticket is never 0, the value that reports
    // failure.
    if (++last_ticket > INT32_MAX) last_ticket = 1;
    ticket = last_ticket;
    std::memcpy(us_net_tx_buf, frame, count);
    fc_buf.recv_data = us_net_tx_buf;
    st(fc_buf.recv_num, recv_num);
    fc_buf.src_port = src_port;
    fc_buf.net_protocol = protocol;
    fc_buf.salve_id = target;
    st(fc_buf.ticket, ticket);
    st(fc_buf.state, 1);
  }
  // Queued only after the record is filled and the lock released: fc_exchange_take needs state 1
  // to find the request.
  send_fc_module(&entry);
  return ticket;
}

// Reads without the lock, so the answer can be out of date at once; the functions that copy bytes
// compare the ticket again under the lock.
bool fc_exchange_current(uint32_t ticket) { return ld(fc_buf.ticket) == ticket; }

void fc_exchange_close(uint32_t ticket) {
  std::lock_guard<std::mutex> g(fc_lock);
  if (fc_buf.ticket == ticket) st(fc_buf.state, 0);
}

int fc_exchange_reply(uint32_t ticket, uint8_t* out, uint16_t cap) {
  std::lock_guard<std::mutex> g(fc_lock);
  // A request still queued or in transfer gives -1 as well, so the requester waits for state 0
  // before it asks.
  if (fc_buf.ticket != ticket || ld(fc_buf.state) != 0 || fc_buf.recv_data == nullptr) return -1;
  // After a time-out recv_num is still the request's, whatever the forwarding buffer holds.
  uint16_t n = std::min<uint16_t>({ld(fc_buf.recv_num), cap, static_cast<uint16_t>(US_NET_TX_BUF_SIZE)});
  std::memcpy(out, fc_buf.recv_data, n);
  return n;
}

int fc_exchange_take(FcRequest* r, uint8_t* req, uint16_t cap) {
  std::lock_guard<std::mutex> g(fc_lock);
  // A queue entry may outlive its request. If a second request replaces the first, the first entry
  // takes the newer one and the second entry finds state 2 and gets 0.
  if (ld(fc_buf.state) != 1 || fc_buf.recv_data == nullptr) return 0;
  r->ticket = fc_buf.ticket;
  r->recv_num = ld(fc_buf.recv_num);
  r->received = std::min<uint16_t>(fc_received, cap);
  r->src_port = fc_buf.src_port;
  r->net_protocol = fc_buf.net_protocol;
  r->salve_id = fc_buf.salve_id;
  std::memcpy(req, fc_buf.recv_data, r->received);
  st(fc_buf.state, 2);
  return 1;
}

void fc_exchange_answer(uint32_t ticket, const uint8_t* reply, uint16_t n) {
  std::lock_guard<std::mutex> g(fc_lock);
  if (fc_buf.ticket != ticket) return;
  n = std::min<uint16_t>(n, US_NET_TX_BUF_SIZE);
  // With n 0 the reply pointer is not used and the old bytes stay, but recv_num 0 makes
  // fc_exchange_reply return 0.
  if (n) std::memcpy(us_net_tx_buf, reply, n);
  fc_buf.recv_data = us_net_tx_buf;
  st(fc_buf.recv_num, n);
  st(fc_buf.state, 0);
}
