// PID loops: up to 16 incremental PID controllers on registers of the register image.
// Each loop has an address record (where its registers are) and a working record (its
// floating-point state between computations); both live in the parameter map.
#pragma once
#include <cstdint>

#include "map/records.h"

// One main-loop pass of every configured loop whose run-flag register reads 1.
void User_Program_10ms();
// One pass of loop n; 0 when the loop is not configured (no enable or no run-flag
// register), else 1. A computation whose gains or results are not finite numbers leaves
// the output register alone and makes the loop re-initialise once they are.
uint8_t cal_reg_pid(int n);

// The save of the working records (configuration service, any thread) and the loops' passes
// exclude each other: the save holds this lock, waiting out a pass under way; a pass that
// finds it held runs on the run flag the service stored instead of its register's. Hold and
// release on one thread; the loops never wait for it.
void pid_save_hold();
void pid_save_release();

// on: marks the loop configured; off: also clears its twelve register addresses.
void enable_pid(int n, int on);
void close_all_pid();
// Installs new register addresses (not enable) and makes the next running pass initialise;
// the new run-flag register is set to 0 first.
void open_pid(int n, const PIDAdrConfig& adr);
// Writes the run flag into the loop's run-flag register; 0 when not configured.
uint8_t set_pid_state(int n, uint16_t run);
// Refreshes the working record from the registers and copies it out; 0 when not configured.
uint8_t get_pid_para(int n, PIDConfig* out);
// Writes set point, dead band, limits, gains and sample time into the registers and the
// working record; 0 when not configured or when a value is not a finite number.
uint8_t set_pid_para(int n, const PIDConfig& in);
// Store one loop's record at its place in the PID address or value file; 0 or -1.
int save_pid_adr(int n);
int save_pid_value(int n);

// Linear scaling between counts n0..n1 and values x0..x1, both ways. A degenerate range
// (n1 == n0, x1 == x0) gives the lower end; cal_line_n saturates to 0..65535.
float cal_line_x(uint16_t n, uint16_t n1, uint16_t n0, float x1, float x0);
uint16_t cal_line_n(float x, uint16_t n1, uint16_t n0, float x1, float x0);
