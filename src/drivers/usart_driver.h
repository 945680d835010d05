// Serial ports 1..4: the settings record and the port driver.
#pragma once
#include <cstddef>
#include <cstdint>

// Settings of one serial port, stored in the system parameter block (16 bytes).
struct UsartConfig {
  uint8_t station;
  uint8_t protocol;
  uint8_t state;
  uint8_t duplex;
  uint32_t baud;
  uint8_t parity;
  uint8_t data_bits;
  uint8_t stop_bits;
  uint8_t port_type;
  uint16_t time_out;
  uint16_t time_delay;
};
static_assert(sizeof(UsartConfig) == 16);
static_assert(offsetof(UsartConfig, baud) == 4 && offsetof(UsartConfig, parity) == 8 &&
              offsetof(UsartConfig, port_type) == 11 && offsetof(UsartConfig, time_out) == 12 &&
              offsetof(UsartConfig, time_delay) == 14);

// Port numbers are 1..4 throughout.
int us_open(int port, const UsartConfig* cfg);
void us_close(int port);
int get_us_fd(int port);
int us_get_config(int port, UsartConfig* out);
int us_config_valid(int port);
