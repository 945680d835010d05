// The network server task: one thread and one epoll set per Ethernet port. The listener
// and the UDP socket are edge-triggered and drained on each event; connections are
// level-triggered and read once per event (one read = one or more whole frames; a frame
// split across reads is not joined).
#include "task/net_task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cfg_data.h"
#include "common/modbus_frame.h"
#include "common/modbus_slave.h"
#include "map/shared.h"
#include "drivers/can_driver.h"
#include "dnp/sdnp_ring.h"
#include "drivers/net_driver.h"
#include "init/init.h"
#include "task/net_forward.h"
#include "task/task.h"
#include "platform/trace.h"

int modbus_tcp_link_fd[2][MODBUS_TCP_LINKS];

namespace {

// Opens a pass-through exchange for the CAN link; gives its ticket, 0 when it does not fit.
uint32_t queue_forward(const u_char* frame, u_short count, u_short recv_num, int port, uint8_t protocol,
                       uint8_t target, uint8_t station, uint8_t signal) {
  return fc_exchange_open(frame, count, recv_num, static_cast<uint8_t>(port + 1), protocol, target, station, signal);
}

}  // namespace

u_short make_modbus_ack(CfgSession& s, const u_char* req, u_char* ack, u_short count) {
  u_short fwd;
  return static_cast<u_short>(mbap_answer_frames(s, req, count, ack, false, &fwd));
}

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

struct NetServer {
  int port;
  int ep = -1;
  int listener = -1;
  int udp = -1;
  uint8_t net_port[2];  // P in use, high byte first
  uint8_t net_ip[4];    // address in use
  int idle = 0;
  u_char rx[NET_BUF_SIZE];
  u_char ack[NET_BUF_SIZE + 2];
  u_char fwd[US_NET_TX_BUF_SIZE];  // a forwarded request's reply, framed as the forwarding buffer holds it
  FcReply reply;                   // the CAN link's last message
  struct PendingForward {
    NetForward f;         // f.ticket 0: nothing waits
    int fd = -1;          // the connection, or the UDP socket
    sockaddr_in to{};     // the UDP sender
    socklen_t tolen = 0;  // 0 for a connection
  } pend;
  FcReplyBox* replies = nullptr;  // the port's mailbox for the CAN link's replies

  int* links() { return modbus_tcp_link_fd[port]; }
  CfgSession link_cfg[MODBUS_TCP_LINKS];  // the configuration session of each connection slot
  CfgPeerSessions udp_cfg;  // by sender; a new one beyond CFG_UDP_PEERS takes the oldest's place

  void unwatch_close(int fd) {
    if (pend.f.ticket && pend.fd == fd) pend.f.ticket = 0;  // its reply has nowhere to go now
    // Closing drops the descriptor from the set anyway; the explicit removal only fails for
    // a descriptor that was never watched.
    ignore_result(epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr));
    close(fd);
  }

  void drop_link(int slot) {
    unwatch_close(links()[slot]);
    links()[slot] = 0;
  }

  int slot_of(int fd) {
    for (int i = 0; i < MODBUS_TCP_LINKS; ++i)
      if (links()[i] == fd) return i;
    return -1;
  }

  sockaddr_in bind_addr(int p) {
    IPConfig ip;
    read_net_ip(port, &ip);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    std::memcpy(&a.sin_addr.s_addr, ip.net_ip, 4);
    return a;
  }

  // 0, or -1 (reported) when the descriptor cannot join the set.
  int watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
    std::perror("Net_rx_task: epoll_ctl");
    return -1;
  }

  int open_listener(int p) {
    sockaddr_in a = bind_addr(p + 2);
    int s = create_socket(&a);
    if (s < 0) return -1;
    // An edge-triggered listener that would block, or that is not watched, serves nobody.
    if (listen(s, 8) != 0 || set_nonblock(s) != 0 || watch(s, EPOLLIN | EPOLLET) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  int open_udp(int p) {
    sockaddr_in a = bind_addr(p);
    int s = create_udp_socket(&a);
    if (s < 0) return -1;
    if (set_nonblock(s) != 0 || watch(s, EPOLLIN | EPOLLET) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  static int set_nonblock(int fd) {
    if (fd_set_nonblock(fd) == 0) return 0;
    std::perror("Net_rx_task: fcntl O_NONBLOCK");
    return -1;
  }

  static int port_of(const uint8_t p[2]) { return p[0] << 8 | p[1]; }

  // One idle second: the 60-second rule, and a rebind when P or the address changed.
  void idle_second() {
    if (++idle > 59) {
      idle = 0;
      for (int i = 0; i < MODBUS_TCP_LINKS; ++i)
        if (links()[i] > 0 && send(links()[i], "", 0, MSG_NOSIGNAL) < 1) drop_link(i);
    }
    const NetConfig cfg = net_in_force(port);
    uint8_t want_port[2], want_ip[4];
    std::memcpy(want_port, cfg.net_port, 2);
    std::memcpy(want_ip, cfg.net_ip, 4);
    if (std::memcmp(want_port, net_port, 2) == 0 && std::memcmp(want_ip, net_ip, 4) == 0) return;
    for (int i = 0; i < MODBUS_TCP_LINKS; ++i)
      if (links()[i] > 0) drop_link(i);
    if (listener >= 0) unwatch_close(listener);
    listener = open_listener(port_of(want_port));
    if (listener < 0) {
      std::perror("Create mosbus tcp socket err.\r\n");
      return;
    }
    if (udp >= 0) unwatch_close(udp);
    udp = open_udp(port_of(want_port));
    if (udp < 0) {
      std::perror("Create mosbus udp socket err.\r\n");
      unwatch_close(listener);
      listener = -1;
      return;
    }
    std::memcpy(net_port, want_port, 2);
    std::memcpy(net_ip, want_ip, 4);
  }

  void accept_all() {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (slot_of(c) >= 0) continue;
      int slot = -1;
      for (int i = 0; slot < 0 && i < MODBUS_TCP_LINKS; ++i)
        if (links()[i] < 1) slot = i;
      if (slot < 0) {
        close(c);
        continue;
      }
      if (watch(c, EPOLLIN) != 0) {
        close(c);
        continue;
      }
      links()[slot] = c;
      cfg_session_reset(link_cfg[slot]);
      // Without keep-alive a dead peer holds its slot until the 60-second idle rule.
      if (fd_set_keepalive(c) != 0) std::perror("Net_rx_task: keep-alive");
    }
  }

  // A forwarded request waits for its reply as state of the port, so that the port's other
  // clients are served meanwhile; the reply comes as a message in the port's mailbox. One at
  // a time, as the exchange record holds one: a newer request of this port replaces it.
  void hold_forward(uint32_t ticket, const u_char* frame, int fd, const sockaddr_in* to, socklen_t tolen) {
    pend = PendingForward{};
    net_forward_hold(pend.f, ticket, frame, tolen ? 2 : 1, sdnp_ms_time());
    pend.fd = fd;
    if (to) pend.to = *to;
    pend.tolen = tolen;
  }

  // Every message of the mailbox, then the deadline.
  void check_forward() {
    while (replies && replies->take(reply)) {
      int n = net_forward_reply(pend.f, reply, fwd, sizeof fwd);
      if (n < 0) continue;
      if (pend.tolen) {
        ignore_result(sendto(pend.fd, fwd, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&pend.to), pend.tolen));
      } else if (n > 0 && send(pend.fd, fwd, n, MSG_NOSIGNAL) < 0) {
        int slot = slot_of(pend.fd);
        if (slot >= 0) drop_link(slot);
        std::perror("Mosbus tcp send data failed.\r\n");
      }
    }
    net_forward_expire(pend.f, sdnp_ms_time());
  }

  void serve_udp() {
    for (;;) {
      sockaddr_in from;
      socklen_t fromlen = sizeof from;
      ssize_t n = recvfrom(udp, rx, NET_BUF_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n < 0) return;
      if (!udp_datagram_ok(rx, static_cast<int>(n), net_station_in_force(port))) continue;
      uint32_t ticket = 0;
      CfgSession& s = udp_cfg.of(from.sin_addr.s_addr, from.sin_port);
      int r = cfg_udp_ack(s, rx, ack, static_cast<u_short>(n), port, &ticket);
      if (r == NET_FORWARDED) {
        hold_forward(ticket, rx, udp, &from, fromlen);
        continue;
      }
      if (r > 0 && sendto(udp, ack, r, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromlen) < 0) {
        unwatch_close(udp);
        udp = -1;
        std::perror("Mosbus udp send data failed.\r\n");
        return;
      }
    }
  }

  void serve_link(int fd) {
    int slot = slot_of(fd);
    if (slot < 0) return;
    ssize_t n = read(fd, rx, NET_BUF_SIZE);
    if (n <= 0) {
      drop_link(slot);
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
    if (len > 0 && send(fd, ack, len, MSG_NOSIGNAL) < 0) {
      drop_link(slot);
      std::perror("Mosbus tcp send data failed.\r\n");
      return;
    }
    if (fwd_ofs < count) {
      uint32_t ticket = static_cast<uint32_t>(cfg_tcp_exter_ack(rx + fwd_ofs, count - fwd_ofs, port));
      if (ticket != 0) hold_forward(ticket, rx + fwd_ofs, fd, nullptr, 0);
    }
  }

  void run() {
    for (int i = 0; i < MODBUS_TCP_LINKS; ++i) links()[i] = 0;
    ep = epoll_create(9);
    if (ep < 0) {
      syslog(LOG_USER | LOG_ERR, "Net_rx_task: create net epoll err.\r\n");
      return;
    }
    const NetConfig cfg = net_in_force(port);
    std::memcpy(net_port, cfg.net_port, 2);
    std::memcpy(net_ip, cfg.net_ip, 4);
    sockaddr_in a = bind_addr(port_of(net_port) + 2);
    listener = open_listener(port_of(net_port));
    trace(TRACE_MSG, "Open eth%d, port:%x, addr:%x, net_tx_task\n", port, a.sin_port, a.sin_addr.s_addr);
    if (listener < 0) {
      syslog(LOG_USER | LOG_ERR, "Create mosbus tcp socket err.\r\n");
      return;
    }
    udp = open_udp(port_of(net_port));
    if (udp < 0) syslog(LOG_USER | LOG_ERR, "Create mosbus udp socket err.\r\n");

    // Level-triggered: readable while a reply of the CAN link waits.
    replies = fc_reply_box(static_cast<uint8_t>(port + 1));
    const int reply_fd = replies ? replies->fd() : -1;
    if (reply_fd >= 0) ignore_result(watch(reply_fd, EPOLLIN));
    epoll_event evs[20];
    int idle_ms = 0;
    for (;;) {
      // Sleep until a client, a reply, the forward's deadline or the idle second; a reply
      // is no client activity and counts towards the idle second like a time-out.
      const int fwd_ms = net_forward_wait_ms(pend.f, sdnp_ms_time());
      const int wait_ms = fwd_ms >= 0 && fwd_ms < 1000 - idle_ms ? fwd_ms : 1000 - idle_ms;
      const uint32_t slept_from = sdnp_ms_time();
      int n = epoll_wait(ep, evs, 20, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      check_forward();
      int clients = 0;
      for (int i = 0; i < n; ++i)
        if (evs[i].data.fd != reply_fd) evs[clients++] = evs[i];
      if (clients <= 0) {
        idle_ms += static_cast<int>(sdnp_ms_time() - slept_from);
        if (idle_ms >= 1000) {
          idle_ms = 0;
          idle_second();
        }
        continue;
      }
      idle = 0;
      idle_ms = 0;
      for (int i = 0; i < clients; ++i) {
        int fd = evs[i].data.fd;
        if (fd == listener) accept_all();
        else if (fd == udp) serve_udp();
        else serve_link(fd);
      }
    }
  }
};

}  // namespace

void* net_rx_task(void* arg) {
  long port = reinterpret_cast<long>(arg);
  if (port != 0 && port != 1) return nullptr;
  static NetServer servers[2];
  servers[port].port = static_cast<int>(port);
  servers[port].run();
  return nullptr;
}
