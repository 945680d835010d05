// DNP3 over TCP on one Ethernet port: the listener on P + 5, up to ten connections, the
// routing of each master to the connection it last spoke on, every chunk read appended to
// the DNP3 receive ring, and the DNP3 task's frames sent on the connection they name (on the
// descriptor lent to it, see send_lent). It runs on the port's network thread (net_task),
// inside that thread's TcpLoop.
#pragma once
#include <cstdint>
#include <mutex>

#include "dnp/sdnp_link.h"
#include "task/tcp_server.h"

class SdnpTcp final : public TcpHandler {
 public:
  static constexpr TcpLimits LIMITS = {"Sdnp_tcp_task", 5, 10, SDNP_TCP_LINKS, true};

  explicit SdnpTcp(int net) : net_(net), svc_(LIMITS, *this) {}

  TcpService& service() { return svc_; }
  // Opens the listener on P + 5 of the settings in force (printing the opening line); a
  // failure is logged and left to retarget() to try again.
  void start();
  // New settings in force: when P or the address differ from the listener's (or there is
  // no listener), every connection closes and a new listener opens. 1 when the listener
  // matches the settings, 0 when it could not be opened (try again later).
  int retarget(const uint8_t port[2], const uint8_t ip[4]);
  // On the server's thread: closes connection `link` (its stream broke in send_lent) if its
  // id is still current.
  void close_broken(int link);
  // From the DNP3 task: one frame on connection `link` at once, without a trip through the
  // server's thread (that trip costs a wake-up per frame, a quarter of a poll's time). The
  // server lends each connection's descriptor under lent_mu_ from opened() and takes it back
  // in closing(), under the same lock and before the descriptor is closed, so a frame is sent
  // on the connection its id names or on none. 0 sent, 1 dropped (a stale id, or a master that
  // does not read), -1 the stream broke: the caller asks the server to close the connection.
  int send_lent(int link, const uint8_t* frame, uint16_t n, bool more);

  void readable(TcpService& s, int slot) override;
  bool admit() override;
  void opened(TcpService& s, int slot) override;
  void closing(TcpService& s, int slot) override;

 private:
  int open_listener(const uint8_t port[2], const uint8_t ip[4], bool announce);

  const int net_;
  TcpService svc_;
  uint8_t net_port_[2] = {};
  uint8_t net_ip_[4] = {};
  uint8_t rx_[1024] = {};
  std::mutex lent_mu_;
  int lent_fd_[SDNP_TCP_LINKS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int lent_link_[SDNP_TCP_LINKS] = {};
};
