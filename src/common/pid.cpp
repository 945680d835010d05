// PID loops: configuration of the address records.
#include "common/pid.h"

#include "init/init.h"

void enable_pid(int n, int on) {
  if (n < 0 || n >= PID_LOOPS) return;
  PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
  if (on) {
    a.enable = 1;
    return;
  }
  a = PIDAdrConfig{.St_adr = 0, .Sk_adr = 0, .Uk_adr = 0, .Ek_adr = 0, .Sp_adr = 0, .Er_adr = 0, .Umax_adr = 0,
                   .Umin_adr = 0, .Kp_adr = 0, .Ti_adr = 0, .Td_adr = 0, .Tt_adr = 0, .enable = 0,
                   .reserve_adr = {a.reserve_adr[0], a.reserve_adr[1], a.reserve_adr[2]}};
}

void close_all_pid() {
  for (int n = 0; n < PID_LOOPS; ++n) enable_pid(n, 0);
}
