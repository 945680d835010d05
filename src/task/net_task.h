// The network server of one Ethernet port, one thread: Modbus TCP on P + 2 (8 connections),
// Modbus RTU frames over UDP on P, the configuration protocol (0x89) on both, and DNP3 TCP
// on P + 5 (task/sdnp_tcp_task.h), all in one TcpLoop (task/tcp_server.h).
//
// One thread serves both protocols: each handler does a request's work without waiting (a
// forwarded request's reply is state of the port, sends never block), so neither holds the
// other up for longer than one request, and an idle port sleeps until its nearest deadline
// instead of two threads waking every second. The main loop reaches the thread by a message
// (the new settings in force); the DNP3 task sends its frames on the descriptors the thread
// lends it (SdnpTcp::send_lent) and asks by a message for a broken connection to be closed.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "common/modbus_frame.h"
#include "drivers/can_driver.h"
#include "map/register_image.h"
#include "platform/mailbox.h"
#include "task/net_forward.h"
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

// Configuration over TCP (session s): every frame of the read is answered by its own
// function byte, the answers written over buf (NET_BUF_SIZE bytes). Returns their length,
// 0 for none, or NET_FORWARDED when a frame for a CAN module was met: that frame and the
// bytes after it went to the module (*ticket names the exchange); the answers before it
// stay in buf.
int cfg_tcp_ack(CfgSession& s, u_char* buf, u_short count, int port, uint32_t* ticket = nullptr);
// Modbus and configuration over UDP (the sender's session s): one checked datagram (CRC
// included in count); the answer gets its CRC16. Returns its length, 0 for none, or
// NET_FORWARDED (*ticket set).
int cfg_udp_ack(CfgSession& s, const u_char* dgram, u_char* ack, u_short count, int port, uint32_t* ticket = nullptr);
// Queue a pass-through request; give the exchange's ticket, 0 when it was not queued.
int cfg_tcp_exter_ack(const u_char* req, u_short count, int port);
int cfg_udp_exter_ack(const u_char* dgram, u_short count, int port);
// Waits up to m x 10 ms on its requester's mailbox for the reply of exchange ticket, as a
// requester that does nothing else meanwhile: 0 reply in (the CAN link's message in *got),
// 1 timed out (the record given up) or the record taken by a newer request. Messages of
// other exchanges in that mailbox are dropped.
int cfg_timeout(int m, uint32_t ticket, FcReply* got = nullptr);

// Modbus TCP and UDP with the configuration protocol. Per-connection state of this handler
// goes in arrays indexed by slot, set in opened() and cleared in closing().
class ModbusTcp final : public TcpHandler {
 public:
  static constexpr TcpLimits LIMITS = {"Net_rx_task", 2, 8, MODBUS_TCP_LINKS, false};

  explicit ModbusTcp(int port) : port(port), svc_(LIMITS, *this) {}

  TcpService& service() { return svc_; }
  // The listener on P + 2 and the UDP socket on P of the settings in force. 0, or -1 when
  // the listener could not be opened: the port then has no Modbus service until restart.
  int start(TcpLoop& loop, uint32_t udp_source);
  // As SdnpTcp::retarget, for the listener and the UDP socket together.
  int retarget(const uint8_t want_port[2], const uint8_t want_ip[4]);
  // The UDP socket is readable (edge-triggered: drained).
  void serve_udp();
  // Every reply message of the port's mailbox (fc_reply_box(port_code(PortId::ethernet(port)))), then the forward's
  // deadline; at every wake of the loop.
  void check_forward();
  // Milliseconds until the waiting forward's deadline, -1 when none waits.
  int forward_wait_ms(uint32_t now) const { return net_forward_wait_ms(pend.f, now); }
  // Any thread: whether the UDP socket on P is open.
  bool udp_open() const { return udp_up_.load(std::memory_order_relaxed); }

  void readable(TcpService& s, int slot) override;
  void opened(TcpService& s, int slot) override;
  void closing(TcpService& s, int slot) override;

 private:
  sockaddr_in bind_addr(int p);
  int open_udp(int p);
  void close_udp();
  void set_udp(int fd) {
    udp = fd;
    udp_up_.store(fd >= 0, std::memory_order_relaxed);
  }
  void hold_forward(uint32_t ticket, const u_char* frame, int fd, const sockaddr_in* to, socklen_t tolen);

  const int port;
  TcpService svc_;
  TcpLoop* loop_ = nullptr;
  uint32_t udp_source_ = 0;
  bool ended_ = false;
  int udp = -1;
  std::atomic<bool> udp_up_{false};
  uint8_t net_port[2] = {};  // P in use, high byte first
  uint8_t net_ip[4] = {};    // address in use
  u_char rx[NET_BUF_SIZE];
  u_char ack[NET_BUF_SIZE + 2];
  u_char fwd[US_NET_TX_BUF_SIZE];  // a forwarded request's reply, framed for the wire
  FcReply reply;                   // the CAN link's last message
  FcReplyBox* replies_ = nullptr;  // the port's mailbox for the CAN link's replies
  struct PendingForward {
    NetForward f;         // f.ticket 0: nothing waits
    int fd = -1;          // the connection, or the UDP socket
    sockaddr_in to{};     // the UDP sender
    socklen_t tolen = 0;  // 0 for a connection
  } pend;
  CfgSession link_cfg[MODBUS_TCP_LINKS];  // the configuration session of each connection slot
  CfgPeerSessions udp_cfg;                 // by sender; a new one beyond CFG_UDP_PEERS takes the oldest's place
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
  bool post_close(int link) { return closes_.post(link); }
  bool post(const NetSettings& s) { return settings_.post(s); }

  void ready(uint32_t source, uint32_t low, uint32_t events) override;

 private:
  enum Source : uint32_t { CLOSES = 1, SETTINGS, MODBUS, UDP, DNP, REPLIES };
  int timeout_ms(uint32_t now);
  void retarget(uint32_t now);

  const int port_;
  TcpLoop loop_;
  ModbusTcp modbus_;
  SdnpTcp dnp_;
  // Link ids of connections whose stream broke in the DNP3 task's send_lent, to be closed
  // here; a request refused when it is full is made again by the next failed send.
  platform::Mailbox<int, SDNP_TCP_LINKS> closes_;
  platform::Mailbox<NetSettings, 8> settings_;
  NetSettings want_{};
  bool retry_ = false;  // a listener could not be moved: try again each second
  uint32_t retry_at_ = 0;
};
