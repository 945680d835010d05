// The pass-through exchange record, its forwarding buffer and the requesters' mailboxes.
// Requesters (network and serial tasks) and the CAN link fill the record under one short
// lock, never held while waiting or queueing; replies travel only as mailbox messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/module_queue.h"
#include "drivers/can_driver.h"
#include "map/port_id.h"
#include "map/shared.h"

Fc_Tx_Buf fc_buf;
uint8_t us_net_tx_buf[US_NET_TX_BUF_SIZE];

namespace {
std::mutex fc_lock;
uint32_t last_ticket = 0;
uint16_t fc_received = 0;  // bytes of the request in the forwarding buffer
FcReplyBox reply_boxes[5];

bool from_network(uint8_t src_port) { return port_of_code(src_port).is(PortKind::Ethernet); }

void post(uint8_t src_port, const FcReply& m) {
  if (FcReplyBox* box = fc_reply_box(src_port)) box->post(m);
}
}  // namespace

FcReplyBox* fc_reply_box(uint8_t src_port) {
  return src_port >= 1 && src_port <= 5 ? &reply_boxes[src_port - 1] : nullptr;
}

uint32_t fc_exchange_open(const uint8_t* frame, uint16_t count, uint16_t recv_num, uint8_t src_port,
                          uint8_t protocol, uint8_t target, uint8_t station, uint8_t signal) {
  if (count > US_NET_TX_BUF_SIZE) return 0;
  IOMConfig entry{};
  entry.module_type = MODULE_PASS_THROUGH;
  entry.module_address = target;
  entry.signal_type = signal;
  entry.d_address = station;
  entry.reg_num = recv_num;
  uint32_t ticket;
  FcReply taken;
  uint8_t taken_from = 0;
  {
    std::lock_guard<std::mutex> g(fc_lock);
    const uint8_t was = ld(fc_buf.state);
    if ((was == 1 || was == 2) && from_network(fc_buf.src_port)) {
      taken.ticket = fc_buf.ticket;
      taken.len = FC_REPLY_TAKEN;
      taken.target = fc_buf.salve_id;
      taken_from = fc_buf.src_port;
    }
    fc_received = count;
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
  if (taken_from) post(taken_from, taken);
  send_fc_module(&entry);
  return ticket;
}

// Reads without the lock, so the answer can be out of date at once; the functions that copy bytes
// compare the ticket again under the lock.
bool fc_exchange_current(uint32_t ticket) { return ld(fc_buf.ticket) == ticket; }

uint8_t fc_exchange_requester(uint32_t ticket) {
  std::lock_guard<std::mutex> g(fc_lock);
  return fc_buf.ticket == ticket ? fc_buf.src_port : 0;
}

void fc_exchange_close(uint32_t ticket) {
  std::lock_guard<std::mutex> g(fc_lock);
  if (fc_buf.ticket == ticket) st(fc_buf.state, 0);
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

int fc_exchange_answer(const FcRequest& r, const uint8_t* reply, uint16_t n) {
  FcReply m;
  m.ticket = r.ticket;
  m.target = r.salve_id;
  m.len = static_cast<int16_t>(reply ? std::min<uint16_t>(n, US_NET_TX_BUF_SIZE) : 0);
  if (m.len) std::memcpy(m.data, reply, static_cast<size_t>(m.len));
  {
    std::lock_guard<std::mutex> g(fc_lock);
    const bool mine = fc_buf.ticket == r.ticket;
    const bool open = mine && ld(fc_buf.state) == 2;
    if (mine) st(fc_buf.state, 0);
    if (from_network(r.src_port) && !open) return 0;
  }
  FcReplyBox* box = fc_reply_box(r.src_port);
  return box && box->post(m) ? 1 : 0;
}
