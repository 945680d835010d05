// DNP3 over TCP, one thread per Ethernet port: the listener on P + 5, up to ten
// connections, the routing of each master to the connection it last spoke on, and every
// chunk read appended to the DNP3 receive ring.
#include "task/sdnp_tcp_task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dnp/sdnp_link.h"
#include "dnp/sdnp_ring.h"
#include "drivers/net_driver.h"
#include "map/para_map.h"
#include "map/shared.h"
#include "platform/trace.h"

int sdnp_tcp_link_fd[2][SDNP_TCP_LINKS];

namespace {

constexpr int IDLE_LIMIT = 60;

struct SdnpTcp {
  int net = 0;
  int ep = -1;
  int listener = -1;
  uint8_t net_port[2] = {};
  uint8_t net_ip[4] = {};
  int idle = 0;
  uint8_t rx[1024] = {};

  int* links() { return sdnp_tcp_link_fd[net]; }

  void close_link(int slot) {
    const int fd = links()[slot];
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    st(links()[slot], 0);
    sdnp_route_forget(net, fd);
  }

  void close_links() {
    for (int i = 0; i < SDNP_TCP_LINKS; ++i)
      if (links()[i] > 0) close_link(i);
  }

  int slot_of(int fd) {
    for (int i = 0; i < SDNP_TCP_LINKS; ++i)
      if (links()[i] == fd) return i;
    return -1;
  }

  int open_listener(const uint8_t port[2], const uint8_t ip[4], bool announce) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>((port[0] << 8 | port[1]) + 5));
    std::memcpy(&a.sin_addr.s_addr, ip, 4);
    int s = create_socket(&a);
    if (s < 0) return -1;
    if (announce)
      trace(TRACE_MSG, "Open eth%d, port:%x, addr:%x, sdnp_tcp_task\n", net, a.sin_port, a.sin_addr.s_addr);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = s;
    if (listen(s, 10) != 0 || fd_set_nonblock(s) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  void start() {
    for (int i = 0; i < SDNP_TCP_LINKS; ++i) st(links()[i], 0);
    const NetConfig c = net_in_force(net);
    std::memcpy(net_port, c.net_port, 2);
    std::memcpy(net_ip, c.net_ip, 4);
    listener = open_listener(net_port, net_ip, true);
    if (listener < 0) syslog(LOG_USER | LOG_ERR, "Create sdnp tcp socket err.\r\n");
  }

  // One idle second: the 60-second rule, and a new listener when P or the address changed.
  void idle_second() {
    if (++idle >= IDLE_LIMIT) {
      idle = 0;
      close_links();
    }
    const NetConfig c = net_in_force(net);
    const bool same = std::memcmp(c.net_port, net_port, 2) == 0 && std::memcmp(c.net_ip, net_ip, 4) == 0;
    if (same && listener >= 0) return;
    close_links();
    if (listener >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, listener, nullptr);
      close(listener);
    }
    listener = open_listener(c.net_port, c.net_ip, false);
    if (listener < 0) {
      if (!same) std::fprintf(stderr, "Create sdnp tcp socket err.\r\n: %s\n", std::strerror(errno));
      return;  // the next idle second tries again
    }
    std::memcpy(net_port, c.net_port, 2);
    std::memcpy(net_ip, c.net_ip, 4);
  }

  // Every pending connection: the listener is edge-triggered, so one left waiting would
  // never be reported again.
  void accept_all() {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (ld(SDNP_CHNL0_ADDR->port) != net + 1 || slot_of(c) >= 0) {
        if (slot_of(c) < 0) close(c);
        continue;
      }
      int slot = slot_of(0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = c;
      if (slot < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev) != 0) {
        close(c);
        continue;
      }
      st(links()[slot], c);
      int on = 1;
      // A response is several link frames, one send each: Nagle would hold all but the first
      // until the master's delayed acknowledgement.
      if (setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) std::perror("Sdnp_tcp_task: TCP_NODELAY");
      if (fd_set_keepalive(c) != 0) std::perror("Sdnp_tcp_task: keep-alive");
      // Nothing of any session changes yet: the master's first frame here restarts its own link.
    }
  }

  void read_link(int fd) {
    const int slot = slot_of(fd);
    if (slot < 0) return;
    ssize_t n = read(fd, rx, sizeof rx);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Closed by the peer, a real read error, or something other than a DNP3 link frame.
    if (n <= 0 || n < 2 || rx[0] != 0x05 || rx[1] != 0x64) {
      close_link(slot);
      return;
    }
    sdnp_route_update(net, fd, rx, static_cast<int>(n));
    write_to_sdnp(rx, static_cast<int>(n));
  }

  void run() {
    ep = epoll_create(11);
    if (ep < 0) {
      syslog(LOG_USER | LOG_ERR, "Sdnp_tcp_task: create net epoll err.\r\n");
      return;
    }
    start();
    epoll_event events[11];
    for (;;) {
      int n = epoll_wait(ep, events, 11, 1000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        idle_second();
        continue;
      }
      idle = 0;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == listener) accept_all();
        else read_link(events[i].data.fd);
      }
    }
  }
};

SdnpTcp g_tasks[2];

}  // namespace

void* sdnp_tcp_task(void* arg) {
  const long net = reinterpret_cast<long>(arg);
  if (net != 0 && net != 1) return nullptr;
  g_tasks[net].net = static_cast<int>(net);
  g_tasks[net].run();
  return nullptr;
}
