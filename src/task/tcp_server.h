// The TCP server skeleton of an Ethernet port's network thread: one epoll readiness loop
// (TcpLoop) and the TCP services it carries (TcpService: a listener, fixed connection slots,
// accept-all and the 60-second idle rule). What a service does with the bytes is its
// handler's business (Modbus TCP in net_task, DNP3 in sdnp_tcp_task); the skeleton knows
// nothing of the protocols above it.
//
// Contract: everything here runs on the loop's thread, which alone reads and closes the
// descriptors. Other threads name a connection only by its link id (a handler may lend its
// descriptor for sending under a lock that its closing() takes back, as SdnpTcp does). A
// link id (slot + 1 in the low byte, the slot's generation above) is current from accept
// until its connection closes and is never given again, so a late frame or message for a
// closed connection is dropped rather than sent on a reused descriptor.
// Nothing is allocated after construction.
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

inline constexpr int TCP_SLOTS_MAX = 10;
inline constexpr uint32_t TCP_IDLE_MS = 60000;

// The slot a link id names (its low byte less one), before any check that it is still open;
// -1 when that is none of 0..slots-1.
int link_slot(int link, int slots);
// Sends the whole of p on fd without waiting (flags added to MSG_NOSIGNAL | MSG_DONTWAIT): 0,
// or -1 with errno: EAGAIN when nothing went out, EPIPE when only some of it did.
int send_whole(int fd, const void* p, size_t n, int flags = 0);

class TcpService;

// What a protocol does on its connections; called on the loop's thread.
class TcpHandler {
 public:
  // The connection in slot is readable (level-triggered: read once, what is left wakes again).
  virtual void readable(TcpService& s, int slot) = 0;
  // Whether a new connection may take a slot now; one refused is closed at once.
  virtual bool admit() { return true; }
  // A connection took slot (its id is new).
  virtual void opened(TcpService&, int) {}
  // The connection in slot is about to close: forget what names it (its id is still current).
  virtual void closing(TcpService&, int) {}
  // 60 s passed without an event on the service; the default closes every connection.
  virtual void idle(TcpService& s);

 protected:
  ~TcpHandler() = default;
};

struct TcpLimits {
  const char* name;  // in messages
  int port_offset;   // the listener is on P + port_offset
  int backlog;
  int slots;         // at most TCP_SLOTS_MAX
  bool nodelay;      // TCP_NODELAY on each connection
};

// The thread's event set. Each watched descriptor carries a source (who handles it) and a
// low word (for a service: 0 the listener, else the connection's link id).
class TcpLoop {
 public:
  // What the loop hands readiness to.
  class Client {
   public:
    virtual void ready(uint32_t source, uint32_t low, uint32_t events) = 0;

   protected:
    ~Client() = default;
  };

  TcpLoop() = default;
  ~TcpLoop();
  TcpLoop(const TcpLoop&) = delete;
  TcpLoop& operator=(const TcpLoop&) = delete;

  // Creates the epoll set; 0, or -1 with errno.
  int open();
  // 0, or -1 (reported with who) when fd cannot join the set.
  int watch(int fd, uint32_t events, uint32_t source, uint32_t low, const char* who);
  // Stops watching fd (before it is closed).
  void unwatch(int fd);
  // Waits up to ms milliseconds (-1: no limit) and hands every readiness of that wake to
  // client in the kernel's order. The count handed, 0 on timeout or signal, -1 on error.
  int wait(int ms, Client& client);

 private:
  int ep_ = -1;
};

class TcpService {
 public:
  TcpService(const TcpLimits& limits, TcpHandler& handler) : lim_(limits), h_(handler) {}
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  // Joins loop under source (its readiness comes back through ready()); before the rest.
  void attach(TcpLoop& loop, uint32_t source);
  // A listener on at (its port already P + port_offset), edge-triggered, non-blocking.
  // 0, or -1 (nothing left open). An old listener must have been stopped first.
  int listen(const sockaddr_in& at);
  bool listening() const { return listener_ >= 0; }
  // Closes every connection, then the listener.
  void stop();
  // A readiness from the loop: the listener is drained, a connection's handler is called
  // unless that connection closed since (a stale id). Either counts as an event.
  void ready(uint32_t low, uint32_t now_ms);

  // Takes connection fd into the first free slot, watched level-triggered. The slot, or -1
  // when every slot is taken or the set refuses it (fd is then the caller's to close).
  int adopt(int fd);
  // The handler's closing(), then the slot is freed and its descriptor closed.
  void close_link(int slot);
  void close_links();

  // One read on the connection: read(2)'s result and errno.
  ssize_t read(int slot, void* buf, size_t n);
  // The whole of p, without waiting (flags added to MSG_NOSIGNAL | MSG_DONTWAIT). 0, or -1
  // with errno: EAGAIN when nothing went out (the peer does not read), EPIPE when only some
  // of it did (its stream is broken: close it), or the send error.
  int send(int slot, const void* p, size_t n, int flags = 0);

  int slots() const { return lim_.slots; }
  // Any thread: the connections open now and whether the listener is open.
  int links_open() const { return links_.load(std::memory_order_relaxed); }
  bool listener_open() const { return listener_up_.load(std::memory_order_relaxed); }
  bool open_at(int slot) const { return fd_[slot] >= 0; }
  int fd(int slot) const { return fd_[slot]; }
  int slot_of_fd(int fd) const;
  // 0 for a free slot.
  int link_id(int slot) const;
  // The slot whose connection has this id now, or -1.
  int slot_of(int link) const;

  // Milliseconds until the idle rule is due (0: due now).
  uint32_t idle_in(uint32_t now_ms) const;
  // Runs the idle rule when due and starts the next 60-second window.
  void check_idle(uint32_t now_ms);
  void touch(uint32_t now_ms) { last_ms_ = now_ms; }

 private:
  void accept_all();

  const TcpLimits lim_;
  TcpHandler& h_;
  TcpLoop* loop_ = nullptr;
  uint32_t source_ = 0;
  int listener_ = -1;
  int fd_[TCP_SLOTS_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint32_t gen_[TCP_SLOTS_MAX] = {};
  uint32_t last_ms_ = 0;
  std::atomic<int> links_{0};
  std::atomic<bool> listener_up_{false};
};
