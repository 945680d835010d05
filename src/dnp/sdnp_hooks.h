// Services the DNP3 adapters need from the floors above them; the DNP3 task registers
// them before it opens the channel. An unset hook does nothing and gives its failure value.
#pragma once
#include <cstdint>

struct SdnpHooks {
  int (*us_fd)(int port);                                   // open descriptor of serial port 1..4, -1 none
  void (*clear_pi)(uint16_t reg);                           // clears a local pulse counter
  uint16_t (*crc16)(const uint8_t* data, uint16_t len);     // the Modbus CRC16
};

extern SdnpHooks sdnp_hooks;
