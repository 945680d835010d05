// The TCP server skeleton: epoll loop, listener, slots, accept-all, idle rule.
#include "task/tcp_server.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/net_driver.h"

static_assert(TCP_SLOTS_MAX < 256, "the slot lives in the low byte of a link id");

void TcpHandler::idle(TcpService& s) { s.close_links(); }

TcpLoop::~TcpLoop() {
  if (ep_ >= 0) close(ep_);
}

int TcpLoop::open() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  return ep_ >= 0 ? 0 : -1;
}

int TcpLoop::watch(int fd, uint32_t events, uint32_t source, uint32_t low, const char* who) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<uint64_t>(source) << 32 | low;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
  std::fprintf(stderr, "%s: epoll_ctl: %s\n", who, std::strerror(errno));
  return -1;
}

void TcpLoop::unwatch(int fd) {
  // Closing drops the descriptor from the set anyway; the explicit removal only fails for
  // one that was never watched.
  epoll_event ev{};
  if (epoll_ctl(ep_, EPOLL_CTL_DEL, fd, &ev) != 0 && errno != ENOENT && errno != EBADF)
    std::perror("TcpLoop: epoll_ctl DEL");
}

int TcpLoop::wait(int ms, Client& client) {
  epoll_event evs[32];
  int n = epoll_wait(ep_, evs, 32, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i)
    client.ready(static_cast<uint32_t>(evs[i].data.u64 >> 32), static_cast<uint32_t>(evs[i].data.u64), evs[i].events);
  return n;
}

void TcpService::attach(TcpLoop& loop, uint32_t source) {
  loop_ = &loop;
  source_ = source;
}

int TcpService::listen(const sockaddr_in& at) {
  int s = create_socket(&at);
  if (s < 0) return -1;
  // An edge-triggered listener that would block, or that is not watched, serves nobody.
  if (::listen(s, lim_.backlog) != 0 || fd_set_nonblock(s) != 0 ||
      loop_->watch(s, EPOLLIN | EPOLLET, source_, 0, lim_.name) != 0) {
    close(s);
    return -1;
  }
  listener_ = s;
  listener_up_.store(true, std::memory_order_relaxed);
  return 0;
}

void TcpService::stop() {
  close_links();
  if (listener_ < 0) return;
  loop_->unwatch(listener_);
  close(listener_);
  listener_ = -1;
  listener_up_.store(false, std::memory_order_relaxed);
}

void TcpService::ready(uint32_t low, uint32_t now_ms) {
  last_ms_ = now_ms;
  if (low == 0) {
    if (listener_ >= 0) accept_all();
    return;
  }
  const int slot = slot_of(static_cast<int>(low));
  if (slot >= 0) h_.readable(*this, slot);
}

// Every pending connection: the listener is edge-triggered, so one left waiting would never
// be reported again. O(slots) per connection, which is at most ten.
void TcpService::accept_all() {
  for (;;) {
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    if (!h_.admit() || adopt(c) < 0) {
      close(c);
      continue;
    }
    int on = 1;
    // A response of several frames, one send each: Nagle would hold all but the first until
    // the peer's delayed acknowledgement.
    if (lim_.nodelay && setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
      std::fprintf(stderr, "%s: TCP_NODELAY: %s\n", lim_.name, std::strerror(errno));
    // Without keep-alive a dead peer holds its slot until the 60-second idle rule.
    if (fd_set_keepalive(c) != 0) std::fprintf(stderr, "%s: keep-alive: %s\n", lim_.name, std::strerror(errno));
  }
}

int TcpService::adopt(int fd) {
  for (int i = 0; i < lim_.slots; ++i) {
    if (fd_[i] >= 0) continue;
    gen_[i] = (gen_[i] + 1) & 0x7FFFFF;  // the id stays positive; 8M reuses of one slot before it repeats
    if (gen_[i] == 0) gen_[i] = 1;
    fd_[i] = fd;
    if (loop_->watch(fd, EPOLLIN, source_, static_cast<uint32_t>(link_id(i)), lim_.name) != 0) {
      fd_[i] = -1;
      return -1;
    }
    links_.fetch_add(1, std::memory_order_relaxed);
    h_.opened(*this, i);
    return i;
  }
  return -1;
}

void TcpService::close_link(int slot) {
  if (slot < 0 || slot >= lim_.slots || fd_[slot] < 0) return;
  h_.closing(*this, slot);
  const int fd = fd_[slot];
  fd_[slot] = -1;  // the id is stale from here on
  links_.fetch_sub(1, std::memory_order_relaxed);
  loop_->unwatch(fd);
  close(fd);
}

void TcpService::close_links() {
  for (int i = 0; i < lim_.slots; ++i) close_link(i);
}

ssize_t TcpService::read(int slot, void* buf, size_t n) { return ::read(fd_[slot], buf, n); }

int send_whole(int fd, const void* p, size_t n, int flags) {
  ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
  if (w == static_cast<ssize_t>(n)) return 0;
  if (w >= 0) errno = EPIPE;  // only some of it went: the peer's stream is broken from here
  return -1;
}

int link_slot(int link, int slots) {
  const int slot = (link & 0xFF) - 1;
  return link <= 0 || slot < 0 || slot >= slots ? -1 : slot;
}

int TcpService::send(int slot, const void* p, size_t n, int flags) { return send_whole(fd_[slot], p, n, flags); }

int TcpService::slot_of_fd(int fd) const {
  if (fd < 0) return -1;
  for (int i = 0; i < lim_.slots; ++i)
    if (fd_[i] == fd) return i;
  return -1;
}

int TcpService::link_id(int slot) const {
  return fd_[slot] >= 0 ? static_cast<int>(gen_[slot] << 8 | static_cast<uint32_t>(slot + 1)) : 0;
}

int TcpService::slot_of(int link) const {
  const int slot = link_slot(link, lim_.slots);
  return slot >= 0 && link_id(slot) == link ? slot : -1;
}

uint32_t TcpService::idle_in(uint32_t now_ms) const {
  const uint32_t passed = now_ms - last_ms_;
  return passed >= TCP_IDLE_MS ? 0 : TCP_IDLE_MS - passed;
}

void TcpService::check_idle(uint32_t now_ms) {
  if (idle_in(now_ms) != 0) return;
  last_ms_ = now_ms;
  h_.idle(*this);
}
