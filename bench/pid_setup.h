// The PID loops the benchmarks run: loop n on holding registers 40001 + 16 n ..., a constant
// error of 1000 away from the limits, computing every other pass (sample time 1). The first
// `running` loops have their enable flag set; run_flag goes into each loop's run register.
#pragma once
#include <cstdint>

#include "common/pid.h"
#include "map/para_map.h"
#include "map/register_image.h"

inline void install_pid_loops(int running, uint16_t run_flag) {
  for (int n = 0; n < PID_LOOPS; ++n) {
    const auto b = static_cast<uint16_t>(40001 + 16 * n);
    auto r = [b](int i) { return static_cast<uint16_t>(b + i); };
    PID_PARA_ADDR->adr[n] = PIDAdrConfig{b,     r(1), r(2),  r(3),  r(4),  r(5), r(6), r(7), r(8), r(10), r(12),
                                         r(14), static_cast<uint16_t>(n < running), {0, 0, 0}};
    PID_PARA_ADDR->value[n] = PIDConfig{};
    write_reg_n(b, run_flag);
    write_reg_n(r(1), 29000);
    write_reg_n(r(2), 30000);
    write_reg_n(r(4), 30000);
    write_reg_n(r(5), 0);
    write_reg_n(r(6), 65535);
    write_reg_n(r(7), 0);
    write_reg_f(r(8), 1.0f, 0);
    write_reg_f(r(10), 1e5f, 0);
    write_reg_f(r(12), 1.0f, 0);
    write_reg_n(r(14), 1);
  }
}
