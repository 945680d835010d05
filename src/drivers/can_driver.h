// The CAN port: settings record.
#pragma once
#include <cstddef>
#include <cstdint>

struct FcConfig {
  uint8_t station;
  uint8_t protocol;
  uint8_t state;
  uint8_t reserve0;
  uint32_t baud;
  uint16_t time_out;
  uint16_t time_delay;
  uint8_t control_module;
  uint8_t reserve1[3];
};
static_assert(sizeof(FcConfig) == 16);
static_assert(offsetof(FcConfig, baud) == 4 && offsetof(FcConfig, time_out) == 8 &&
              offsetof(FcConfig, time_delay) == 10 && offsetof(FcConfig, control_module) == 12);
