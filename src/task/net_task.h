// The network server of one Ethernet port, one thread: Modbus TCP on P + 2 (8 connections),
// Modbus RTU frames over UDP on P, the configuration protocol (0x89) on both, and DNP3 TCP
// on P + 5 (task/sdnp_tcp_task.h), all in one TcpLoop (task/tcp_server.h).
//
// One thread serves both protocols: each handler does a request's work without waiting (a
// forwarded request's reply is state of the port, sends never block), so neither holds the
// other up for longer than one request, and an idle port sleeps until its nearest deadline
// instead of two threads waking every second. The DNP3 task and the main loop reach the
// thread by messages: frames for a connection id, and the new settings in force.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "common/modbus_frame.h"
#include "drivers/can_driver.h"
#include "map/register_image.h"
#include "platform/mailbox.h"
#include "task/sdnp_tcp_task.h"
#include "task/tcp_server.h"

inline constexpr int NET_BUF_SIZE = 1024;
static_assert(NET_BUF_SIZE == MBAP_BUF_SIZE);
inline constexpr int MODBUS_TCP_LINKS = 8;
// Result of the configuration paths when the request went to a CAN module instead of
// being answered here (distinct from every answer length).
inline constexpr int NET_FORWARDED = -1;

// Thread body; arg is the Ethernet port (0 or 1). Returns only when the port cannot be served.
void* net_rx_task(void* arg);
// The main loop refreshed port p's settings in force: its server moves its listeners (and
// closes their connections) when P or the address changed. Any thread.
void net_settings_changed(int p);

// Configuration over TCP: every frame of the read is answered by its own function byte, the
// answers written over buf (NET_BUF_SIZE bytes). Returns their length, 0 for none, or
// NET_FORWARDED when a frame for a CAN module was met: that frame and the bytes after it
// went to the module (*ticket names the exchange); the answers before it stay in buf.
int cfg_tcp_ack(u_char* buf, u_short count, int port, uint32_t* ticket = nullptr);
// Modbus and configuration over UDP: one checked datagram (CRC included in count); the
// answer gets its CRC16. Returns its length, 0 for none, or NET_FORWARDED (*ticket set).
int cfg_udp_ack(const u_char* dgram, u_char* ack, u_short count, int port, uint32_t* ticket = nullptr);
// Queue a pass-through request; give the exchange's ticket, 0 when it was not queued.
int cfg_tcp_exter_ack(const u_char* req, u_short count, int port);
int cfg_udp_exter_ack(const u_char* dgram, u_short count, int port);
// Waits up to m steps of 10 ms for the reply of exchange ticket; 0 reply in, 1 timed out
// or the record taken by a newer request.
int cfg_timeout(int m, uint32_t ticket);

// Modbus TCP and UDP with the configuration protocol. Per-connection state of this handler
// goes in arrays indexed by slot, set in opened() and cleared in closing().
class ModbusTcp final : public TcpHandler {
 public:
  static constexpr TcpLimits LIMITS = {"Net_rx_task", 2, 8, MODBUS_TCP_LINKS, false};

  explicit ModbusTcp(int port) : port(port), svc_(LIMITS, *this) {}

  TcpService& service() { return svc_; }
  // The listener on P + 2 and the UDP socket on P of the settings in force. 0, or -1 when
  // the listener could not be opened: the port then has no Modbus service until restart.
  int start(TcpLoop& loop, uint32_t source, uint32_t udp_source);
  // As SdnpTcp::retarget, for the listener and the UDP socket together.
  int retarget(const uint8_t want_port[2], const uint8_t want_ip[4]);
  // The UDP socket is readable (edge-triggered: drained).
  void serve_udp();
  // A forwarded request's reply or time-out, checked at every wake of the loop.
  void check_forward();
  bool forward_waits() const { return pend.ticket != 0; }

  void readable(TcpService& s, int slot) override;
  void closing(TcpService& s, int slot) override;
  void idle(TcpService& s) override;

 private:
  sockaddr_in bind_addr(int p);
  int open_udp(int p);
  void close_udp();
  void hold_forward(uint32_t ticket, int fd, const sockaddr_in* to, socklen_t tolen);

  const int port;
  TcpService svc_;
  TcpLoop* loop_ = nullptr;
  uint32_t udp_source_ = 0;
  bool ended_ = false;
  int udp = -1;
  uint8_t net_port[2] = {};  // P in use, high byte first
  uint8_t net_ip[4] = {};    // address in use
  u_char rx[NET_BUF_SIZE];
  u_char ack[NET_BUF_SIZE + 2];
  u_char fwd[US_NET_TX_BUF_SIZE];  // a forwarded request's reply
  struct PendingForward {
    uint32_t ticket = 0;  // 0: nothing waits
    int fd = -1;          // the connection, or the UDP socket
    sockaddr_in to{};     // the UDP sender
    socklen_t tolen = 0;  // 0 for a connection
    uint32_t deadline_ms = 0;  // monotonic (sdnp_ms_time)
  } pend;
};

struct NetSettings {
  uint8_t net_port[2];
  uint8_t net_ip[4];
};

// The thread of one Ethernet port: its loop, both services and its two mailboxes.
class NetServer final : public TcpLoop::Client {
 public:
  explicit NetServer(int port) : port_(port), modbus_(port), dnp_(port) {}
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // The event set, and this server as the port's receiver of DNP3 frames and settings.
  // 0, or -1 (logged) when the set cannot be made.
  int open();
  // Listeners and the UDP socket on the settings in force; -1 when Modbus cannot be served.
  int start();
  // One wait (at most max_ms, -1 up to the nearest deadline) and what it brought: readiness,
  // messages, then the deadlines due. The count of readiness events, -1 on a wait error.
  int step(int max_ms);
  // Forever.
  void run();

  ModbusTcp& modbus() { return modbus_; }
  SdnpTcp& dnp() { return dnp_; }
  // Any thread. false when the mailbox is full.
  bool post(const SdnpTcpFrame& f) { return frames_.post(f); }
  bool post(const NetSettings& s) { return settings_.post(s); }

  void ready(uint32_t source, uint32_t low, uint32_t events) override;

 private:
  enum Source : uint32_t { FRAMES = 1, SETTINGS, MODBUS, UDP, DNP };
  int timeout_ms(uint32_t now);
  void retarget(uint32_t now);

  const int port_;
  TcpLoop loop_;
  ModbusTcp modbus_;
  SdnpTcp dnp_;
  // A fragment is at most nine link frames, and the DNP3 task waits for confirms between
  // fragments; four masters' worth fits.
  platform::Mailbox<SdnpTcpFrame, 40> frames_;
  platform::Mailbox<NetSettings, 8> settings_;
  NetSettings want_{};
  bool retry_ = false;  // a listener could not be moved: try again each second
  uint32_t retry_at_ = 0;
};
