#include "dnp/sdnp_ring.h"

#include <atomic>

#include "map/shared.h"

SdnpRxBuf sdnp_rx_buf0;

int sdnp_ring_write(SdnpRxBuf* ring, const uint8_t* buf, int len) {
  if (len <= 0) return len;
  unsigned w = ld(ring->write_p) % SDNP_RX_SIZE;
  for (int i = 0; i < len; ++i) {
    st(ring->rx_buf[w], buf[i]);
    w = (w + 1) % SDNP_RX_SIZE;
  }
  // The bytes are visible before the index that announces them.
  std::atomic_thread_fence(std::memory_order_release);
  st(ring->write_p, w);
  return len;
}

int sdnp_ring_read(SdnpRxBuf* ring, uint8_t* buf, int max) {
  unsigned w = ld(ring->write_p) % SDNP_RX_SIZE;
  std::atomic_thread_fence(std::memory_order_acquire);
  unsigned r = ld(ring->read_p) % SDNP_RX_SIZE;
  int n = 0;
  while (r != w && n < max) {
    buf[n++] = ld(ring->rx_buf[r]);
    r = (r + 1) % SDNP_RX_SIZE;
  }
  st(ring->read_p, r);
  return n;
}

int write_to_sdnp(const uint8_t* buf, int len) { return sdnp_ring_write(&sdnp_rx_buf0, buf, len); }
