// PID loops: the incremental (velocity-form) law u(k) = u(k-1) + A·e(k) - B·e(k-1) + C·e(k-2),
// carried as u(k) = A·e(k) + PIDk, on registers of the register image. The address and
// working records are written by the configuration service on other threads without a
// lock, so every field is read and written through ld/st.
#include "common/pid.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdio>

#include "common/cfg_data.h"
#include "map/register_image.h"
#include "map/shared.h"
#include "map/para_map.h"
#include "platform/file_store.h"
#include "platform/paths.h"
#include "platform/trace.h"

namespace {

// Held by the save of the working records, or by a loop's pass that found it free.
std::atomic_flag g_save_lock;

// A loop's pass takes the lock only if it is free: the main loop never waits for a save.
struct PassHold {
  const bool held = !g_save_lock.test_and_set(std::memory_order_acquire);
  ~PassHold() {
    if (held) g_save_lock.clear(std::memory_order_release);
  }
};

struct Coef {
  float a, b, c;
};

// Fraction dropped, negative values give 0, values above the range give 65535; only
// called with finite values, but a NaN gives 0 rather than undefined behaviour.
uint16_t to_u16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<uint16_t>(v);
}

float reg(uint16_t adr) { return static_cast<float>(read_reg_n(adr)); }
float reg_f(uint16_t adr) { return read_reg_f(adr, 0); }

// The sample time register; 0 counts as 1.
uint16_t sample_time(const PIDAdrConfig& a) { return std::max<uint16_t>(read_reg_n(ld(a.Tt_adr)), 1); }

bool finite(const Coef& k) { return std::isfinite(k.a) && std::isfinite(k.b) && std::isfinite(k.c); }

// Reads the three gains into the working record and gives the law's coefficients.
Coef coefficients(const PIDAdrConfig& a, PIDConfig& w, uint16_t tt) {
  const float kp = reg_f(ld(a.Kp_adr)), ti = reg_f(ld(a.Ti_adr)), td = reg_f(ld(a.Td_adr));
  st(w.Kp, kp);
  st(w.Ti, ti);
  st(w.Td, td);
  const float t = tt;
  const float c = kp * td / t;
  const float a_ = ti == 0.0f ? kp + c : kp + kp * t / ti + c;
  return {a_, kp + 2 * c, c};
}

bool configured(int n) {
  if (n < 0 || n >= PID_LOOPS || !PID_PARA_ADDR) return false;
  const PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
  return ld(a.enable) != 0 && ld(a.St_adr) != 0;
}

// First running pass: start from the output as it stands and the present error, so that
// the first computation adds only the change. The output register is not written here.
void initialise(const PIDAdrConfig& a, PIDConfig& w, float ek) {
  const float uk = reg(ld(a.Uk_adr));
  const uint16_t tt = sample_time(a);
  st(w.Uk, uk);
  st(w.Tt, tt);
  const Coef k = coefficients(a, w, tt);
  const float pidk = uk - k.b * ek + k.c * ek;
  if (!finite(k) || !std::isfinite(pidk)) return;  // not started until the gains are numbers
  st(w.Ek_1, ek);
  st(w.PIDk, pidk);
  st(w.Tc, tt);
  st(w.Old_St, 1);
}

// One computation; false when it produced no finite output (the loop then re-initialises
// from the output register once its gains are finite again).
// tt: the sample time of this pass, already in the working record.
bool compute(const PIDAdrConfig& a, PIDConfig& w, float ek, uint16_t tt) {
  const float reg_uk = reg(ld(a.Uk_adr));
  const float er = reg(ld(a.Er_adr)), umax = reg(ld(a.Umax_adr)), umin = reg(ld(a.Umin_adr));
  st(w.Er, er);
  st(w.Umax, umax);
  st(w.Umin, umin);
  st(w.Tc, tt);
  const Coef k = coefficients(a, w, tt);
  float uk = (ek <= -er || ek >= er) ? k.a * ek + ld(w.PIDk) : reg_uk;
  if (!finite(k) || !std::isfinite(uk)) return false;
  bool limited = true;
  if (uk >= umax)
    uk = umax;
  else if (uk <= umin)
    uk = umin;
  else
    limited = false;
  const float pidk = uk - k.b * ek + k.c * ld(w.Ek_1);
  if (!std::isfinite(pidk)) return false;
  st(w.Uk, uk);
  st(w.PIDk, pidk);
  st(w.Ek_1, ek);
  // At a limit the next pass starts again from the limit: no integral wind-up.
  if (limited) st(w.Old_St, 0);
  return true;
}

void run(const PIDAdrConfig& a, PIDConfig& w, float ek) {
  const uint16_t tt = sample_time(a);
  st(w.Tt, tt);
  const uint16_t tc = ld(w.Tc);
  if (tc != 0) {
    st(w.Tc, tc > tt ? tt : tc - 1);
  } else if (!compute(a, w, ek, tt)) {
    st(w.Old_St, 0);
    return;
  }
  // A working record loaded from a file may hold anything: never write a non-number.
  const float uk = ld(w.Uk);
  if (!std::isfinite(uk)) {
    st(w.Old_St, 0);
    return;
  }
  write_reg_n(ld(a.Uk_adr), to_u16(uk));
}

// Writes bytes [ofs, ofs + n) of a record in the map to the same place in an existing file
// (replaced whole, see file_store.h).
int save_record(const char* file, const char* open_err, const void* rec, size_t n, long ofs) {
  uint8_t buf[sizeof(PIDConfig)];
  shared_copy_out(buf, static_cast<const uint8_t*>(rec), n);
  const ssize_t w = platform::file_patch(platform::path(file), buf, n, ofs);
  if (w < 0 && errno == ENOENT) {
    std::perror(open_err);
    return -1;
  }
  const bool ok = w == static_cast<ssize_t>(n);
  if (!ok) report_io_error("Pid write error.\r\n", w);
  return ok ? 0 : -1;
}

}  // namespace

void pid_save_hold() {
  // A pass holds it for microseconds.
  while (g_save_lock.test_and_set(std::memory_order_acquire)) sched_yield();
}

void pid_save_release() { g_save_lock.clear(std::memory_order_release); }

void User_Program_10ms() {
  if (!PID_PARA_ADDR) return;
  for (int n = 0; n < PID_LOOPS; ++n) {
    const PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
    if (ld(a.enable) != 0 && read_reg_n(ld(a.St_adr)) == 1) cal_reg_pid(n);
  }
}

uint8_t cal_reg_pid(int n) {
  if (!configured(n)) return 0;
  const PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
  PIDConfig& w = PID_PARA_ADDR->value[n];
  // While the configuration service saves the working records, the run flag it stored wins.
  const PassHold pass;
  if (pass.held) st(w.St, read_reg_n(ld(a.St_adr)));
  const float sk = reg(ld(a.Sk_adr)), sp = reg(ld(a.Sp_adr)), ek = sp - sk;
  st(w.Sk, sk);
  st(w.Sp, sp);
  st(w.Ek, ek);
  const uint16_t run_flag = ld(w.St), old = ld(w.Old_St);
  if (run_flag == 1 && old == 0) {
    initialise(a, w, ek);
  } else if (run_flag == 1 && old == 1) {
    run(a, w, ek);
  } else {
    st(w.Old_St, 0);
    st(w.Tc, ld(w.Tt));
  }
  write_reg_n(ld(a.Ek_adr), to_u16(std::fabs(ek)));
  return 1;
}

void enable_pid(int n, int on) {
  if (n < 0 || n >= PID_LOOPS || !PID_PARA_ADDR) return;
  PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
  if (on) {
    st(a.enable, 1);
    return;
  }
  st(a.enable, 0);
  for (uint16_t* f : {&a.St_adr, &a.Sk_adr, &a.Uk_adr, &a.Ek_adr, &a.Sp_adr, &a.Er_adr, &a.Umax_adr, &a.Umin_adr,
                      &a.Kp_adr, &a.Ti_adr, &a.Td_adr, &a.Tt_adr})
    st(*f, 0);
}

void close_all_pid() {
  for (int n = 0; n < PID_LOOPS; ++n) enable_pid(n, 0);
}

void open_pid(int n, const PIDAdrConfig& adr) {
  if (n < 0 || n >= PID_LOOPS || !PID_PARA_ADDR) return;
  PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
  PIDConfig& w = PID_PARA_ADDR->value[n];
  write_reg_n(adr.St_adr, 0);
  st(w.St, 0);
  st(w.Old_St, 0);
  // The run-flag address first: its register is 0, so no pass runs on a half-copied record.
  st(a.St_adr, adr.St_adr);
  st(a.Sk_adr, adr.Sk_adr);
  st(a.Uk_adr, adr.Uk_adr);
  st(a.Ek_adr, adr.Ek_adr);
  st(a.Sp_adr, adr.Sp_adr);
  st(a.Er_adr, adr.Er_adr);
  st(a.Umax_adr, adr.Umax_adr);
  st(a.Umin_adr, adr.Umin_adr);
  st(a.Kp_adr, adr.Kp_adr);
  st(a.Ti_adr, adr.Ti_adr);
  st(a.Td_adr, adr.Td_adr);
  st(a.Tt_adr, adr.Tt_adr);
}

uint8_t set_pid_state(int n, uint16_t run_flag) {
  if (!configured(n)) return 0;
  write_reg_n(ld(PID_PARA_ADDR->adr[n].St_adr), run_flag);
  return 1;
}

uint8_t get_pid_para(int n, PIDConfig* out) {
  if (!configured(n) || !out) return 0;
  const PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
  PIDConfig& w = PID_PARA_ADDR->value[n];
  st(w.St, read_reg_n(ld(a.St_adr)));
  st(w.Tt, sample_time(a));
  st(w.Sk, reg(ld(a.Sk_adr)));
  st(w.Sp, reg(ld(a.Sp_adr)));
  st(w.Uk, reg(ld(a.Uk_adr)));
  st(w.Umax, reg(ld(a.Umax_adr)));
  st(w.Umin, reg(ld(a.Umin_adr)));
  st(w.Ek, reg(ld(a.Ek_adr)));
  st(w.Er, reg(ld(a.Er_adr)));
  st(w.Kp, reg_f(ld(a.Kp_adr)));
  st(w.Ti, reg_f(ld(a.Ti_adr)));
  st(w.Td, reg_f(ld(a.Td_adr)));
  // Field by field: the loop writes these values every pass, and a byte-wise copy could
  // tear a float.
  *out = PIDConfig{.St = ld(w.St), .Tt = ld(w.Tt), .Sp = ld(w.Sp), .Kp = ld(w.Kp), .Ti = ld(w.Ti), .Td = ld(w.Td),
                   .Er = ld(w.Er), .Umax = ld(w.Umax), .Umin = ld(w.Umin), .Sk = ld(w.Sk), .Ek = ld(w.Ek),
                   .Ek_1 = ld(w.Ek_1), .Uk = ld(w.Uk), .PIDk = ld(w.PIDk), .Old_St = ld(w.Old_St), .Tc = ld(w.Tc),
                   .reserve_para = {ld(w.reserve_para[0]), ld(w.reserve_para[1])}};
  return 1;
}

uint8_t set_pid_para(int n, const PIDConfig& in) {
  if (!configured(n)) return 0;
  for (float v : {in.Sp, in.Er, in.Umax, in.Umin, in.Kp, in.Ti, in.Td})
    if (!std::isfinite(v)) return 0;
  const PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
  PIDConfig& w = PID_PARA_ADDR->value[n];
  const uint16_t sp = to_u16(in.Sp), er = to_u16(in.Er), umax = to_u16(in.Umax), umin = to_u16(in.Umin);
  write_reg_n(ld(a.Sp_adr), sp);
  write_reg_n(ld(a.Er_adr), er);
  write_reg_n(ld(a.Umax_adr), umax);
  write_reg_n(ld(a.Umin_adr), umin);
  write_reg_f(ld(a.Kp_adr), in.Kp, 0);
  write_reg_f(ld(a.Ti_adr), in.Ti, 0);
  write_reg_f(ld(a.Td_adr), in.Td, 0);
  write_reg_n(ld(a.Tt_adr), in.Tt);
  st(w.Sp, static_cast<float>(sp));
  st(w.Er, static_cast<float>(er));
  st(w.Umax, static_cast<float>(umax));
  st(w.Umin, static_cast<float>(umin));
  st(w.Kp, in.Kp);
  st(w.Ti, in.Ti);
  st(w.Td, in.Td);
  st(w.Tt, std::max<uint16_t>(in.Tt, 1));
  return 1;
}

int save_pid_adr(int n) {
  if (n < 0 || n >= PID_LOOPS || !PID_PARA_ADDR) return -1;
  return save_record(SYS_PID_FILE, "Pid open SYS_PID_FILE error.\r\n", &PID_PARA_ADDR->adr[n], sizeof(PIDAdrConfig),
                     static_cast<long>(sizeof(PIDAdrConfig)) * n);
}

int save_pid_value(int n) {
  if (n < 0 || n >= PID_LOOPS || !PID_PARA_ADDR) return -1;
  return save_record(SYS_PID_VALUE_FILE, "Pid open SYS_PID_VALUE_FILE error.\r\n", &PID_PARA_ADDR->value[n],
                     sizeof(PIDConfig), static_cast<long>(sizeof(PIDConfig)) * n);
}

float cal_line_x(uint16_t n, uint16_t n1, uint16_t n0, float x1, float x0) {
  if (n1 == n0) return x0;
  return (x1 - x0) * (static_cast<float>(n) - n0) / (static_cast<float>(n1) - n0) + x0;
}

uint16_t cal_line_n(float x, uint16_t n1, uint16_t n0, float x1, float x0) {
  if (x1 == x0) return n0;
  const float v = (x - x0) * (static_cast<float>(n1) - n0) / (x1 - x0) + n0;
  return std::isfinite(v) ? to_u16(v) : n0;
}
