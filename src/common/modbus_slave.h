// The transport-neutral Modbus slave engine and the frame checks every Modbus-framed
// exchange of the device uses (RTU CRC16, ASCII LRC and the ASCII frame conversions).
#pragma once
#include <cstdint>

#include "map/register_image.h"

// Answers one request laid out from its station byte (no checksum, no header); len is
// the number of request bytes available. Builds a normal or exception response in
// answer (at least 256 bytes) and returns its length, always 3 or more. Never silent.
u_short modbus_data(const u_char* request, u_short len, u_char* answer);

// Modbus CRC-16: high byte of the result is the first CRC byte on the wire. A frame
// followed by its own CRC checks to 0.
u_short CRC16(const u_char* data, u_short len);
// Two's complement of the byte sum; a frame followed by its LRC checks to 0.
u_char LRC(const u_char* data, u_short len);

// ':' hex... CR LF in place to binary: (n - 3) / 2 bytes from the start of buf (n >= 3).
u_short modbus_asc_hex(u_char* buf, u_short n);
// Binary to ':' + upper-case hex + CR LF; returns 2 * count + 3.
u_short modbus_hex_asc(const u_char* bin, u_char* asc, u_short count);
// Two hexadecimal characters to a byte; anything else counts as digit 0.
u_short sx2toi(const u_char* two);
void itosx2(u_char value, u_char* two);

// Byte-order helpers for big-endian wire fields.
inline u_short get_be16(const u_char* p) { return static_cast<u_short>(p[0] << 8 | p[1]); }
inline void put_be16(u_char* p, u_short v) {
  p[0] = static_cast<u_char>(v >> 8);
  p[1] = static_cast<u_char>(v);
}
