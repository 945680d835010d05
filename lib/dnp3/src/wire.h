// Little-endian wire field helpers; DNP3 fields are little-endian on the wire.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dnp {

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift; as a signed int, p[3] << 24 could reach the
// sign bit.
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get48(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get16(p + 4)) << 32); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v));
  put16(p + 2, uint16_t(v >> 16));
}
// Stores the low 48 bits of v; the top 16 are dropped.
inline void put48(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put16(p + 4, uint16_t(v >> 32));
}

// Bounded output cursor: a write that does not fit sets over and writes nothing.
struct Writer {
  uint8_t* buf;
  size_t cap;
  size_t len = 0;
  bool over = false;

  bool fits(size_t n) const { return len + n <= cap; }
  // Claims n bytes, or returns null and leaves len as it was. A shorter write can still succeed
  // after a failed one (one byte left: u16 fails, then u8 fits), so test over before using the
  // output.
  uint8_t* take(size_t n) {
    if (!fits(n)) {
      over = true;
      return nullptr;
    }
    uint8_t* p = buf + len;
    len += n;
    return p;
  }
  void u8(uint8_t v) {
    if (uint8_t* p = take(1)) p[0] = v;
  }
  void u16(uint16_t v) {
    if (uint8_t* p = take(2)) put16(p, v);
  }
  void u32(uint32_t v) {
    if (uint8_t* p = take(4)) put32(p, v);
  }
  void u48(uint64_t v) {
    if (uint8_t* p = take(6)) put48(p, v);
  }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  // Low word first, which keeps the eight bytes little-endian.
  void f64(double v) {
    uint64_t b = std::bit_cast<uint64_t>(v);
    u32(uint32_t(b));
    u32(uint32_t(b >> 32));
  }
  void bytes(const uint8_t* p, size_t n) {
    if (uint8_t* d = take(n); d && n) std::memcpy(d, p, n);
  }
};

// Bounded input cursor: reading past the end sets bad and yields zeros.
struct Reader {
  const uint8_t* buf;
  size_t len;
  size_t pos = 0;
  bool bad = false;

  size_t left() const { return len - pos; }
  // Once bad is set, later reads fail too, even those that would fit. A parser can therefore read
  // a run of fields and test bad once at the end.
  const uint8_t* take(size_t n) {
    if (bad || n > left()) {
      bad = true;
      return nullptr;
    }
    const uint8_t* p = buf + pos;
    pos += n;
    return p;
  }
  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  uint16_t u16() {
    const uint8_t* p = take(2);
    return p ? get16(p) : 0;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return p ? get32(p) : 0;
  }
  uint64_t u48() {
    const uint8_t* p = take(6);
    return p ? get48(p) : 0;
  }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() {
    // Two statements fix the order of the reads; inside one expression the high word might be read
    // first.
    uint64_t lo = u32();
    uint64_t hi = u32();
    return std::bit_cast<double>(lo | (hi << 32));
  }
};

}  // namespace dnp
