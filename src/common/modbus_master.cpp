#include "common/modbus_master.h"

#include <cstring>

#include "common/modbus_frame.h"
#include "common/modbus_slave.h"
#include "map/register_image.h"

namespace {

uint16_t bit_bytes(uint16_t n) { return static_cast<uint16_t>((n + 7) / 8); }

// Packs coils first..first + n - 1, the first into bit 0 of out[0].
uint16_t pack_coils(uint16_t first, uint16_t n, uint8_t* out) {
  uint16_t bytes = bit_bytes(n);
  std::memset(out, 0, bytes);
  for (uint16_t j = 0; j < n; ++j)
    if (read_coil(static_cast<u_short>(first + j), 0)) out[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
  return bytes;
}

uint16_t put_holds(uint16_t first, uint16_t n, uint8_t* out) {
  for (uint16_t k = 0; k < n; ++k) put_be16(out + 2 * k, read_hold(static_cast<u_short>(first + k), 0));
  return static_cast<uint16_t>(2 * n);
}

void store_bits(const IOMConfig* e, const uint8_t* data) {
  for (uint16_t j = 0; j < e->reg_num; ++j) {
    u_short on = (data[j / 8] >> (j % 8)) & 1;
    auto at = static_cast<u_short>(e->d_address + j);
    if (e->signal_type == 1)
      write_coil(at, on, 0);
    else
      write_state(at, on, 0);
  }
}

void store_regs(const IOMConfig* e, const uint8_t* data) {
  for (uint16_t k = 0; k < e->reg_num; ++k) {
    auto at = static_cast<u_short>(e->d_address + k);
    u_short v = get_be16(data + 2 * k);
    if (e->signal_type == 4)
      write_input(at, v, 0);
    else
      write_hold(at, v, 0);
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
    return n == 3 + bc && ans[2] == bc;
  }
  return n == 6 && std::memcmp(ans + 2, req + 2, 4) == 0;
}

bool is_exception(const uint8_t* req, uint8_t function) { return req[1] < 0x80 && function == (req[1] | 0x80); }

}  // namespace

bool modbus_is_read(uint8_t f) { return (f >= 1 && f <= 4) || (f >= 0x80 && f <= 0x8F); }
bool modbus_is_write(uint8_t f) { return f == 5 || f == 6 || f == 15 || f == 16 || (f >= 0x90 && f <= 0x9F); }

uint16_t modbus_command(const IOMConfig* e, uint8_t* out) {
  const uint8_t f = e->signal_type;
  if (!modbus_is_read(f) && !modbus_is_write(f)) return 0;
  out[0] = e->module_address;
  out[1] = f;
  put_be16(out + 2, e->s_address);
  put_be16(out + 4, e->reg_num);
  if (f == 5) put_be16(out + 4, read_coil(e->d_address, 0) ? 0xFF00 : 0x0000);
  if (f == 6) put_be16(out + 4, read_hold(e->d_address, 0));
  if (f == 15) {
    out[6] = static_cast<uint8_t>(bit_bytes(e->reg_num));
    return static_cast<uint16_t>(7 + pack_coils(e->d_address, e->reg_num, out + 7));
  }
  if (f == 16 || f >= 0x90) {
    out[6] = static_cast<uint8_t>(2 * e->reg_num);
    return static_cast<uint16_t>(7 + put_holds(e->d_address, e->reg_num, out + 7));
  }
  return 6;
}

uint16_t modbus_save(const IOMConfig* e, const uint8_t* ans, int n) {
  const uint8_t f = e->signal_type;
  if (n < 2 || ans[1] != f) return 1;
  if (f == 15 || f == 16 || (f >= 0x90 && f <= 0x9F)) return 0;
  if (!modbus_is_read(f) || n < 3) return 1;
  int bc = read_data_len(f, e->reg_num);
  if (ans[2] != bc || n < 3 + bc) return 1;
  if (f == 1 || f == 2)
    store_bits(e, ans + 3);
  else
    store_regs(e, ans + 3);
  return 0;
}

uint16_t fc_modbus_command(const IOMConfig* e, uint8_t* out) {
  const uint8_t f = e->signal_type;
  bool multiple_write = f == 15 || f == 16 || (f >= 0x90 && f <= 0x9F);
  if (!modbus_is_read(f) && !multiple_write) return 0;
  out[0] = f;
  put_be16(out + 1, e->s_address);
  out[3] = static_cast<uint8_t>(e->reg_num);
  if (f == 15) return static_cast<uint16_t>(4 + pack_coils(e->d_address, e->reg_num, out + 4));
  if (multiple_write) return static_cast<uint16_t>(4 + put_holds(e->d_address, e->reg_num, out + 4));
  return 4;
}

uint16_t fc_modbus_save(const IOMConfig* e, const uint8_t* payload, int n) {
  const uint8_t f = e->signal_type;
  if (!modbus_is_read(f) || n < read_data_len(f, e->reg_num)) return 1;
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
  if (n < 5) return FRAME_MORE;
  int len;
  if (buf[1] == req[1]) {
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
  if (bin <= 0) return bin;
  if (LRC(buf, static_cast<u_short>(bin)) != 0 || buf[0] != req[0]) {
    *why = "master lrc or addr err";
    return FRAME_DROP;
  }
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
