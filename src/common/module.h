// Extension I/O module tables.
#pragma once
#include <cstddef>
#include <cstdint>

struct IOMConfig {
  uint8_t module_type;
  uint8_t module_address;
  uint8_t signal_type;
  uint8_t scan_time;
  uint16_t d_address;
  uint16_t s_address;
  uint16_t reg_num;
  uint8_t reserve[2];
  uint16_t err_count;
  uint8_t state;
  uint8_t lab;
};
static_assert(sizeof(IOMConfig) == 16);
static_assert(offsetof(IOMConfig, d_address) == 4 && offsetof(IOMConfig, reg_num) == 8 &&
              offsetof(IOMConfig, err_count) == 12 && offsetof(IOMConfig, state) == 14);

inline constexpr int IOM_TABLE_ENTRIES = 128;
inline constexpr uint8_t MODULE_END = 255;

void clear_all_module();
void clear_all_module_err();
void clear_all_extra_module();
void clear_all_extra_module_err();
