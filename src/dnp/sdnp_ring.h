// The DNP3 receive ring: link frames from the carrier (a TCP link task or the DNP3
// serial port) to the DNP3 task. One reader, one producer at a time; the 16-bit indexes
// are each written by one side only, so no lock is needed.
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

// Appends len bytes and returns len. No overflow check: a producer 2048 bytes ahead of
// the reader overwrites what was not read yet.
int sdnp_ring_write(SdnpRxBuf* ring, const uint8_t* buf, int len);
// Takes up to max bytes; never waits. Returns the count.
int sdnp_ring_read(SdnpRxBuf* ring, uint8_t* buf, int max);
// sdnp_ring_write on sdnp_rx_buf0.
int write_to_sdnp(const uint8_t* buf, int len);
