// The DNP3 receive ring: link frames from the carrier (a TCP link task or the DNP3
// serial port) to the DNP3 task. One reader, one producer at a time; the 16-bit indexes
// are each written by one side only, so no lock is needed. An eventfd beside the ring
// wakes the DNP3 task as soon as bytes are in.
#pragma once
#include <cstdint>

inline constexpr int SDNP_RX_SIZE = 2048;

struct SdnpRxBuf {
  uint16_t write_p;
  uint16_t read_p;
  uint8_t rx_buf[SDNP_RX_SIZE];
};
static_assert(sizeof(SdnpRxBuf) == 4 + SDNP_RX_SIZE);

extern SdnpRxBuf sdnp_rx_buf0;

// Millisecond count of the DNP3 side (monotonic: calendar clock settings do not move it).
uint32_t sdnp_ms_time();

// Appends a chunk; returns len. A chunk that does not fit whole beside the unread bytes is
// dropped (unread bytes are never overwritten) and its bytes are counted in
// sdnp_ring_dropped. Wakes a waiting reader.
int sdnp_ring_write(SdnpRxBuf* ring, const uint8_t* buf, int len);
// Takes up to max bytes; never waits. Returns the count. When the bytes start with a chunk
// that came into an empty ring, *first_ms (if given) is set to when it was taken in.
int sdnp_ring_read(SdnpRxBuf* ring, uint8_t* buf, int max, uint32_t* first_ms = nullptr);
// Bytes dropped because the ring was full, since start.
uint32_t sdnp_ring_dropped();
// Waits up to ms milliseconds (ms < 0: no limit) for bytes in sdnp_rx_buf0 or for other_fd
// (not watched when < 0) to turn readable; returns at once when bytes are unread. 1 when bytes
// are there, else 0. Without the ring's descriptor it sleeps 10 ms at most, so that no
// writer's bytes wait for a wake that cannot come.
int sdnp_ring_wait(int ms, int other_fd = -1);
// sdnp_ring_write on sdnp_rx_buf0.
int write_to_sdnp(const uint8_t* buf, int len);
