// READ: request parsing into items, and the resumable response builder.
#include <cmath>
#include <cstring>

#include "impl.h"
#include "objects.h"

namespace dnp {
namespace {

bool static_group(uint8_t g) {
  return g == 1 || g == 10 || g == 20 || g == 21 || g == 30 || g == 40 || g == 110;
}
bool event_group(uint8_t g) { return g == 2 || g == 22 || g == 23 || g == 32 || g == 111; }

// Variation 0 passes for each listed group and means the default is picked per point. Group 110
// takes any value because its variation is a string length.
bool static_var_ok(uint8_t g, uint8_t v) {
  switch (g) {
    case 1: return v <= 2;
    case 10: return v <= 2;
    case 20: return v == 0 || v == 1 || v == 2 || v == 5 || v == 6;
    case 21: return v == 0 || v == 1 || v == 2 || v == 5 || v == 6 || v == 9 || v == 10;
    case 30: return v <= 6;
    case 40: return v <= 4;
    case 110: return true;
    default: return false;
  }
}
bool event_var_ok(uint8_t g, uint8_t v) {
  switch (g) {
    case 2: return v <= 3;
    case 22:
    case 23: return v == 0 || v == 1 || v == 2 || v == 5 || v == 6;
    case 32: return v <= 8;
    case 111: return true;
    default: return false;
  }
}

// An unlisted group has quantity 0, which callers treat as having no points.
uint16_t quantity(void* db, uint8_t g) {
  switch (g) {
    case 1: return sdnpdata_binInQuantity(db);
    case 10: return sdnpdata_binOutQuantity(db);
    case 20: return sdnpdata_binCntrQuantity(db);
    case 21: return sdnpdata_frznCntrQuantity(db);
    case 30: return sdnpdata_anlgInQuantity(db);
    case 34: return sdnpdata_anlgInDBandQuantity(db);
    case 40: return sdnpdata_anlgOutQuantity(db);
    case 110: return sdnpdata_strQuantity(db);
    default: return 0;
  }
}

// Event groups resolve to the same points as their static groups, so event_var can look up a point
// by its event group.
void* get_point(void* db, uint8_t g, uint16_t n) {
  switch (g) {
    case 1: case 2: return sdnpdata_binInGetPoint(db, n);
    case 10: return sdnpdata_binOutGetPoint(db, n);
    case 20: case 22: return sdnpdata_binCntrGetPoint(db, n);
    case 21: case 23: return sdnpdata_frznCntrGetPoint(db, n);
    case 30: case 32: return sdnpdata_anlgInGetPoint(db, n);
    case 40: return sdnpdata_anlgOutGetPoint(db, n);
    case 110: case 111: return sdnpdata_strGetPoint(db, n);
    default: return nullptr;
  }
}

// A nonzero session setting overrides the point's own default. The result is not checked here;
// emit_static replaces a variation it cannot write.
uint8_t static_default(const SDNPSESN* s, uint8_t g, void* pt) {
  const SDNPSESN_CONFIG& c = s->cfg;
  switch (g) {
    case 1: return c.obj01DefaultVariation ? c.obj01DefaultVariation : sdnpdata_binInDefVariation(pt);
    case 10: return c.obj10DefaultVariation ? c.obj10DefaultVariation : sdnpdata_binOutDefVariation(pt);
    case 20: return c.obj20DefaultVariation ? c.obj20DefaultVariation : sdnpdata_binCntrDefVariation(pt);
    case 21: return c.obj21DefaultVariation ? c.obj21DefaultVariation : sdnpdata_frznCntrDefVariation(pt);
    case 30: return c.obj30DefaultVariation ? c.obj30DefaultVariation : sdnpdata_anlgInDefVariation(pt);
    case 40: return c.obj40DefaultVariation ? c.obj40DefaultVariation : sdnpdata_anlgOutDefVariation(pt);
    default: return 0;
  }
}

uint8_t event_default(const SDNPSESN* s, uint8_t g, void* pt, uint8_t cls) {
  const SDNPSESN_CONFIG& c = s->cfg;
  uint8_t v = 0;
  switch (g) {
    case 2: v = c.obj02DefaultVariation ? c.obj02DefaultVariation : sdnpdata_binInEventDefVariation(pt, cls); break;
    case 22: v = c.obj22DefaultVariation ? c.obj22DefaultVariation : sdnpdata_binCntrEventDefVariation(pt, cls); break;
    case 23: v = c.obj23DefaultVariation ? c.obj23DefaultVariation : sdnpdata_frznCntrEventDefVariation(pt, cls); break;
    case 32: v = c.obj32DefaultVariation ? c.obj32DefaultVariation : sdnpdata_anlgInEventDefVariation(pt, cls); break;
    default: break;
  }
  return v;
}

// Object size in bytes; 0 for bit-packed variations.
size_t static_size(uint8_t g, uint8_t v) {
  switch (g) {
    case 1: case 10: return v == 1 ? 0 : 1;
    case 20: return v == 1 ? 5 : v == 2 ? 3 : v == 5 ? 4 : 2;
    // Sizes must match what write_static emits, since emit_static reserves space by them.
    // Variation 5 is 1 flag byte, 4 count bytes and 6 time bytes, 11 in all; variation 9 is the
    // bare 4-byte count.
    case 21: return v == 1 ? 5 : v == 2 ? 3 : v == 5 ? 11 : v == 6 ? 9 : v == 9 ? 4 : 2;
    case 30: return v == 1 ? 5 : v == 2 ? 3 : v == 3 ? 4 : v == 4 ? 2 : v == 5 ? 5 : 9;
    case 40: return v == 1 ? 5 : v == 2 ? 3 : v == 3 ? 5 : 9;
    default: return v;
  }
}

// The 2-byte index prefix is not included; events_build adds it. Group 32 variation 8 is 1 flag
// byte, an 8-byte double and 6 time bytes, so 15.
size_t event_size(uint8_t g, uint8_t v) {
  switch (g) {
    case 2: return v == 1 ? 1 : v == 2 ? 7 : 3;
    case 22: case 23: return v == 1 ? 5 : v == 2 ? 3 : v == 5 ? 11 : 9;
    case 32: {
      static constexpr uint8_t sz[9] = {0, 5, 3, 11, 9, 5, 9, 11, 15};
      return v < 9 ? sz[v] : 0;
    }
    default: return v;
  }
}

int32_t to_i32(const DNPDATA_ANALOG_VALUE& v, uint8_t& flags) {
  if (v.type == DNPDATA_VALUE_SFLOAT || v.type == DNPDATA_VALUE_DOUBLE) {
    double d = v.dval;
    // The range test comes before lround, whose result is unspecified for values that do not fit.
    // Out-of-range values are clamped and flagged; NaN becomes 0 with the same flag.
    if (std::isnan(d) || d > 2147483647.0 || d < -2147483648.0) {
      flags |= DNPDEFS_FLAG_OVER_RANGE;
      return std::isnan(d) ? 0 : d > 0 ? INT32_MAX : INT32_MIN;
    }
    return int32_t(std::lround(d));
  }
  return v.lval;
}

// Clamps in two steps, both setting the flag: a double of 1e12 becomes INT32_MAX in to_i32 and
// then 32767 here.
int16_t to_i16(const DNPDATA_ANALOG_VALUE& v, uint8_t& flags) {
  int32_t l = to_i32(v, flags);
  if (l > 32767 || l < -32768) {
    flags |= DNPDEFS_FLAG_OVER_RANGE;
    return l > 0 ? int16_t(32767) : int16_t(-32768);
  }
  return int16_t(l);
}

double to_double(const DNPDATA_ANALOG_VALUE& v) {
  return v.type == DNPDATA_VALUE_SFLOAT || v.type == DNPDATA_VALUE_DOUBLE ? v.dval : double(v.lval);
}

void write_analog(Writer& w, const DNPDATA_ANALOG_VALUE& val, uint8_t flags, int kind, bool withFlags) {
  // kind: 32 int32, 16 int16, 1 float, 2 double
  uint8_t f = flags;
  int32_t l = 0;
  int16_t sh = 0;
  // The conversion runs before anything is written because it may add the over-range flag, and the
  // flag byte precedes the value in the object.
  if (kind == 32) l = to_i32(val, f);
  if (kind == 16) sh = to_i16(val, f);
  if (withFlags) w.u8(f);
  if (kind == 32) w.u32(uint32_t(l));
  if (kind == 16) w.u16(uint16_t(sh));
  if (kind == 1) w.f32(float(to_double(val)));
  if (kind == 2) w.f64(to_double(val));
}

// Writes one static object of group g, variation v for point pt (not bit-packed ones).
void write_static(Writer& w, uint8_t g, uint8_t v, void* pt) {
  uint8_t flags = 0;
  switch (g) {
    case 1: sdnpdata_binInRead(pt, &flags); w.u8(flags); break;
    case 10: sdnpdata_binOutRead(pt, &flags); w.u8(flags); break;
    case 20: {
      uint32_t c = 0;
      sdnpdata_binCntrRead(pt, &c, &flags);
      if (v == 1 || v == 2) w.u8(flags);
      // The 16-bit variations carry the low half of the counter, so 70000 is sent as 4464.
      if (v == 1 || v == 5) w.u32(c); else w.u16(uint16_t(c));
      break;
    }
    case 21: {
      uint32_t c = 0;
      DNPDTIME t{};
      sdnpdata_frznCntrRead(pt, &c, &flags, &t);
      if (v == 1 || v == 2 || v == 5 || v == 6) w.u8(flags);
      if (v == 1 || v == 5 || v == 9) w.u32(c); else w.u16(uint16_t(c));
      // A month of 0, as in the zeroed t, marks a time that was not filled in; it is sent as 0
      // instead of being converted.
      if (v == 5 || v == 6) w.u48(t.month ? dnpdtime_dateTimeToMSSince70(&t) : 0);
      break;
    }
    case 30: {
      DNPDATA_ANALOG_VALUE a{};
      sdnpdata_anlgInRead(pt, &a, &flags);
      static constexpr int kind[7] = {0, 32, 16, 32, 16, 1, 2};
      write_analog(w, a, flags, kind[v], v == 1 || v == 2 || v == 5 || v == 6);
      break;
    }
    case 40: {
      DNPDATA_ANALOG_VALUE a{};
      sdnpdata_anlgOutRead(pt, &a, &flags);
      static constexpr int kind[5] = {0, 32, 16, 1, 2};
      write_analog(w, a, flags, kind[v], true);
      break;
    }
    default: break;
  }
}

// Packed variations carry only the on/off state; the point's other flags are not sent.
bool packed_bit(uint8_t g, void* pt) {
  uint8_t flags = 0;
  if (g == 1) sdnpdata_binInRead(pt, &flags); else sdnpdata_binOutRead(pt, &flags);
  return flags & DNPDEFS_FLAG_BINARY_ON;
}

// Emits points start..stop of a static group from *point on. False when the fragment is full.
bool emit_strings(SDNPSESN* s, Writer& w, uint8_t reqVar, uint32_t stop, uint32_t* point) {
  for (uint32_t p = *point; p <= stop; ++p) {
    void* pt = get_point(s->db, 110, uint16_t(p));
    if (!pt) continue;
    uint8_t buf[DNP_MAX_STRING];
    uint8_t len = 0;
    sdnpdata_strRead(pt, DNP_MAX_STRING, buf, &len);
    uint8_t v = len;
    // A longer requested variation pads with zeros, a shorter one cuts only if truncateStrings is
    // set. With a 3-byte string, variation 5 adds two zeros, while variation 2 without truncation
    // still sends all 3 bytes as variation 3.
    if (reqVar && (reqVar > len || s->cfg.truncateStrings)) {
      if (reqVar > len) std::memset(buf + len, 0, size_t(reqVar - len));
      v = reqVar;
    }
    // An empty string would need variation 0, so it is left out of the response.
    if (v == 0) continue;
    // The variation is the string's length, so each string gets its own header: 3 bytes plus a
    // 2-byte start and stop index.
    if (!w.fits(7 + size_t(v))) {
      *point = p;
      return false;
    }
    w.u8(110);
    w.u8(v);
    w.u8(0x01);
    w.u16(uint16_t(p));
    w.u16(uint16_t(p));
    w.bytes(buf, v);
  }
  *point = stop + 1;
  return true;
}

// Packs neighbouring points of equal variation under one start/stop header. A missing point or a
// change of default variation ends the run, and the outer loop opens the next one. *point holds
// the next index to send, so a later call with the same arguments resumes there.
bool emit_static(SDNPSESN* s, Writer& w, uint8_t g, uint8_t reqVar, uint32_t start, uint32_t stop,
                 uint32_t* point) {
  // A fresh cursor begins at 0, which may lie before the requested range.
  if (*point < start) *point = start;
  if (g == 110) return emit_strings(s, w, reqVar, stop, point);
  uint32_t p = *point;
  while (p <= stop) {
    void* pt = get_point(s->db, g, uint16_t(p));
    if (!pt) {
      ++p;
      continue;
    }
    uint8_t v = reqVar ? reqVar : static_default(s, g, pt);
    // An unusable default falls back to variation 2 for binary inputs and outputs and to 1 for the
    // other groups.
    if (!static_var_ok(g, v) || v == 0) v = g == 1 ? 2 : g == 10 ? 2 : 1;
    size_t sz = static_size(g, v);
    // Room for the 7-byte header and at least one object, or one byte of packed bits, is required
    // up front, so no header is left without a point.
    if (!w.fits(7 + (sz ? sz : 1))) {
      *point = p;
      return false;
    }
    size_t hdr = w.len;
    w.u8(g);
    w.u8(v);
    w.u8(0x01);
    w.u16(uint16_t(p));
    // Placeholder for the stop index, filled in once the run's end is known.
    w.u16(0);
    uint32_t first = p;
    uint8_t* bits = nullptr;
    bool full = false;
    while (p <= stop) {
      void* q = get_point(s->db, g, uint16_t(p));
      if (!q) break;
      if (!reqVar) {
        uint8_t qv = static_default(s, g, q);
        if (!static_var_ok(g, qv) || qv == 0) qv = g == 1 ? 2 : g == 10 ? 2 : 1;
        if (qv != v) break;
      }
      if (sz == 0) {
        uint32_t bit = p - first;
        // Bits count from the run's first point, lowest bit first, with a new byte every eighth
        // point. In a run from 20, point 29 is bit 9: the second byte, mask 0x02.
        if (bit % 8 == 0) {
          if (!w.fits(1)) {
            full = true;
            break;
          }
          bits = w.take(1);
          *bits = 0;
        }
        if (packed_bit(g, q)) *bits = uint8_t(*bits | (1u << (bit % 8)));
      } else {
        if (!w.fits(sz)) {
          full = true;
          break;
        }
        write_static(w, g, v, q);
      }
      ++p;
    }
    // The stop index sits behind group, variation, qualifier and the 2-byte start. p has already
    // moved past the last point written, hence p - 1.
    put16(w.buf + hdr + 5, uint16_t(p - 1));
    if (full) {
      *point = p;
      return false;
    }
  }
  *point = stop + 1;
  return true;
}

// Indexed by EvType, so the entries must keep that enum's order.
uint8_t type_group(EvType t) {
  static constexpr uint8_t g[EV_NTYPES] = {2, 22, 23, 32, 111};
  return g[t];
}

void write_event(Writer& w, EvType t, uint8_t v, const Event& e, int16_t idx, uint64_t cto) {
  w.u16(e.point);
  switch (t) {
    case EV_BIN:
      w.u8(e.flags);
      if (v == 2) w.u48(e.timeMs);
      // Fits 16 bits because events_build opens a new time base whenever an event is earlier than
      // cto or more than 65535 ms after it.
      if (v == 3) w.u16(uint16_t(e.timeMs - cto));
      break;
    case EV_CNTR:
    case EV_FRZN:
      w.u8(e.flags);
      if (v == 1 || v == 5) w.u32(uint32_t(e.value.lval)); else w.u16(uint16_t(e.value.lval));
      if (v == 5 || v == 6) w.u48(e.timeMs);
      break;
    case EV_ANLG: {
      static constexpr int kind[9] = {0, 32, 16, 32, 16, 1, 2, 1, 2};
      write_analog(w, e.value, e.flags, kind[v], true);
      if (v == 3 || v == 4 || v == 7 || v == 8) w.u48(e.timeMs);
      break;
    }
    case EV_STR: {
      uint8_t len = 0;
      const uint8_t* d = events_str(idx, &len);
      w.bytes(d, len < v ? len : v);
      for (uint8_t i = len; i < v; ++i) w.u8(0);
      break;
    }
    default: break;
  }
}

uint8_t event_var(SDNPSESN* s, EvType t, const Event& e, int16_t idx, uint8_t reqVar) {
  uint8_t g = type_group(t);
  // For strings the stored length is the variation, whatever the request asked for.
  if (t == EV_STR) {
    uint8_t len = 0;
    events_str(idx, &len);
    return len;
  }
  uint8_t v = reqVar ? reqVar : event_default(s, g, get_point(s->db, g, e.point), e.cls);
  if (!event_var_ok(g, v) || v == 0) v = 1;
  return v;
}

}  // namespace

// Walks each event family's queue in order and groups consecutive events of one variation under a
// header whose count is patched by close. There is no cursor: written events are marked as sent,
// so the next call passes over them and carries on with the rest.
bool events_build(SDNPSESN* s, Writer& w, uint8_t classMask, uint8_t group, uint8_t reqVar,
                  uint16_t* limit, bool& anyEvents) {
  for (int ti = 0; ti < EV_NTYPES; ++ti) {
    EvType t = EvType(ti);
    uint8_t g = type_group(t);
    if (group && group != g) continue;
    size_t hdr = 0;
    bool open = false;
    uint8_t curVar = 0;
    uint16_t count = 0;
    uint64_t cto = 0;
    auto close = [&] {
      if (open) put16(w.buf + hdr + 3, count);
      open = false;
    };
    for (int16_t i = s->q[t].head; i >= 0;) {
      Event& e = *events_at(t, i);
      int16_t next = e.next;
      if (e.sent || !(e.cls & classMask)) {
        i = next;
        continue;
      }
      // Reaching the count limit completes the item, so this returns true even with matching
      // events left in the queue. A null limit means no bound.
      if (limit && *limit == 0) {
        close();
        return true;
      }
      uint8_t v = event_var(s, t, e, i, reqVar);
      size_t sz = event_size(g, v);
      bool relative = t == EV_BIN && v == 3;
      // A header is shared until the variation changes, its 16-bit count is full or a relative
      // time no longer fits. With cto 1000, an event at 66535 still shares it and one at 66536
      // starts a new time base.
      bool fresh = !open || v != curVar || count == 0xFFFF ||
                   (relative && (e.timeMs < cto || e.timeMs - cto > 0xFFFF));
      if (fresh) {
        close();
        // Object header 5, time base object 10 if needed, index prefix 2, then the event. A
        // relative binary event thus needs 5 + 10 + 2 + 3 = 20 bytes.
        size_t need = 5 + (relative ? 10 : 0) + 2 + sz;
        if (!w.fits(need)) return false;
        if (relative) {
          cto = e.timeMs;
          w.u8(51);
          // Variation 1 states a synchronized time base, variation 2 an unsynchronized one.
          w.u8(s->timeSynced ? 1 : 2);
          w.u8(0x07);
          w.u8(1);
          w.u48(cto);
        }
        hdr = w.len;
        w.u8(g);
        w.u8(v);
        w.u8(0x28);
        w.u16(0);
        open = true;
        curVar = v;
        count = 0;
      } else if (!w.fits(2 + sz)) {
        // The count must be patched before leaving, or the header would still announce zero
        // events.
        close();
        return false;
      }
      write_event(w, t, v, e, i, cto);
      count++;
      // Marking follows the write directly, so an event that did not fit stays unmarked for a
      // later fragment.
      events_markSent(s, t, i);
      anyEvents = true;
      if (limit) (*limit)--;
      i = next;
    }
    close();
  }
  return true;
}

// Checks each header and stores what read_build needs. A header that is understood but cannot be
// served only sets bits in readIin, and parsing goes on. -1 means parsing stopped early: a bad or
// unsupported header, too many items or an unknown group. Items stored before that remain, and the
// cursor is not reset.
int read_parse(SDNPSESN* s, const uint8_t* objs, uint16_t len) {
  Reader r{objs, len};
  s->nItems = 0;
  s->readIin = 0;
  while (r.left()) {
    ObjHdr h;
    int rc = obj_header(r, h);
    if (rc == -2) {
      s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return -1;
    }
    if (rc < 0) {
      s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return -1;
    }
    ReadItem it{h.group, h.var, 0, 0, 0, 0, 0, 0};
    if (h.prefix) {
      // The offset is taken from s->req, so objs must point into that buffer, and the request must
      // stay unchanged there until read_build has finished with the index list.
      it.idxOff = uint16_t(r.pos + (objs - s->req));
      it.idxCount = uint16_t(h.count);
      it.idxSize = h.prefix;
      if (!r.take(size_t(h.count) * h.prefix)) {
        s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
        return -1;
      }
    }
    if (s->nItems >= MAX_READ_ITEMS) {
      s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return -1;
    }
    bool ok = true;
    if (h.group == 60) {
      if (h.var < 1 || h.var > 4 || h.prefix || h.range) ok = false;
      if (h.var == 1 && !h.all) ok = false;
      if (h.counted) it.limit = uint16_t(h.count ? h.count : 0);
      // Zero events requested means nothing to do. The item must not be stored, because a limit of
      // 0 stands for unlimited.
      if (h.counted && h.count == 0) continue;
    } else if (h.group == 0) {
      uint16_t q = attr_quantity(s);
      uint32_t start = h.range ? h.start : 0;
      // With q at 0 the subtraction wraps, but the q == 0 test below rejects the item before stop
      // is used.
      uint32_t stop = h.range ? h.stop : uint32_t(q) - 1;
      if (h.prefix || h.counted || q == 0 || start >= q || stop >= q) {
        s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
        continue;
      }
      bool known = true;
      // One point without the requested attribute rejects the whole range.
      for (uint32_t p = start; p <= stop; ++p) known = known && attr_known(s, h.var, uint16_t(p));
      if (!known) {
        s->readIin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
        continue;
      }
      it.start = uint16_t(start);
      it.stop = uint16_t(stop);
    } else if (h.group == 70) {
      if (!h.all || (h.var != 0 && h.var != 5)) ok = false;
    } else if (h.group == 50 && h.var == 1) {
      if (!h.counted || h.count != 1) ok = false;
    } else if (h.group == 34) {
      uint16_t q = quantity(s->db, 34);
      // The header is checked only for its effect on the IIN bits; no item is stored in either
      // case.
      if (!h.all && !(h.range && h.stop < q) && !(h.counted && h.count <= q) &&
          !(h.prefix && h.count == 0)) {
        s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
      }
      continue;  // no deadband points to report
    } else if (static_group(h.group)) {
      if (!static_var_ok(h.group, h.var)) {
        s->readIin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
        continue;
      }
      uint16_t q = quantity(s->db, h.group);
      if (h.all) {
        if (q == 0) continue;
        it.start = 0;
        it.stop = uint16_t(q - 1);
      } else if (h.range || h.counted) {
        uint32_t start = h.range ? h.start : 0;
        // A count of n selects points 0 to n - 1. For n = 0 this wraps, and the next line drops
        // the item.
        uint32_t stop = h.range ? h.stop : h.count - 1;
        if (h.counted && h.count == 0) continue;
        if (start >= q) {
          s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
          continue;
        }
        // A range that runs past the end is cut and flagged. With 10 points, 5 to 20 becomes 5 to
        // 9, while a start of 10 yields no item at all.
        if (stop >= q) {
          s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
          stop = q - 1u;
        }
        it.start = uint16_t(start);
        it.stop = uint16_t(stop);
      } else if (!h.prefix) {
        ok = false;
      }
    } else if (event_group(h.group)) {
      if (!event_var_ok(h.group, h.var)) {
        s->readIin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
        continue;
      }
      // Events can be requested as all or by count, not by index.
      if (h.range || h.prefix) ok = false;
      if (h.counted) {
        if (h.count == 0) continue;
        it.limit = uint16_t(h.count);
      }
    } else {
      s->readIin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
      return -1;  // the size of what follows is unknown
    }
    if (!ok) {
      s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
      continue;
    }
    s->items[s->nItems++] = it;
  }
  s->cur = {};
  return 0;
}

// Works through the items from s->cur and returns false when the fragment is full, leaving the
// cursor on the unfinished item. Calling again with a new Writer continues there. Moving to the
// next item clears the cursor's per-item fields.
bool read_build(SDNPSESN* s, Writer& w, bool& anyEvents) {
  ReadCursor& c = s->cur;
  for (; c.item < s->nItems; ++c.item, c.sub = 0, c.point = 0, c.started = false) {
    const ReadItem& it = s->items[c.item];
    if (!c.started) {
      // Loaded once per item so that the limit spans fragments: with a limit of 50 and 30 events
      // in the first fragment, 20 remain for the next.
      c.left = it.limit;
      c.started = true;
    }
    uint16_t* limit = it.limit ? &c.left : nullptr;
    if (it.group == 60 && it.var == 1) {
      // sub is the position in the configured group list and point the next index within that
      // group, so a full fragment resumes in the middle of a group.
      for (; c.sub < s->cfg.class0GroupCount; ++c.sub, c.point = 0) {
        uint8_t g = s->cfg.class0Groups[c.sub];
        uint16_t q = quantity(s->db, g);
        if (!static_group(g) || q == 0) continue;
        if (!emit_static(s, w, g, 0, 0, q - 1u, &c.point)) return false;
      }
    } else if (it.group == 60) {
      // Variations 2, 3 and 4 give class bits 1, 2 and 4.
      uint8_t mask = uint8_t(1u << (it.var - 2));
      if (!events_build(s, w, mask, 0, 0, limit, anyEvents)) return false;
      // sub turns 1 once the file part is complete. If that part did not fit, the next call first
      // adds any events still unsent and then tries it again.
      if ((sdnpdata_fileEventClass(s->db) & mask) && c.sub == 0) {
        if (!file_read_build(s, w)) return false;
        c.sub = 1;
      }
    } else if (it.group == 70) {
      if (c.sub == 0 && !file_read_build(s, w)) return false;
      c.sub = 1;
    } else if (it.group == 0) {
      if (c.point < it.start) c.point = it.start;
      if (!attr_build(s, w, it.var, it.stop, &c.point, &c.sub)) return false;
    } else if (it.group == 50) {
      // 4 header bytes and a 6-byte time.
      if (!w.fits(10)) return false;
      w.u8(50);
      w.u8(1);
      w.u8(0x07);
      w.u8(1);
      w.u48(now_ms70());
    } else if (event_group(it.group)) {
      if (!events_build(s, w, 0x07, it.group, it.var, limit, anyEvents)) return false;
    } else if (it.idxSize) {
      uint16_t q = quantity(s->db, it.group);
      // Here point counts positions in the request's index list, not point numbers.
      for (; c.point < it.idxCount; ++c.point) {
        const uint8_t* ip = s->req + it.idxOff + c.point * it.idxSize;
        uint16_t idx = it.idxSize == 1 ? ip[0] : get16(ip);
        if (idx >= q) {
          // Building can still add IIN bits, so readIin is final only after the fragment's objects
          // are built.
          s->readIin |= DNPDEFS_IIN_OUT_OF_RANGE;
          continue;
        }
        // emit_static advances the index it is given, so it gets a copy and the list position
        // stays intact.
        uint32_t p = idx;
        if (!emit_static(s, w, it.group, it.var, idx, idx, &p)) return false;
      }
    } else {
      if (!emit_static(s, w, it.group, it.var, it.start, it.stop, &c.point)) return false;
    }
  }
  return true;
}

}  // namespace dnp
