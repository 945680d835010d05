#include "dnp/sdnp_ring.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "map/shared.h"
#include "platform/trace.h"

SdnpRxBuf sdnp_rx_buf0;

namespace {

std::atomic<uint32_t> g_dropped{0};
// Where the chunk that found the ring empty starts, and when it was taken in.
struct Stamp {
  uint16_t at = 0xFFFF;
  uint32_t ms = 0;
};

int wake_fd() {
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// One stamp per ring; the firmware has one ring, the tests a few of their own.
Stamp& stamp_of(SdnpRxBuf* ring) {
  static Stamp main_ring, other;
  return ring == &sdnp_rx_buf0 ? main_ring : other;
}

}  // namespace

uint32_t sdnp_ms_time() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int sdnp_ring_write(SdnpRxBuf* ring, const uint8_t* buf, int len) {
  if (len <= 0) return len;
  unsigned w = ld(ring->write_p) % SDNP_RX_SIZE;
  unsigned r = ld_acquire(ring->read_p) % SDNP_RX_SIZE;
  // One slot stays free: equal indexes mean empty.
  unsigned room = (r + SDNP_RX_SIZE - w - 1) % SDNP_RX_SIZE;
  if (static_cast<unsigned>(len) > room) {
    g_dropped.fetch_add(static_cast<uint32_t>(len), std::memory_order_relaxed);
    return len;
  }
  if (r == w) {
    Stamp& s = stamp_of(ring);
    st(s.ms, sdnp_ms_time());
    st(s.at, w);
  }
  for (int i = 0; i < len; ++i) {
    st(ring->rx_buf[w], buf[i]);
    w = (w + 1) % SDNP_RX_SIZE;
  }
  // The bytes are visible before the index that announces them.
  st_release(ring->write_p, w);
  if (ring == &sdnp_rx_buf0 && wake_fd() >= 0) {
    uint64_t one = 1;
    ignore_result(write(wake_fd(), &one, sizeof one));  // a failure: the counter is non-zero, the reader wakes anyway
  }
  return len;
}

int sdnp_ring_read(SdnpRxBuf* ring, uint8_t* buf, int max, uint32_t* first_ms) {
  unsigned w = ld_acquire(ring->write_p) % SDNP_RX_SIZE;
  unsigned r = ld(ring->read_p) % SDNP_RX_SIZE;
  if (first_ms && r != w) {
    const Stamp& s = stamp_of(ring);
    if (ld(s.at) == r) *first_ms = ld(s.ms);
  }
  int n = 0;
  while (r != w && n < max) {
    buf[n++] = ld(ring->rx_buf[r]);
    r = (r + 1) % SDNP_RX_SIZE;
  }
  // The bytes are taken before the writer may reuse their slots.
  st_release(ring->read_p, r);
  return n;
}

uint32_t sdnp_ring_dropped() { return g_dropped.load(std::memory_order_relaxed); }

int sdnp_ring_wait(int ms, int other_fd) {
  if (ld(sdnp_rx_buf0.write_p) != ld(sdnp_rx_buf0.read_p)) return 1;
  const int fd = wake_fd();
  if (fd < 0) {
    usleep(static_cast<useconds_t>(ms < 0 || ms > 10 ? 10 : ms) * 1000);
  } else {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
    if (poll(p, 2, ms) > 0 && (p[0].revents & POLLIN)) {
      uint64_t v;
      // Drained before the ring is read: bytes written after this signal again.
      ignore_result(read(fd, &v, sizeof v));  // a failure: drained by an earlier wake
    }
  }
  return ld(sdnp_rx_buf0.write_p) != ld(sdnp_rx_buf0.read_p) ? 1 : 0;
}

int write_to_sdnp(const uint8_t* buf, int len) { return sdnp_ring_write(&sdnp_rx_buf0, buf, len); }
