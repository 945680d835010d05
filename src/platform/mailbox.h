// A thread's mailbox: typed messages from any thread to the one thread that owns some state.
// A fixed ring of N messages behind a mutex, and an eventfd that is readable while messages
// wait, so the owner can sleep in poll/epoll on its descriptors and its mailbox together and
// wake for whichever comes first. Nothing is allocated after construction.
//
// Contract: any number of senders, one receiver (the owner). post() never blocks; a full
// mailbox refuses the message (false) and the sender decides what that means. The eventfd is
// signalled on every post and drained by take() when it empties the ring, so a level-triggered
// wait never sleeps while a message waits and never spins once the ring is empty.
#pragma once
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

template <class T, size_t N>
class Mailbox {
 public:
  Mailbox() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Mailbox() {
    if (fd_ >= 0) close(fd_);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // The descriptor to wait on (readable while messages wait); -1 when the kernel refused one,
  // in which case wait() falls back to short sleeps.
  int fd() const { return fd_; }

  // Queues m for the owner. false when the ring is full (nothing is queued).
  bool post(const T& m) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (count_ == N) return false;
      ring_[(head_ + count_) % N] = m;
      ++count_;
      // Inside the lock: a take() that empties the ring between the store and the signal
      // would otherwise leave the descriptor readable over an empty ring.
      signal();
    }
    return true;
  }

  // Takes the oldest message; false when none waits. Owner only.
  bool take(T& out) {
    std::lock_guard<std::mutex> hold(mu_);
    // Empty: the descriptor is already drained (post signals and take drains under mu_), so
    // an owner that looks on every wake costs no system call.
    if (count_ == 0) return false;
    out = ring_[head_];
    head_ = (head_ + 1) % N;
    if (--count_ == 0) drain();
    return true;
  }

  size_t size() const {
    std::lock_guard<std::mutex> hold(mu_);
    return count_;
  }

  // Sleeps until a message waits or ms milliseconds pass (ms < 0: no limit). true when one
  // waits. For owners that have no other descriptor to watch.
  bool wait(int ms) {
    if (size() > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0) {
      usleep(static_cast<useconds_t>((ms < 0 || ms > 10 ? 10 : ms) * 1000));
    } else {
      ignore(poll(&p, 1, ms));
    }
    return size() > 0;
  }

 private:
  static void ignore(long) {}
  void signal() {
    if (fd_ >= 0) ignore(write(fd_, &one_, sizeof one_));
  }
  // Under mu_: the counter goes back to 0, so the descriptor stops being readable.
  void drain() {
    uint64_t v;
    if (fd_ >= 0) ignore(read(fd_, &v, sizeof v));
  }

  const int fd_;
  mutable std::mutex mu_;
  std::array<T, N> ring_{};
  size_t head_ = 0, count_ = 0;
  static constexpr uint64_t one_ = 1;
};

}  // namespace platform
