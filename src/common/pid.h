// PID loops: address records and working records.
#pragma once
#include <cstddef>
#include <cstdint>

struct PIDAdrConfig {
  uint16_t St_adr, Sk_adr, Uk_adr, Ek_adr, Sp_adr, Er_adr, Umax_adr, Umin_adr;
  uint16_t Kp_adr, Ti_adr, Td_adr, Tt_adr;
  uint16_t enable;
  uint16_t reserve_adr[3];
};
static_assert(sizeof(PIDAdrConfig) == 32);
static_assert(offsetof(PIDAdrConfig, Kp_adr) == 16 && offsetof(PIDAdrConfig, Tt_adr) == 22 &&
              offsetof(PIDAdrConfig, enable) == 24);

struct PIDConfig {
  uint16_t St;
  uint16_t Tt;
  float Sp, Kp, Ti, Td, Er, Umax, Umin, Sk, Ek, Ek_1, Uk, PIDk;
  uint16_t Old_St;
  uint16_t Tc;
  float reserve_para[2];
};
static_assert(sizeof(PIDConfig) == 64);
static_assert(offsetof(PIDConfig, Sp) == 4 && offsetof(PIDConfig, Sk) == 32 && offsetof(PIDConfig, PIDk) == 48 &&
              offsetof(PIDConfig, Old_St) == 52 && offsetof(PIDConfig, Tc) == 54);

inline constexpr int PID_LOOPS = 16;

void enable_pid(int n, int on);
void close_all_pid();
