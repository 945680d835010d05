// Serial ports 1..4: the settings record and the port driver.
// Results: the port calls give 1 or 0 (or -1 for a bad port), as their callers expect; the
// settings calls 0 or -1 with errno intact after a failed system call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"

#include "platform/board.h"

using platform::serial_rs485_232;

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
