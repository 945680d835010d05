// The network server of an Ethernet port: the Modbus TCP read handler, the UDP socket, the
// pass-through of configuration frames to CAN modules, and the port's thread that carries
// them beside DNP3. The listener and the UDP socket are edge-triggered and drained on each
// event; connections are level-triggered and read once per event (one read = one or more
// whole frames; a frame split across reads is not joined).
#include "task/net_task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cfg_data.h"
#include "common/modbus_frame.h"
#include "common/modbus_slave.h"
#include "map/port_id.h"
#include "map/shared.h"
#include "drivers/can_driver.h"
#include "dnp/sdnp_ring.h"
#include "drivers/net_driver.h"
#include "init/init.h"
#include "task/task.h"
#include "platform/trace.h"

namespace {

// Opens a pass-through exchange for the CAN link; gives its ticket, 0 when it does not fit.
uint32_t queue_forward(const u_char* frame, u_short count, u_short recv_num, int port, uint8_t protocol,
                       uint8_t target, uint8_t station, uint8_t signal) {
  return fc_exchange_open(frame, count, recv_num, port_code(PortId::ethernet(port)), protocol, target, station,
                          signal);
}

}  // namespace

int cfg_tcp_exter_ack(const u_char* req, u_short count, int port) {
  if (count < 10 || count > US_NET_TX_BUF_SIZE) return 0;
  return static_cast<int>(queue_forward(req, count, static_cast<u_short>(count - 8), port, 1, req[8], req[6], req[9]));
}

int cfg_tcp_ack(CfgSession& s, u_char* buf, u_short count, int port, uint32_t* ticket) {
  if (count > NET_BUF_SIZE) return 0;
  u_char req[NET_BUF_SIZE];
  std::memcpy(req, buf, count);
  u_short fwd;
  int n = mbap_answer_frames(s, req, count, buf, true, &fwd);
  if (fwd == count) return n;
  uint32_t t = cfg_tcp_exter_ack(req + fwd, static_cast<u_short>(count - fwd), port);
  if (ticket) *ticket = t;
  return t ? NET_FORWARDED : 0;
}

int cfg_udp_exter_ack(const u_char* dgram, u_short count, int port) {
  if (count < 5 || count > US_NET_TX_BUF_SIZE) return 0;
  return static_cast<int>(queue_forward(dgram, count, static_cast<u_short>(count - 2), port, 2, dgram[2], dgram[0], 0));
}

int cfg_udp_ack(CfgSession& s, const u_char* dgram, u_char* ack, u_short count, int port, uint32_t* ticket) {
  if (count < 4) return 0;
  u_short n;
  if (dgram[1] != CFG_FUNCTION) {
    n = modbus_data(dgram, static_cast<u_short>(count - 2), ack);
  } else if (count >= 5 && dgram[2] <= 253) {
    int t = cfg_udp_exter_ack(dgram, count, port);
    if (ticket) *ticket = static_cast<uint32_t>(t);
    return t ? NET_FORWARDED : 0;
  } else {
    n = cfg_data(s, dgram, ack, count - 2);
  }
  if (n == 0) return 0;
  u_short crc = CRC16(ack, n);
  ack[n] = static_cast<u_char>(crc >> 8);
  ack[n + 1] = static_cast<u_char>(crc);
  return n + 2;
}

int cfg_timeout(int m, uint32_t ticket, FcReply* got) {
  FcReplyBox* box = fc_reply_box(fc_exchange_requester(ticket));
  if (!box) return 1;  // a newer request took the record
  const uint32_t deadline = sdnp_ms_time() + static_cast<uint32_t>(m) * 10;
  FcReply msg;
  for (;;) {
    while (box->take(msg)) {
      if (msg.ticket != ticket) continue;
      if (msg.len == FC_REPLY_TAKEN) return 1;
      if (got) *got = msg;
      return 0;
    }
    const int32_t left = static_cast<int32_t>(deadline - sdnp_ms_time());
    if (left <= 0) {
      fc_exchange_close(ticket);
      return 1;
    }
    box->wait(left);
  }
}

namespace {

constexpr int RETRY_MS = 1000;

int port_of(const uint8_t p[2]) { return p[0] << 8 | p[1]; }

int set_nonblock(int fd) {
  if (fd_set_nonblock(fd) == 0) return 0;
  std::perror("Net_rx_task: fcntl O_NONBLOCK");
  return -1;
}

// The server of each port once it is open: where the DNP3 task and the main loop post.
std::atomic<NetServer*> g_servers[2];

// The DNP3 task's frame goes out at once on the lent descriptor; only a broken stream becomes
// a message, so that the server closes the connection on its own thread.
bool post_dnp_frame(int net, int link, const uint8_t* frame, uint16_t n, bool more) {
  NetServer* s = g_servers[net].load(std::memory_order_acquire);
  if (!s) return false;
  if (s->dnp().send_lent(link, frame, n, more) >= 0) return true;
  return s->post_close(link);
}

// For the configuration service's status block, from its own thread: atomics only.
void net_status(int port, StatusNet& out) {
  NetServer* s = g_servers[port].load(std::memory_order_acquire);
  if (!s) return;
  out.udp_open = s->modbus().udp_open();
  out.modbus_listening = s->modbus().service().listener_open();
  out.dnp_listening = s->dnp().service().listener_open();
  out.modbus_links = static_cast<uint8_t>(s->modbus().service().links_open());
  out.dnp_links = static_cast<uint8_t>(s->dnp().service().links_open());
}

}  // namespace

void net_settings_changed(int p) {
  if (p != 0 && p != 1) return;
  NetServer* s = g_servers[p].load(std::memory_order_acquire);
  if (!s) return;
  const NetConfig c = net_in_force(p);
  NetSettings m;
  std::memcpy(m.net_port, c.net_port, 2);
  std::memcpy(m.net_ip, c.net_ip, 4);
  if (!s->post(m)) log_msg(LOG_USER | LOG_ERR, "Net%d: settings message refused.\r\n", p);
}

sockaddr_in ModbusTcp::bind_addr(int p) {
  IPConfig ip;
  read_net_ip(port, &ip);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p));
  std::memcpy(&a.sin_addr.s_addr, ip.net_ip, 4);
  return a;
}

int ModbusTcp::open_udp(int p) {
  sockaddr_in a = bind_addr(p);
  int s = create_udp_socket(&a);
  if (s < 0) return -1;
  if (set_nonblock(s) != 0 || loop_->watch(s, EPOLLIN | EPOLLET, udp_source_, 0, LIMITS.name) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void ModbusTcp::close_udp() {
  if (udp < 0) return;
  if (pend.f.ticket && pend.fd == udp) pend.f.ticket = 0;  // its reply has nowhere to go now
  loop_->unwatch(udp);
  close(udp);
  set_udp(-1);
}

int ModbusTcp::start(TcpLoop& loop, uint32_t udp_source) {
  loop_ = &loop;
  udp_source_ = udp_source;
  replies_ = fc_reply_box(port_code(PortId::ethernet(port)));
  const NetConfig cfg = net_in_force(port);
  std::memcpy(net_port, cfg.net_port, 2);
  std::memcpy(net_ip, cfg.net_ip, 4);
  sockaddr_in a = bind_addr(port_of(net_port) + LIMITS.port_offset);
  const int r = svc_.listen(a);
  trace(TRACE_MSG, "Open eth%d, port:%x, addr:%x, net_tx_task\n", port, a.sin_port, a.sin_addr.s_addr);
  if (r != 0) {
    log_msg(LOG_USER | LOG_ERR, "Create mosbus tcp socket err.\r\n");
    ended_ = true;
    return -1;
  }
  set_udp(open_udp(port_of(net_port)));
  if (udp < 0) log_msg(LOG_USER | LOG_ERR, "Create mosbus udp socket err.\r\n");
  return 0;
}

int ModbusTcp::retarget(const uint8_t want_port[2], const uint8_t want_ip[4]) {
  if (ended_) return 1;
  if (std::memcmp(want_port, net_port, 2) == 0 && std::memcmp(want_ip, net_ip, 4) == 0) return 1;
  svc_.stop();
  if (svc_.listen(bind_addr(port_of(want_port) + LIMITS.port_offset)) != 0) {
    std::perror("Create mosbus tcp socket err.\r\n");
    return 0;
  }
  close_udp();
  set_udp(open_udp(port_of(want_port)));
  if (udp < 0) {
    std::perror("Create mosbus udp socket err.\r\n");
    svc_.stop();
    return 0;
  }
  std::memcpy(net_port, want_port, 2);
  std::memcpy(net_ip, want_ip, 4);
  return 1;
}

void ModbusTcp::opened(TcpService&, int slot) { cfg_session_reset(link_cfg[slot]); }

void ModbusTcp::closing(TcpService& s, int slot) {
  if (pend.f.ticket && pend.fd == s.fd(slot)) pend.f.ticket = 0;  // its reply has nowhere to go now
}

// A forwarded request waits for its reply as state of the port, so that the port's other
// clients are served meanwhile; the reply comes as a message in the port's mailbox. One at
// a time, as the exchange record holds one: a newer request of this port replaces it.
void ModbusTcp::hold_forward(uint32_t ticket, const u_char* frame, int fd, const sockaddr_in* to, socklen_t tolen) {
  pend = PendingForward{};
  net_forward_hold(pend.f, ticket, frame, tolen ? 2 : 1, sdnp_ms_time());
  pend.fd = fd;
  if (to) pend.to = *to;
  pend.tolen = tolen;
}

void ModbusTcp::check_forward() {
  while (replies_ && replies_->take(reply)) {
    int n = net_forward_reply(pend.f, reply, fwd, sizeof fwd);
    if (n < 0) continue;
    if (pend.tolen) {
      ignore_result(sendto(pend.fd, fwd, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&pend.to), pend.tolen));
    } else if (n > 0) {
      const int slot = svc_.slot_of_fd(pend.fd);
      if (slot >= 0 && svc_.send(slot, fwd, static_cast<size_t>(n)) != 0) {
        svc_.close_link(slot);
        std::perror("Mosbus tcp send data failed.\r\n");
      }
    }
  }
  net_forward_expire(pend.f, sdnp_ms_time());
}

void ModbusTcp::serve_udp() {
  while (udp >= 0) {
    sockaddr_in from;
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(udp, rx, NET_BUF_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) return;
    if (!udp_datagram_ok(rx, static_cast<int>(n), net_station_in_force(port))) continue;
    uint32_t ticket = 0;
    CfgSession& cs = udp_cfg.of(from.sin_addr.s_addr, from.sin_port);
    int r = cfg_udp_ack(cs, rx, ack, static_cast<u_short>(n), port, &ticket);
    if (r == NET_FORWARDED) {
      hold_forward(ticket, rx, udp, &from, fromlen);
      continue;
    }
    if (r > 0 && sendto(udp, ack, r, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromlen) < 0) {
      close_udp();
      std::perror("Mosbus udp send data failed.\r\n");
      return;
    }
  }
}

void ModbusTcp::readable(TcpService& s, int slot) {
  ssize_t n = s.read(slot, rx, NET_BUF_SIZE);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    s.close_link(slot);
    return;
  }
  if (n < MBAP_LEN + 2) return;  // not even one whole header and function
  u_short count = static_cast<u_short>(n);
  u_short fwd_ofs = count;
  int len = 0;
  if (rx[5] == 0xFF) {
    const u_char exception[3] = {rx[6], 0x83, 3};
    len = mbap_put_answer(ack, 0, rx, exception, 3);
  } else if (rx[7] == CFG_FUNCTION || rx[6] == net_station_in_force(port)) {
    len = mbap_answer_frames(link_cfg[slot], rx, count, ack, rx[7] == CFG_FUNCTION, &fwd_ofs);
  }
  if (len > 0 && s.send(slot, ack, len) != 0) {
    s.close_link(slot);
    std::perror("Mosbus tcp send data failed.\r\n");
    return;
  }
  if (fwd_ofs < count) {
    uint32_t ticket = static_cast<uint32_t>(cfg_tcp_exter_ack(rx + fwd_ofs, count - fwd_ofs, port));
    if (ticket != 0) hold_forward(ticket, rx + fwd_ofs, s.fd(slot), nullptr, 0);
  }
}

NetServer::~NetServer() {
  NetServer* self = this;
  g_servers[port_].compare_exchange_strong(self, nullptr);
}

int NetServer::open() {
  if (loop_.open() != 0) {
    log_msg(LOG_USER | LOG_ERR, "Net_rx_task: create net epoll err.\r\n");
    return -1;
  }
  // A mailbox without its eventfd would never wake the loop.
  if (closes_.fd() < 0 || settings_.fd() < 0 || loop_.watch(closes_.fd(), EPOLLIN, CLOSES, 0, "Net_rx_task") != 0 ||
      loop_.watch(settings_.fd(), EPOLLIN, SETTINGS, 0, "Net_rx_task") != 0)
    return -1;
  // Level-triggered: readable while a reply of the CAN link waits for check_forward.
  if (FcReplyBox* r = fc_reply_box(port_code(PortId::ethernet(port_))); r && r->fd() >= 0)
    ignore_result(loop_.watch(r->fd(), EPOLLIN, REPLIES, 0, "Net_rx_task"));
  const NetConfig c = net_in_force(port_);
  std::memcpy(want_.net_port, c.net_port, 2);
  std::memcpy(want_.net_ip, c.net_ip, 4);
  modbus_.service().attach(loop_, MODBUS);
  dnp_.service().attach(loop_, DNP);
  g_servers[port_].store(this, std::memory_order_release);
  sdnp_set_tcp_send(post_dnp_frame);
  cfg_set_net_status(net_status);
  return 0;
}

int NetServer::start() {
  const int r = modbus_.start(loop_, UDP);
  dnp_.start();
  if (!dnp_.service().listening()) {
    retry_ = true;
    retry_at_ = sdnp_ms_time() + RETRY_MS;
  }
  return r;
}

void NetServer::ready(uint32_t source, uint32_t low, uint32_t) {
  const uint32_t now = sdnp_ms_time();
  switch (source) {
    case CLOSES:
      for (int link; closes_.take(link);) dnp_.close_broken(link);
      break;
    case SETTINGS: {
      bool any = false;
      for (NetSettings m; settings_.take(m); any = true) want_ = m;
      if (any) retarget(now);
      break;
    }
    case MODBUS:
      modbus_.service().ready(low, now);
      break;
    case UDP:
      modbus_.service().touch(now);
      modbus_.serve_udp();
      break;
    case DNP:
      dnp_.service().ready(low, now);
      break;
    case REPLIES:  // no client activity: taken by check_forward after the wait
      break;
    default:
      break;
  }
}

void NetServer::retarget(uint32_t now) {
  const int a = modbus_.retarget(want_.net_port, want_.net_ip);
  const int b = dnp_.retarget(want_.net_port, want_.net_ip);
  retry_ = !(a && b);
  retry_at_ = now + RETRY_MS;
}

// The nearest deadline: the waiting forward's, a service's idle window (only while it has
// connections, the rule has nothing to do otherwise), a listener to move again. -1: none.
int NetServer::timeout_ms(uint32_t now) {
  uint32_t ms = UINT32_MAX;
  auto nearer = [&ms](uint32_t d) { ms = d < ms ? d : ms; };
  if (const int f = modbus_.forward_wait_ms(now); f >= 0) nearer(static_cast<uint32_t>(f));
  for (const TcpService* s : {&modbus_.service(), &dnp_.service()}) {
    if (s->links_open() > 0) nearer(s->idle_in(now));
  }
  if (retry_) nearer(static_cast<int32_t>(retry_at_ - now) > 0 ? retry_at_ - now : 0);
  return ms == UINT32_MAX ? -1 : static_cast<int>(ms);
}

int NetServer::step(int max_ms) {
  int ms = timeout_ms(sdnp_ms_time());
  if (max_ms >= 0 && (ms < 0 || ms > max_ms)) ms = max_ms;
  const int n = loop_.wait(ms, *this);
  const uint32_t now = sdnp_ms_time();
  modbus_.check_forward();
  modbus_.service().check_idle(now);
  dnp_.service().check_idle(now);
  if (retry_ && static_cast<int32_t>(now - retry_at_) >= 0) retarget(now);
  return n;
}

void NetServer::run() {
  for (;;)
    if (step(-1) < 0 && errno != EINTR) std::perror("Net_rx_task: epoll_wait");
}

void* net_rx_task(void* arg) {
  long port = reinterpret_cast<long>(arg);
  if (port != 0 && port != 1) return nullptr;
  static NetServer port0(0), port1(1);
  NetServer& s = port == 0 ? port0 : port1;
  if (s.open() != 0) return nullptr;
  s.start();
  s.run();
  return nullptr;
}
