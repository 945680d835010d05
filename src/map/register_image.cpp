// Register image access. Each element store is a single byte or 16-bit store; a 32-bit
// pair is two stores, so a concurrent reader may see one half old and one half new.
#include "map/register_image.h"

#include <bit>

#include "map/krv.h"
#include "map/shared.h"
#include "map/para_map.h"

namespace {

inline uint8_t* byte_at(int ofs) { return MODBUS_ADDR + ofs; }
// The offset counts bytes, but an index applied to the result counts words: word_at(ofs)[3] lies 6
// bytes past ofs. The address must be even for the 16-bit access.
inline uint16_t* word_at(int ofs) { return reinterpret_cast<uint16_t*>(MODBUS_ADDR + ofs); }

// A null flag pointer counts as not running, so writes made then go straight to the read area.
inline bool kernel_running() { return sys_kervala_flag && ld(*sys_kervala_flag) == 1; }

// With reg_type 1 the address is a Modbus number, otherwise it is already a 0-based index. A
// number below the base wraps round in 16 bits: coil 0 becomes 65535, so the callers need only an
// upper bound check.
inline u_short index_of(u_short addr, u_short reg_type, u_short base) {
  return reg_type == 1 ? static_cast<u_short>(addr - base) : addr;
}

}  // namespace

u_short read_coil(u_short coil_addr, u_short reg_type) {
  u_short i = index_of(coil_addr, reg_type, 1);
  if (i >= COIL_NUM) return 0;
  return ld(byte_at(COIL_RD_OFS)[i]) ? 1 : 0;
}

// Coils have separate write and read areas. While the kernel runs, only the write area is changed
// here and the coil is marked, so read_coil may still return the old state; otherwise both areas
// are set at once.
void write_coil(u_short coil_addr, u_short on_off, u_short reg_type) {
  u_short i = index_of(coil_addr, reg_type, 1);
  if (i >= COIL_NUM) return;
  if (on_off == 0 || on_off == 1) st(byte_at(COIL_WR_OFS)[i], on_off);
  if (kernel_running()) {
    // Marked after the store, so that the new value is already in the write area when the mark
    // appears.
    LNXsysModUpdateMark(LNX_COIL, i);
  } else if (on_off == 0 || on_off == 1) {
    st(byte_at(COIL_RD_OFS)[i], on_off);
  }
}

u_short read_state(u_short status_addr, u_short reg_type) {
  u_short i = index_of(status_addr, reg_type, 10001);
  if (i >= STATE_NUM) return 0;
  return ld(byte_at(STATE_OFS)[i]) ? 1 : 0;
}

// There is one area for states, so the value is visible to read_state at once and needs no mark.
// Values other than 0 and 1 are dropped.
void write_state(u_short state_addr, u_short on_off, u_short reg_type) {
  u_short i = index_of(state_addr, reg_type, 10001);
  if (i >= STATE_NUM || (on_off != 0 && on_off != 1)) return;
  st(byte_at(STATE_OFS)[i], on_off);
}

u_short read_input(u_short input_addr, u_short reg_type) {
  u_short i = index_of(input_addr, reg_type, 30001);
  if (i >= INPUT_NUM) return 0;
  return ld(word_at(INPUT_OFS)[i]);
}

void write_input(u_short input_addr, u_short data, u_short reg_type) {
  u_short i = index_of(input_addr, reg_type, 30001);
  if (i >= INPUT_NUM) return;
  st(word_at(INPUT_OFS)[i], data);
}

u_short read_hold(u_short hold_addr, u_short reg_type) {
  u_short i = index_of(hold_addr, reg_type, 40001);
  if (i >= HOLD_NUM) return 0;
  return ld(word_at(HOLD_RD_OFS)[i]);
}

// Works like write_coil but accepts any 16-bit value. Until the read area catches up, the value
// just written is found with read_hold_wr, not read_hold.
void write_hold(u_short hold_addr, u_short data, u_short reg_type) {
  u_short i = index_of(hold_addr, reg_type, 40001);
  if (i >= HOLD_NUM) return;
  st(word_at(HOLD_WR_OFS)[i], data);
  if (kernel_running())
    LNXsysModUpdateMark(LNX_HOLD, i);
  else
    st(word_at(HOLD_RD_OFS)[i], data);
}

// Takes a 0-based index only and returns the stored byte as it is.
u_short read_coil_wr(u_short index) { return index < COIL_NUM ? ld(byte_at(COIL_WR_OFS)[index]) : 0; }

u_short read_hold_wr(u_short index) { return index < HOLD_NUM ? ld(word_at(HOLD_WR_OFS)[index]) : 0; }

// Numbers in the gaps between the ranges, such as 0 or 5000, read as 0, which looks the same as a
// register holding 0.
u_short read_reg_n(u_short reg_addr) {
  if (reg_addr >= 1 && reg_addr <= 4096) return read_coil(reg_addr, 1);
  if (reg_addr >= 10001 && reg_addr <= 14096) return read_state(reg_addr, 1);
  if (reg_addr >= 30001 && reg_addr <= 34096) return read_input(reg_addr, 1);
  if (reg_addr >= 40001 && reg_addr <= 49999) return read_hold(reg_addr, 1);
  return 0;
}

void write_reg_n(u_short reg_addr, u_short data) {
  if (reg_addr >= 1 && reg_addr <= 4096)
    write_coil(reg_addr, data, 1);
  else if (reg_addr >= 10001 && reg_addr <= 14096)
    write_state(reg_addr, data, 1);
  else if (reg_addr >= 30001 && reg_addr <= 34096)
    write_input(reg_addr, data, 1);
  else if (reg_addr >= 40001 && reg_addr <= 49999)
    write_hold(reg_addr, data, 1);
}

// Coils and states hold one bit each, so only input and holding registers can carry half of a
// 32-bit value.
static bool is_word_register(u_short reg_addr) {
  return (reg_addr >= 30001 && reg_addr <= 34096) || (reg_addr >= 40001 && reg_addr <= 49999);
}

// With 0x1234 in the first register and 0x5678 in the second, swap 1 gives 0x12345678 and any
// other value gives 0x56781234. Only the first number is checked here; after 34096 or 49999 the
// second half reads as 0.
u_int read_reg_ln(u_short reg_addr, u_char swap) {
  if (!is_word_register(reg_addr)) return 0;
  u_int first = read_reg_n(reg_addr);
  u_int second = read_reg_n(static_cast<u_short>(reg_addr + 1));
  return swap == 1 ? (first << 16) | second : first | (second << 16);
}

// Mirrors read_reg_ln, so a value comes back intact only when it is read with the same swap.
void write_reg_ln(u_short reg_addr, u_int data, u_char swap) {
  if (!is_word_register(reg_addr)) return;
  u_short hi = static_cast<u_short>(data >> 16), lo = static_cast<u_short>(data);
  write_reg_n(reg_addr, swap == 1 ? hi : lo);
  write_reg_n(static_cast<u_short>(reg_addr + 1), swap == 1 ? lo : hi);
}

// The 32 bits are reinterpreted, not converted, so the registers can also yield a NaN or an
// infinity.
float read_reg_f(u_short reg_addr, u_char swap) {
  if (!is_word_register(reg_addr)) return 0.0f;
  return std::bit_cast<float>(read_reg_ln(reg_addr, swap));
}

void write_reg_f(u_short reg_addr, float data, u_char swap) {
  write_reg_ln(reg_addr, std::bit_cast<u_int>(data), swap);
}

// Passes reg_type 0 so that i is taken as an index. Going through the write functions clears both
// areas while the kernel is stopped, and marks every coil and holding register while it runs.
void clear_register_image() {
  for (u_short i = 0; i < COIL_NUM; ++i) write_coil(i, 0, 0);
  for (u_short i = 0; i < STATE_NUM; ++i) write_state(i, 0, 0);
  for (u_short i = 0; i < INPUT_NUM; ++i) write_input(i, 0, 0);
  for (u_short i = 0; i < HOLD_NUM; ++i) write_hold(i, 0, 0);
}
