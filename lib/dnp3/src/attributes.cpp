// Device attributes (group 0): reads of one variation, of all (254) and of the list (255),
// and writes of the writable ones.
#include "impl.h"
#include "objects.h"

namespace dnp {
namespace {

// Length used on the wire. A number with an unusable length falls back to 4 bytes, so a UINT of
// length 0 or 8 goes out as 4; a string without data becomes empty.
size_t value_length(const DNPDATA_ATTRIBUTE_VALUE& v) {
  switch (v.type) {
    case DNPDATA_ATTRIBUTE_TYPE_UINT:
    case DNPDATA_ATTRIBUTE_TYPE_INT: return v.length >= 1 && v.length <= 4 ? v.length : 4;
    case DNPDATA_ATTRIBUTE_TYPE_FLT: return v.length == 8 ? 8 : 4;
    default: return v.pData ? v.length : 0;
  }
}

// One attribute object with its own header. False when it does not fit.
bool put_attr(Writer& w, uint8_t var, uint16_t point, const DNPDATA_ATTRIBUTE_VALUE& v) {
  size_t len = value_length(v);
  // Five header bytes, then type and length. Checking the whole size first means a refusal leaves
  // no partial object; a 4-byte integer needs 11 bytes.
  if (!w.fits(5 + 2 + len)) return false;
  w.u8(0);
  w.u8(var);
  // Qualifier 0: one-byte start and stop, here the same point.
  w.u8(0x00);
  w.u8(uint8_t(point));
  w.u8(uint8_t(point));
  w.u8(v.type);
  w.u8(uint8_t(len));
  switch (v.type) {
    case DNPDATA_ATTRIBUTE_TYPE_UINT:
    case DNPDATA_ATTRIBUTE_TYPE_INT: {
      uint32_t x = v.type == DNPDATA_ATTRIBUTE_TYPE_UINT ? v.uintValue : uint32_t(v.intValue);
      // Low byte first: 0x1234 in 2 bytes goes out as 34 12.
      for (size_t i = 0; i < len; ++i) w.u8(uint8_t(x >> (8 * i)));
      break;
    }
    case DNPDATA_ATTRIBUTE_TYPE_FLT:
      if (len == 8) w.f64(v.fltValue); else w.f32(float(v.fltValue));
      break;
    default: w.bytes(v.pData, len); break;
  }
  return true;
}

bool emit_one(void* pt, Writer& w, uint8_t var, uint16_t point) {
  void* a = sdnpdata_deviceAttrGetVar(pt, var);
  DNPDATA_ATTRIBUTE_VALUE v{};
  // True here keeps false for one meaning, no room, on which attr_build stops.
  if (!a || !sdnpdata_deviceAttrRead(a, &v)) return true;  // nothing to report
  return put_attr(w, var, point, v);
}

bool emit_list(void* pt, Writer& w, uint16_t point) {
  uint8_t pairs[2 * 255];
  size_t n = 0;
  uint8_t var = 0, next = 0, prop = 0;
  while (n < sizeof(pairs) && sdnpdata_deviceAttrNext(pt, var, &next, &prop) && next) {
    pairs[n++] = next;
    pairs[n++] = prop;
    var = next;
  }
  // The same 5 + 2 bytes as in put_attr, before the pairs.
  if (!w.fits(7 + n)) return false;
  w.u8(0);
  w.u8(255);
  w.u8(0x00);
  w.u8(uint8_t(point));
  w.u8(uint8_t(point));
  w.u8(254);  // list of variation / property pairs
  w.u8(uint8_t(n));
  w.bytes(pairs, n);
  return true;
}

}  // namespace

bool attr_known(SDNPSESN* s, uint8_t var, uint16_t point) {
  void* pt = sdnpdata_deviceAttrGetPoint(s->db, point);
  if (!pt) return false;
  // 254 and 255 are requests for all variations and for the list, so they need no attribute behind
  // them.
  return var == 254 || var == 255 || sdnpdata_deviceAttrGetVar(pt, var);
}

uint16_t attr_quantity(SDNPSESN* s) { return sdnpdata_deviceAttrQuantity(s->db); }

// Points start..stop from *point on; *lastVar is the variation of 254 last reported.
bool attr_build(SDNPSESN* s, Writer& w, uint8_t var, uint16_t stop, uint32_t* point, uint8_t* lastVar) {
  // point and lastVar keep the position between calls, so after false the build can resume with a
  // new Writer. The 32-bit counter lets the loop end even when stop is 65535.
  for (; *point <= stop; ++*point, *lastVar = 0) {
    void* pt = sdnpdata_deviceAttrGetPoint(s->db, uint16_t(*point));
    if (!pt) continue;
    if (var == 255) {
      if (!emit_list(pt, w, uint16_t(*point))) return false;
      continue;
    }
    if (var != 254) {
      if (!emit_one(pt, w, var, uint16_t(*point))) return false;
      continue;
    }
    uint8_t next = 0, prop = 0;
    while (sdnpdata_deviceAttrNext(pt, *lastVar, &next, &prop) && next) {
      // lastVar moves on after the object is written: if 241 does not fit after 240, the next call
      // starts with 241 again.
      if (!emit_one(pt, w, next, uint16_t(*point))) return false;
      *lastVar = next;
    }
  }
  return true;
}

void attr_write(SDNPSESN* s, Reader& r, const ObjHdr& h, uint16_t& iin) {
  if (!h.range || h.count != 1) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    r.bad = true;
    return;
  }
  // The value is taken from the request before the point is looked up, so a refused attribute
  // still leaves the reader at the next object.
  uint8_t type = r.u8();
  uint8_t len = r.u8();
  const uint8_t* d = r.take(len);
  if (!d) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    return;
  }
  void* pt = sdnpdata_deviceAttrGetPoint(s->db, uint16_t(h.start));
  void* a = pt ? sdnpdata_deviceAttrGetVar(pt, h.var) : nullptr;
  uint8_t prev = 0, next = 0, prop = 0;
  bool writable = false;
  // The property byte comes from the variation list, so the list is walked until it reaches h.var.
  if (pt)
    while (sdnpdata_deviceAttrNext(pt, prev, &next, &prop) && next) {
      if (next == h.var) {
        writable = prop & DNPDATA_ATTRIBUTE_WRITABLE;
        break;
      }
      prev = next;
    }
  if (!a) {
    iin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
    return;
  }
  DNPDATA_ATTRIBUTE_VALUE v{type, len, d, 0, 0, 0};
  bool ok = writable;
  switch (type) {
    case DNPDATA_ATTRIBUTE_TYPE_UINT:
    case DNPDATA_ATTRIBUTE_TYPE_INT: {
      if (len < 1 || len > 4) ok = false;
      uint32_t x = 0;
      // Stops at 4 bytes even for a refused length, as a shift by 32 or more is undefined.
      for (size_t i = 0; i < len && i < 4; ++i) x |= uint32_t(d[i]) << (8 * i);
      // Extends the sign of a short INT: FE becomes 0xFFFFFFFE, or -2. Four bytes need no
      // extension.
      if (type == DNPDATA_ATTRIBUTE_TYPE_INT && len && len < 4 && (d[len - 1] & 0x80))
        x |= ~0u << (8 * len);
      v.uintValue = x;
      v.intValue = int32_t(x);
      break;
    }
    case DNPDATA_ATTRIBUTE_TYPE_FLT:
      if (len == 4) v.fltValue = std::bit_cast<float>(get32(d));
      else if (len == 8) v.fltValue = std::bit_cast<double>(uint64_t(get32(d)) | (uint64_t(get32(d + 4)) << 32));
      else ok = false;
      break;
    case DNPDATA_ATTRIBUTE_TYPE_VSTR:
    case DNPDATA_ATTRIBUTE_TYPE_OSTR:
    case DNPDATA_ATTRIBUTE_TYPE_BSTR: break;
    default: ok = false; break;
  }
  // A value already refused never reaches the database.
  if (!ok || !sdnpdata_deviceAttrWrite(a, &v)) iin |= DNPDEFS_IIN_OUT_OF_RANGE;
}

}  // namespace dnp
