/*
 * Turns user data into FT3 link frames and back. link_encode writes the header and then data
 * blocks of up to 16 bytes, closing each with a crc16. link_parse checks those same sums at the
 * front of a receive buffer, and its caller drops the reported bytes and calls again until it
 * answers More. No state is kept between calls.
 */
#include "link.h"

#include <array>
#include <cstring>

#include "wire.h"

namespace dnp {

namespace {
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA6BC) : uint16_t(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto crc_table = make_crc_table();
}  // namespace

uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = uint16_t((crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFF]);
  return uint16_t(~crc);
}

LinkParseResult link_parse(const uint8_t* buf, size_t n, LinkFrame& out) {
  if (n == 0) return {LinkParse::More, 0};
  if (buf[0] != LINK_START1) return {LinkParse::Skip, 1};
  if (n < 2) return {LinkParse::More, 0};
  if (buf[1] != LINK_START2) return {LinkParse::Skip, 1};
  if (n < LINK_HEADER_SIZE) return {LinkParse::More, 0};
  // A bad header resyncs one byte on, so a start pair inside it is not lost.
  if (crc16(buf, 8) != get16(buf + 8) || buf[2] < 5) return {LinkParse::Skip, 1};
  // The length byte also counts ctrl, dest and src, 5 bytes in all, so its maximum of 255 gives
  // 250 data bytes, exactly what out.data holds.
  size_t dataLen = size_t(buf[2]) - 5;
  size_t total = link_frame_size(dataLen);
  if (n < total) return {LinkParse::More, 0};
  const uint8_t* p = buf + LINK_HEADER_SIZE;
  size_t left = dataLen;
  uint8_t* d = out.data;
  while (left) {
    size_t blk = left < 16 ? left : 16;
    // The header CRC has passed, so the frame's extent is known and all of it is dropped. Earlier
    // blocks are already in out, which is complete only on Frame.
    if (crc16(p, blk) != get16(p + blk)) return {LinkParse::Skip, total};
    std::memcpy(d, p, blk);
    d += blk;
    p += blk + 2;
    left -= blk;
  }
  out.ctrl = buf[3];
  out.dest = get16(buf + 4);
  out.src = get16(buf + 6);
  out.dataLen = uint8_t(dataLen);
  return {LinkParse::Frame, total};
}

size_t link_encode(uint8_t* out, uint8_t ctrl, uint16_t dest, uint16_t src, const uint8_t* data,
                   size_t n) {
  if (n > LINK_MAX_USER_DATA) n = LINK_MAX_USER_DATA;
  out[0] = LINK_START1;
  out[1] = LINK_START2;
  out[2] = uint8_t(n + 5);
  out[3] = ctrl;
  put16(out + 4, dest);
  put16(out + 6, src);
  put16(out + 8, crc16(out, 8));
  uint8_t* p = out + LINK_HEADER_SIZE;
  while (n) {
    size_t blk = n < 16 ? n : 16;
    std::memcpy(p, data, blk);
    put16(p + blk, crc16(p, blk));
    p += blk + 2;
    data += blk;
    n -= blk;
  }
  return size_t(p - out);
}

}  // namespace dnp
