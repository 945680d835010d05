// Serial ports 1..4: the settings record and the port driver.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/board.h"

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

struct US_DEV {
  int id;
  char dev[8];
};
extern const US_DEV us_device[4];

using platform::serial_rs485_232;
extern const serial_rs485_232 US0_CFG_DEF, US1_CFG_DEF, US2_CFG_DEF, US3_CFG_DEF;

// Port numbers are 1..4 throughout.
int us_open(int port, const UsartConfig* cfg);
void us_close(int port);
int get_us_fd(int port);
int us_get_config(int port, UsartConfig* out);
int us_config_valid(int port);
int com_set_rs485_mode(int port, UsartConfig cfg);
int us_setspeed(int fd, uint32_t baud);
int us_setparity(int fd, int data_bits, int stop_bits, int parity);
int us_setduplex(int port, int fd, int duplex);

// The stty words for a port's character format: size, parity (one or two words), stop bits.
struct SttyWords {
  const char* size;
  const char* parity[2];  // second may be nullptr
  const char* stop;
};
SttyWords us_stty_words(const UsartConfig& cfg);

// For tests: serve a port on a descriptor of the test's own (0 detaches it).
void us_set_fd(int port, int fd);
