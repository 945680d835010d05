/*
 * Turns one module entry into a Modbus master request and carries the answer back into the
 * register image. The serial path runs from modbus_command, which builds the request, through
 * rtu_master_cut or asc_master_cut, which measure the gathered bytes against that same request, to
 * modbus_save, which stores the data. The CAN pair has no cut step: its save takes bare data and
 * relies on the entry for function and count. Builders and savers share the count limits. No state
 * is kept between calls, so the caller must hold on to the request until its answer is judged.
 */
#include "common/modbus_master.h"

#include <algorithm>
#include <cstring>

#include "common/modbus_frame.h"
#include "common/modbus_slave.h"
#include "map/register_image.h"

namespace {

constexpr uint16_t READ_BITS_MAX = 2000, READ_REGS_MAX = 125, WRITE_COILS_MAX = 1968, WRITE_REGS_MAX = 123;
constexpr uint16_t CAN_COUNT_MAX = 0xFF;
// Both maxima come to 246 data bytes: 1968 / 8 and 2 * 123.
static_assert((WRITE_COILS_MAX + 7) / 8 <= 0xFF && 2 * WRITE_REGS_MAX <= 0xFF, "a write's byte count fits its byte");

// Rounds up, so 10 bits take 2 bytes.
uint16_t bit_bytes(uint16_t n) { return static_cast<uint16_t>((n + 7) / 8); }

// The largest count a request of the function carries; 0 when it carries none (5, 6 and
// unknown functions).
uint16_t count_max(uint8_t f) {
  // The bit functions must be tested before modbus_is_read, which accepts 1 and 2 as well and
  // would cap them at 125; 15 precedes the multiple writes for the same reason.
  if (f == 1 || f == 2) return READ_BITS_MAX;
  if (modbus_is_read(f)) return READ_REGS_MAX;
  if (f == 15) return WRITE_COILS_MAX;
  if (modbus_is_multiple_write(f)) return WRITE_REGS_MAX;
  return 0;
}

// A maximum of 0 lets no count through, so functions 5, 6 and unknown ones fail here.
bool count_ok(const IOMConfig* e) { return e->reg_num >= 1 && e->reg_num <= count_max(e->signal_type); }
bool fc_count_ok(const IOMConfig* e) { return count_ok(e) && e->reg_num <= CAN_COUNT_MAX; }

// Data bytes a multiple write of the entry carries behind its header; 0 for other functions.
int write_data_len(const IOMConfig* e) {
  if (e->signal_type == 15) return bit_bytes(e->reg_num);
  return modbus_is_multiple_write(e->signal_type) ? 2 * e->reg_num : 0;
}

// Local element k of the entry; past the 16-bit index space there is none (an index the
// register image ignores) rather than a wrap to its start.
u_short local_at(const IOMConfig* e, uint16_t k) {
  int at = e->d_address + k;
  return static_cast<u_short>(at <= 0xFFFF ? at : 0xFFFF);
}

// Packs the entry's coils, the first into bit 0 of out[0]; 0 when they do not fit out.
int pack_coils(const IOMConfig* e, std::span<uint8_t> out) {
  const int bytes = bit_bytes(e->reg_num);
  if (bytes > static_cast<int>(out.size())) return 0;
  // The loop only sets bits, so the bytes must start at zero; this also clears the padding. With
  // 10 coils, coil 9 lands in bit 1 of out[1] and the six bits above it stay 0.
  std::fill_n(out.begin(), bytes, 0);
  for (uint16_t j = 0; j < e->reg_num; ++j)
    if (read_coil(local_at(e, j), 0)) out[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
  return bytes;
}

// The entry's holding registers, two bytes each; 0 when they do not fit out.
int put_holds(const IOMConfig* e, std::span<uint8_t> out) {
  const int bytes = 2 * e->reg_num;
  if (bytes > static_cast<int>(out.size())) return 0;
  for (uint16_t k = 0; k < e->reg_num; ++k) put_be16(&out[2 * k], read_hold(local_at(e, k), 0));
  return bytes;
}

int put_write_data(const IOMConfig* e, std::span<uint8_t> out) {
  return e->signal_type == 15 ? pack_coils(e, out) : put_holds(e, out);
}

// Checks no length: the caller must have made sure that data holds bit_bytes(reg_num) bytes.
void store_bits(const IOMConfig* e, const uint8_t* data) {
  for (uint16_t j = 0; j < e->reg_num; ++j) {
    u_short on = (data[j / 8] >> (j % 8)) & 1;
    if (e->signal_type == 1)
      write_coil(local_at(e, j), on, 0);
    else
      write_state(local_at(e, j), on, 0);
  }
}

void store_regs(const IOMConfig* e, const uint8_t* data) {
  for (uint16_t k = 0; k < e->reg_num; ++k) {
    u_short v = get_be16(data + 2 * k);
    // Only function 4 fills input registers; function 3 and 0x80-0x8F go to the holding registers.
    if (e->signal_type == 4)
      write_input(local_at(e, k), v, 0);
    else
      write_hold(local_at(e, k), v, 0);
  }
}

// Data bytes of a read answer for the request's quantity.
int read_data_len(uint8_t function, uint16_t quantity) {
  return function == 1 || function == 2 ? bit_bytes(quantity) : 2 * quantity;
}

// A checked frame of our station (n bytes, no checksum) against its request.
bool answer_fits(const uint8_t* req, const uint8_t* ans, int n) {
  if (ans[1] != req[1]) return false;
  if (modbus_is_read(req[1])) {
    int bc = read_data_len(req[1], get_be16(req + 4));
    // The length is compared first because a short ASCII frame can arrive here with n = 2, without
    // a byte count. A read of 10 bits needs bc = 2 and n = 5.
    return n == 3 + bc && ans[2] == bc;
  }
  // Writes echo four bytes: the address, then the value (5, 6) or the count (multiple writes).
  return n == 6 && std::memcmp(ans + 2, req + 2, 4) == 0;
}

// Function 3 is refused as 0x83. Functions from 0x80 up already have the top bit set, so an
// exception could not be told from a normal answer.
bool is_exception(const uint8_t* req, uint8_t function) { return req[1] < 0x80 && function == (req[1] | 0x80); }

}  // namespace

bool modbus_is_read(uint8_t f) { return (f >= 1 && f <= 4) || (f >= 0x80 && f <= 0x8F); }
bool modbus_is_write(uint8_t f) { return f == 5 || f == 6 || modbus_is_multiple_write(f); }
bool modbus_is_multiple_write(uint8_t f) { return f == 15 || f == 16 || (f >= 0x90 && f <= 0x9F); }

uint16_t modbus_command(const IOMConfig* e, std::span<uint8_t> out) {
  const uint8_t f = e->signal_type;
  const bool single = f == 5 || f == 6;
  // Functions 5 and 6 skip the count check, which would refuse them, as they carry a value
  // instead.
  if (!single && !count_ok(e)) return 0;
  const bool multiple = modbus_is_multiple_write(f);
  const size_t len = multiple ? 7 + write_data_len(e) : 6;
  // Checked before the first write; the data behind the header is then sure to fit. Three
  // registers need 7 + 6 = 13 bytes.
  if (len > out.size()) return 0;
  out[0] = e->module_address;
  out[1] = f;
  put_be16(&out[2], e->s_address);
  put_be16(&out[4], e->reg_num);
  // Overwrites the count just written: a single write has its value in that field.
  if (f == 5) put_be16(&out[4], read_coil(e->d_address, 0) ? 0xFF00 : 0x0000);
  if (f == 6) put_be16(&out[4], read_hold(e->d_address, 0));
  if (multiple) out[6] = static_cast<uint8_t>(put_write_data(e, out.subspan(7)));
  return static_cast<uint16_t>(len);
}

uint16_t modbus_save(const IOMConfig* e, const uint8_t* ans, int n) {
  const uint8_t f = e->signal_type;
  if (n < 2 || ans[1] != f) return 1;
  // An acknowledged write has nothing to store; its echo is compared in answer_fits, not here.
  if (modbus_is_multiple_write(f)) return 0;
  if (!modbus_is_read(f) || !count_ok(e) || n < 3) return 1;
  int bc = read_data_len(f, e->reg_num);
  if (ans[2] != bc || n < 3 + bc) return 1;
  if (f == 1 || f == 2)
    store_bits(e, ans + 3);
  else
    store_regs(e, ans + 3);
  return 0;
}

uint16_t fc_modbus_command(const IOMConfig* e, std::span<uint8_t> out) {
  const uint8_t f = e->signal_type;
  if (!fc_count_ok(e)) return 0;
  const size_t len = 4 + write_data_len(e);
  if (len > out.size()) return 0;
  out[0] = f;
  put_be16(&out[1], e->s_address);
  // This is the element count, not the byte count of the serial header: 10 coils give 10 here and
  // 2 data bytes.
  out[3] = static_cast<uint8_t>(e->reg_num);
  if (modbus_is_multiple_write(f)) put_write_data(e, out.subspan(4));
  return static_cast<uint16_t>(len);
}

uint16_t fc_modbus_save(const IOMConfig* e, const uint8_t* payload, int n) {
  const uint8_t f = e->signal_type;
  // The payload names no function or length, so its size is the only check on it; surplus bytes
  // are ignored.
  if (!modbus_is_read(f) || !fc_count_ok(e) || n < read_data_len(f, e->reg_num)) return 1;
  if (f == 1 || f == 2)
    store_bits(e, payload);
  else
    store_regs(e, payload);
  return 0;
}

int rtu_master_cut(const uint8_t* req, const uint8_t* buf, int n, const char** why) {
  const char* dummy;
  if (!why) why = &dummy;
  *why = nullptr;
  // Five bytes make the shortest answer, an exception: station, function, code and two CRC bytes.
  // It also makes buf[2] readable below.
  if (n < 5) return FRAME_MORE;
  int len;
  if (buf[1] == req[1]) {
    // A read of two registers has buf[2] = 4 and is 9 bytes long; a write echo is 8.
    len = modbus_is_read(req[1]) ? buf[2] + 5 : 8;
  } else if (is_exception(req, buf[1])) {
    len = 5;
  } else {
    *why = "master len err";
    return FRAME_DROP;
  }
  if (n < len) {
    *why = "master len";
    return FRAME_MORE;
  }
  if (CRC16(buf, static_cast<u_short>(len)) != 0) {
    *why = "master crc err";
    return FRAME_DROP;
  }
  // Another station's frame on the line (a late answer, a misaddressed module): ours may
  // still come within the wait.
  if (buf[0] != req[0]) {
    *why = "addr err";
    return FRAME_DROP;
  }
  // An exception has passed the CRC and station checks by now and is refused here, as its function
  // byte differs from the request's.
  if (!answer_fits(req, buf, len - 2)) {
    *why = "master answer refused";
    return MASTER_REFUSED;
  }
  return len;
}

int asc_master_cut(const uint8_t* req, uint8_t* buf, int n, const char** why) {
  const char* dummy;
  if (!why) why = &dummy;
  *why = nullptr;
  int bin = asc_frame_cut(buf, n);
  // Passes on both "more" (0) and "drop" (-1); beyond this point buf holds binary, no longer the
  // characters received.
  if (bin <= 0) return bin;
  if (LRC(buf, static_cast<u_short>(bin)) != 0 || buf[0] != req[0]) {
    *why = "master lrc or addr err";
    return FRAME_DROP;
  }
  // Exceptions are let through so that they end as MASTER_REFUSED below instead of being dropped.
  if (buf[1] != req[1] && !is_exception(req, buf[1])) {
    *why = "master len err";
    return FRAME_DROP;
  }
  if (!answer_fits(req, buf, bin - 1)) {
    *why = "master answer refused";
    return MASTER_REFUSED;
  }
  return bin;
}
