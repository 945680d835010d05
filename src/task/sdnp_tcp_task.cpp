// DNP3 over TCP: the read handler, the routes it learns, and the frames the DNP3 task sends.
#include "task/sdnp_tcp_task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dnp/sdnp_ring.h"
#include "drivers/net_driver.h"
#include "map/para_map.h"
#include "map/port_id.h"
#include "map/shared.h"
#include "platform/trace.h"

int SdnpTcp::open_listener(const uint8_t port[2], const uint8_t ip[4], bool announce) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((port[0] << 8 | port[1]) + LIMITS.port_offset));
  std::memcpy(&a.sin_addr.s_addr, ip, 4);
  if (announce)
    trace(TRACE_MSG, "Open eth%d, port:%x, addr:%x, sdnp_tcp_task\n", net_, a.sin_port, a.sin_addr.s_addr);
  return svc_.listen(a);
}

void SdnpTcp::start() {
  const NetConfig c = net_in_force(net_);
  std::memcpy(net_port_, c.net_port, 2);
  std::memcpy(net_ip_, c.net_ip, 4);
  if (open_listener(net_port_, net_ip_, true) != 0) log_msg(LOG_USER | LOG_ERR, "Create sdnp tcp socket err.\r\n");
}

int SdnpTcp::retarget(const uint8_t port[2], const uint8_t ip[4]) {
  const bool same = std::memcmp(port, net_port_, 2) == 0 && std::memcmp(ip, net_ip_, 4) == 0;
  if (same && svc_.listening()) return 1;
  svc_.stop();
  if (open_listener(port, ip, false) != 0) {
    if (!same) std::fprintf(stderr, "Create sdnp tcp socket err.\r\n: %s\n", std::strerror(errno));
    return 0;
  }
  std::memcpy(net_port_, port, 2);
  std::memcpy(net_ip_, ip, 4);
  return 1;
}

bool SdnpTcp::admit() { return port_of_code(ld(SDNP_CHNL0_ADDR->port)) == PortId::ethernet(net_); }

void SdnpTcp::opened(TcpService& s, int slot) {
  std::lock_guard<std::mutex> hold(lent_mu_);
  lent_fd_[slot] = s.fd(slot);
  lent_link_[slot] = s.link_id(slot);
}

void SdnpTcp::closing(TcpService& s, int slot) {
  // While the id is still current: the routes go, then the lent descriptor comes back, and
  // only then does the service close it.
  sdnp_route_forget(net_, s.link_id(slot));
  std::lock_guard<std::mutex> hold(lent_mu_);
  lent_fd_[slot] = -1;
  lent_link_[slot] = 0;
}

int SdnpTcp::send_lent(int link, const uint8_t* frame, uint16_t n, bool more) {
  const int slot = link_slot(link, SDNP_TCP_LINKS);
  if (slot < 0) return 1;
  std::lock_guard<std::mutex> hold(lent_mu_);
  if (lent_link_[slot] != link) return 1;  // that connection closed: its frame goes nowhere else
  if (send_whole(lent_fd_[slot], frame, n, more ? MSG_MORE : 0) == 0) return 0;
  std::fprintf(stderr, "DNP3 send: %s\n", std::strerror(errno));
  // A master that does not read loses the whole frame, as on a bad line; a broken stream closes.
  return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
}

void SdnpTcp::readable(TcpService& s, int slot) {
  ssize_t n = s.read(slot, rx_, sizeof rx_);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // Closed by the peer, a real read error, or something other than a DNP3 link frame.
  if (n < 2 || rx_[0] != 0x05 || rx_[1] != 0x64) {
    s.close_link(slot);
    return;
  }
  // Nothing of any session changes at accept: the master's first frame here moves its route.
  sdnp_route_update(net_, s.link_id(slot), rx_, static_cast<int>(n));
  write_to_sdnp(rx_, static_cast<int>(n));
}

void SdnpTcp::close_broken(int link) {
  if (const int slot = svc_.slot_of(link); slot >= 0) svc_.close_link(slot);
}
