// The register image in MRAM and its typed access. reg_type 1: the address is a Modbus
// number (1.., 10001.., 30001.., 40001..); otherwise a zero-based index. Out-of-range
// reads give 0, out-of-range writes do nothing.
#pragma once
#include <cstdint>

using u_short = unsigned short;
using u_char = unsigned char;
using u_int = unsigned int;

inline constexpr int COIL_NUM = 4096;
inline constexpr int STATE_NUM = 4096;
inline constexpr int INPUT_NUM = 4096;
inline constexpr int HOLD_NUM = 9999;  // 10000 slots, 0..9998 used

// Byte offsets in the MRAM mapping.
inline constexpr int COIL_WR_OFS = 0;
inline constexpr int COIL_RD_OFS = 4096;
inline constexpr int STATE_OFS = 8192;
inline constexpr int HOLD_WR_OFS = 12288;
inline constexpr int HOLD_RD_OFS = 32288;
inline constexpr int INPUT_OFS = 52288;

u_short read_coil(u_short coil_addr, u_short reg_type);
void write_coil(u_short coil_addr, u_short on_off, u_short reg_type);
u_short read_state(u_short status_addr, u_short reg_type);
void write_state(u_short state_addr, u_short on_off, u_short reg_type);
u_short read_input(u_short input_addr, u_short reg_type);
void write_input(u_short input_addr, u_short data, u_short reg_type);
u_short read_hold(u_short hold_addr, u_short reg_type);
void write_hold(u_short hold_addr, u_short data, u_short reg_type);

u_short read_reg_n(u_short reg_addr);
void write_reg_n(u_short reg_addr, u_short data);
float read_reg_f(u_short reg_addr, u_char swap);
void write_reg_f(u_short reg_addr, float data, u_char swap);
u_int read_reg_ln(u_short reg_addr, u_char swap);
void write_reg_ln(u_short reg_addr, u_int data, u_char swap);

// The write image of coils and holding registers (what masters last wrote).
u_short read_coil_wr(u_short index);
u_short read_hold_wr(u_short index);

// Clears every element through the zero-based writes (start-up reset options).
void clear_register_image();
