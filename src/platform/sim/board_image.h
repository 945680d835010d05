// The simulated board's image: one file, $RTU_ROOT/dev/board, mapped by rtud and by the
// tools that play the field side (rtusim board, tests). Fixed layout, little-endian; every
// field is naturally aligned so that both sides may load and store it atomically.
//
//   offset  size  field
//        0     8  magic "RTUBOARD"
//        8     4  version (1)
//       12     4  size of the image (4096)
//       16     8  clock_offset_ns  int64: device clock = host CLOCK_REALTIME + offset
//       24     8  rtc_seconds      int64: last calendar time written to the RTC (UTC)
//       32     2  tmp_code         uint16: temperature register as the sensor sends it
//                                  (12-bit two's complement << 4, 1/16 degree per LSB)
//       34     2  reserved
//       36     4  battery          uint32: value of one battery-converter read
//       40     4  spi_transfers    uint32: count of converter transfers (diagnostics)
//       44    20  reserved
//       64    16  adc_code[8]      uint16: converter code of analog channels 1..8
//       80    48  reserved
//      128   256  pin_level[256]   uint8: level of GPIO pin n (input pins: set by the field
//                                  side; output pins: driven by rtud)
//      384   256  pin_mode[256]    uint8: last mode configured on pin n (0 = never)
//      640  3456  reserved
//
// LEDs are GPIO pins (level 0 lights). Image size 4096 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::sim {

struct BoardImage {
  char magic[8];
  uint32_t version;
  uint32_t size;
  int64_t clock_offset_ns;
  int64_t rtc_seconds;
  uint16_t tmp_code;
  uint16_t reserved0;
  uint32_t battery;
  uint32_t spi_transfers;
  uint8_t reserved1[20];
  uint16_t adc_code[8];
  uint8_t reserved2[48];
  uint8_t pin_level[256];
  uint8_t pin_mode[256];
  uint8_t reserved3[3456];
};
static_assert(sizeof(BoardImage) == 4096);
static_assert(offsetof(BoardImage, clock_offset_ns) == 16);
static_assert(offsetof(BoardImage, rtc_seconds) == 24);
static_assert(offsetof(BoardImage, tmp_code) == 32);
static_assert(offsetof(BoardImage, battery) == 36);
static_assert(offsetof(BoardImage, spi_transfers) == 40);
static_assert(offsetof(BoardImage, adc_code) == 64);
static_assert(offsetof(BoardImage, pin_level) == 128);
static_assert(offsetof(BoardImage, pin_mode) == 384);

inline constexpr char kBoardMagic[8] = {'R', 'T', 'U', 'B', 'O', 'A', 'R', 'D'};
inline constexpr uint32_t kBoardVersion = 1;

}  // namespace platform::sim
