// Point callbacks of the DNP3 stack over the register image: values, change detection
// against the old values of the session block, freezes, controls and strings.
#include "dnp/sdnpdata.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dnp/sdnp_attr.h"
#include "dnp/sdnp_hooks.h"
#include "dnp/sdnpfsim.h"
#include "dnp3/dnptarg.h"
#include "dnp3/sdnpdata.h"
#include "dnp3/stack.h"
#include "map/para_map.h"
#include "map/register_image.h"
#include "map/shared.h"

// Freeze times by position in the point table, so the array must cover every table index. They are
// kept per table entry, not per session.
SdnpDbCfgFrzPt sdnp_frz_time[400];

namespace {

// Set by sdnpdata_init when an output point is marked local; nothing here resets it, so it holds
// until the program ends.
std::atomic<bool> g_local_mode{false};

using Entry = SdnpDbCfg;

Entry* E(void* p) { return static_cast<Entry*>(p); }
SdnpSensCfg* B(void* h) { return static_cast<SdnpSensCfg*>(h); }
SdnpSensCfg* of(SDNPSESN* s) { return B(sdnpsesn_getUserHandle(s)); }

uint16_t reg(const Entry* e) { return ld(e->modbus_reg); }
uint8_t dtype(const Entry* e) { return ld(e->data_type); }
// Only 1 means swapped; any other stored value reads as not swapped.
uint8_t swp(const Entry* e) { return ld(e->swap_type) == 1 ? 1 : 0; }
bool local(const Entry* e) { return ld(e->signal_type) & 0x80; }

// Four separate shared bytes, lowest first, which makes the stored form independent of alignment.
// put4 writes the same order: 0x00000102 is stored as 02 01 00 00.
uint32_t get4(const uint8_t* p) {
  return static_cast<uint32_t>(ld(p[0])) | static_cast<uint32_t>(ld(p[1])) << 8 |
         static_cast<uint32_t>(ld(p[2])) << 16 | static_cast<uint32_t>(ld(p[3])) << 24;
}
void put4(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) st(p[i], static_cast<uint8_t>(v >> (8 * i)));
}
float as_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint32_t from_float(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The slots of all families lie one after another in old_data. No range check: n must be below
// sdnp_family_count for this family.
uint8_t* old_slot(SdnpSensCfg* b, SdnpFamily f, uint16_t n) {
  return b->old_data[sdnp_family_first(b, f) + n];
}

// Indexed by SdnpFamily, so the order here must follow the enum. It also fixes the layout of
// io_point and old_data, since sdnp_family_first adds up the counts in this order.
const uint16_t SdnpSensCfg::*const kCount[SDNP_FAMILIES] = {&SdnpSensCfg::di_num, &SdnpSensCfg::do_num,
                                                            &SdnpSensCfg::ai_num, &SdnpSensCfg::ao_num,
                                                            &SdnpSensCfg::pi_num, &SdnpSensCfg::str_num};

// Analog reading by data type: 16-bit signed, 32-bit signed or float. False for other types.
bool read_analog(const Entry* e, DNPDATA_ANALOG_VALUE* v) {
  switch (dtype(e)) {
    case 3: v->type = DNPDATA_VALUE_SHORT; v->lval = static_cast<int16_t>(read_reg_n(reg(e))); return true;
    case 4: v->type = DNPDATA_VALUE_LONG; v->lval = static_cast<int32_t>(read_reg_ln(reg(e), swp(e))); return true;
    case 5: v->type = DNPDATA_VALUE_SFLOAT; v->dval = read_reg_f(reg(e), swp(e)); return true;
    default: return false;
  }
}

// The old value as the analog reading stores it.
uint32_t analog_bits(const Entry* e) {
  // Must give the same bits that sdnp_anlgIn_changed stores, or the first scan after sdnpdata_init
  // would see a false change. A 16-bit value is not sign-extended: -1 is kept as 0x0000FFFF.
  switch (dtype(e)) {
    case 3: return static_cast<uint16_t>(read_reg_n(reg(e)));
    case 4: return read_reg_ln(reg(e), swp(e));
    case 5: return from_float(read_reg_f(reg(e), swp(e)));
    default: return 0;
  }
}

// Counters are unsigned here, where read_analog takes the same types 3 and 4 as signed. On false v
// is untouched.
bool counter_value(const Entry* e, uint32_t* v) {
  switch (dtype(e)) {
    case 3: *v = read_reg_n(reg(e)); return true;
    case 4: *v = read_reg_ln(reg(e), swp(e)); return true;
    default: return false;
  }
}

uint8_t operate(Entry* e, uint8_t code) {
  if (local(e)) return DNPDEFS_CROB_ST_LOCAL;
  u_short value;
  // The two top bits win over the operation in the low four: 0x81 writes 0 although its low part
  // is 1, and 0x03 writes 1. Count and times do not reach this function, so the value stays in the
  // register until something else writes it.
  switch (code & 0xC0) {
    case 0x40: value = 1; break;
    case 0x80: value = 0; break;
    case 0xC0: return DNPDEFS_CROB_ST_NOT_SUPPORTED;
    default:
      switch (code & 0x0F) {
        case 1: case 3: value = 1; break;
        case 2: case 4: value = 0; break;
        default: return DNPDEFS_CROB_ST_NOT_SUPPORTED;
      }
  }
  write_reg_n(reg(e), value);
  return DNPDEFS_CROB_ST_SUCCESS;
}

uint8_t pattern_check(void* handle, uint16_t first, uint16_t last) {
  // Testing the order first means that only last needs the range test. With no outputs configured
  // the count is 0 and every range is refused.
  if (first > last) return DNPDEFS_CROB_ST_FORMAT_ERROR;
  if (last >= sdnp_family_count(B(handle), SDNP_DO)) return DNPDEFS_CROB_ST_NOT_SUPPORTED;
  return DNPDEFS_CROB_ST_SUCCESS;
}

// The requested value as a float; the registers take it from there.
float requested(const DNPDATA_ANALOG_VALUE* v) {
  switch (v->type) {
    case DNPDATA_VALUE_SHORT:
    case DNPDATA_VALUE_LONG: return static_cast<float>(v->lval);
    case DNPDATA_VALUE_SFLOAT:
    case DNPDATA_VALUE_DOUBLE: return static_cast<float>(v->dval);
    default: return 0.0f;
  }
}

// Cuts the fraction, so 2.9 becomes 2. The bounds are tested first because converting a float
// outside the target's range is undefined in C++.
uint32_t float_to_u32(float f) {
  if (!(f >= 0.0f)) return 0;  // negative or not a number
  if (f >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(f);
}

// Characters i of the string point: first character in the high byte when swap_type is 1.
uint8_t str_char(const Entry* e, unsigned i) {
  u_short r = read_reg_n(static_cast<u_short>(reg(e) + i / 2));
  // With swap_type 0 and a register of 0x4241, character 0 is the low byte 0x41 and character 1
  // the high byte 0x42. With swap_type 1 the two change places.
  bool high = (i % 2 == 0) == (ld(e->swap_type) == 1);
  return static_cast<uint8_t>(high ? r >> 8 : r & 0xFF);
}

// The text ends at the first NUL, at data_type characters or at maxLength, whichever comes first.
// buf gets no terminator; only the returned length tells where the text stops.
uint8_t str_get(const Entry* e, uint8_t maxLength, uint8_t* buf) {
  unsigned m = maxLength < dtype(e) ? maxLength : dtype(e);
  unsigned n = 0;
  for (; n < m; ++n) {
    uint8_t c = str_char(e, n);
    if (c == 0) break;
    buf[n] = c;
  }
  // An octet string object has no zero-length form on the wire: an empty string is one NUL.
  if (n == 0 && maxLength > 0) buf[n++] = 0;
  return static_cast<uint8_t>(n);
}

bool is_output(SdnpFamily f) { return f == SDNP_DO || f == SDNP_AO; }

}  // namespace

// Adds up the counts of the families before f: with counts 10 and 4 in the first two, the third
// starts at slot 14. The sum is capped, so oversized stored counts cannot point beyond the slots.
uint16_t sdnp_family_first(const SdnpSensCfg* blk, SdnpFamily f) {
  unsigned first = 0;
  for (int i = 0; i < f; ++i) first += ld(blk->*kCount[i]);
  return static_cast<uint16_t>(first > SDNP_POINT_SLOTS ? SDNP_POINT_SLOTS : first);
}

// Returns what fits, not what is stored: if the family starts 2 slots before SDNP_POINT_SLOTS and
// its stored count is 5, the result is 2. Loops bounded by this count stay inside io_point and
// old_data.
uint16_t sdnp_family_count(const SdnpSensCfg* blk, SdnpFamily f) {
  unsigned first = sdnp_family_first(blk, f), n = ld(blk->*kCount[f]);
  return static_cast<uint16_t>(first + n > SDNP_POINT_SLOTS ? SDNP_POINT_SLOTS - first : n);
}

// Goes from family and number to a slot, and from the slot's io_point to the table entry. A slot
// may hold an index outside the table; it then yields nullptr although n is below the count, so
// callers must test the result.
SdnpDbCfg* sdnp_point(const SdnpSensCfg* blk, SdnpFamily f, uint16_t n) {
  if (!blk || n >= sdnp_family_count(blk, f)) return nullptr;
  uint16_t idx = ld(blk->io_point[sdnp_family_first(blk, f) + n]);
  return idx < SDNP_DB_ENTRIES ? &SDNP_DB_ADDR[idx] : nullptr;
}

bool sdnp_local_mode() { return g_local_mode.load(std::memory_order_relaxed); }

// Takes the present register values as old values, so the first scan reports only what changes
// from here on. The returned block is the handle that the quantity and point callbacks get back.
// The attribute table is rebuilt for this block, and the block must not be null.
void* sdnpdata_init(SDNPSESN*, void* userHandle) {
  SdnpSensCfg* b = B(userHandle);
  for (int f = 0; f < SDNP_FAMILIES; ++f) {
    auto fam = static_cast<SdnpFamily>(f);
    for (uint16_t n = 0; n < sdnp_family_count(b, fam); ++n) {
      Entry* e = sdnp_point(b, fam, n);
      if (!e) continue;
      uint8_t* old = old_slot(b, fam, n);
      if (fam == SDNP_DI) put4(old, read_reg_n(reg(e)));
      else if (is_output(fam) && local(e)) g_local_mode.store(true, std::memory_order_relaxed);
      else if (fam == SDNP_AI && dtype(e) >= 3 && dtype(e) <= 5) put4(old, analog_bits(e));
      else if (fam == SDNP_PI) {
        uint32_t v;
        if (counter_value(e, &v)) put4(old, v);
      }
      // strings keep their stored CRC: the first scan reports a string changed meanwhile
    }
  }
  sdnpfsim_initDb(&pFDBHandle);
  SetPassWord();
  UpdataObject0(b);
  return userHandle;
}

void sdnpdata_close(void*) {}

void sdnpdata_getIIN(SDNPSESN*, uint16_t* iin) {
  // Adds its one bit and leaves the others the stack has set.
  if (sdnp_local_mode()) *iin |= DNPDEFS_IIN_LOCAL;
}

void sdnpdata_coldRestart(SDNPSESN*) {}
void sdnpdata_warmRestart(SDNPSESN*) {}
bool sdnpdata_setTime(void*, const DNPDTIME* time) { return dnptarg_setDateTime(time); }
void sdnpdata_unsolEventMask(void*, uint8_t) {}
void sdnpdata_funcCode(void*, uint8_t) {}

// Binary inputs.
uint16_t sdnpdata_binInQuantity(void* h) { return sdnp_family_count(B(h), SDNP_DI); }
void* sdnpdata_binInGetPoint(void* h, uint16_t n) { return sdnp_point(B(h), SDNP_DI, n); }
bool sdnpdata_binInIsClass0(void*) { return true; }
uint8_t sdnpdata_binInEventClass(void* p) { return ld(E(p)->event_class) & 0x07; }
bool sdnpdata_binInAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_binInDefVariation(void*) { return 1; }
uint8_t sdnpdata_binInEventDefVariation(void*, uint8_t) { return 3; }
SDNPSESN_EVENT_MODE sdnpdata_binInEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }

void sdnpdata_binInRead(void* p, uint8_t* flags) {
  u_short v = read_reg_n(reg(E(p)));
  *flags = static_cast<uint8_t>(DNPDEFS_FLAG_ON_LINE | (v ? DNPDEFS_FLAG_BINARY_ON : 0));
}

bool sdnp_binIn_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* p, uint8_t* flags) {
  u_short v = read_reg_n(reg(E(p)));
  *flags = static_cast<uint8_t>(DNPDEFS_FLAG_ON_LINE | (v ? DNPDEFS_FLAG_BINARY_ON : 0));
  uint8_t* old = old_slot(blk, SDNP_DI, n);
  if (static_cast<uint16_t>(get4(old)) == v) return false;
  // The new value replaces the old one as soon as the change is reported, so the next call
  // compares with it. The flags are filled in whether or not there was a change.
  put4(old, v);
  return true;
}

bool sdnpdata_binInChanged(SDNPSESN* s, uint16_t n, void* p, uint8_t* flags) {
  return sdnp_binIn_changed(of(s), n, E(p), flags);
}

// Binary outputs.
uint16_t sdnpdata_binOutQuantity(void* h) { return sdnp_family_count(B(h), SDNP_DO); }
void* sdnpdata_binOutGetPoint(void* h, uint16_t n) { return sdnp_point(B(h), SDNP_DO, n); }
bool sdnpdata_binOutIsClass0(void*) { return true; }
uint8_t sdnpdata_binOutDefVariation(void*) { return 2; }

void sdnpdata_binOutRead(void* p, uint8_t* flags) {
  sdnpdata_binInRead(p, flags);
  // Must follow sdnpdata_binInRead, which assigns all flags and would wipe this bit.
  if (local(E(p))) *flags |= DNPDEFS_FLAG_LOCAL_FORCED;
}

uint8_t sdnpdata_binOutSelect(void* p, uint8_t, uint8_t, uint32_t, uint32_t) {
  // Keeps no selection state; operate tests the local mark again, so an operate without a select
  // meets the same refusal.
  return local(E(p)) ? DNPDEFS_CROB_ST_LOCAL : DNPDEFS_CROB_ST_SUCCESS;
}

uint8_t sdnpdata_binOutOperate(void* p, uint8_t code, uint8_t, uint32_t, uint32_t) { return operate(E(p), code); }

uint8_t sdnpdata_binOutSelPatternMask(void* h, uint8_t, uint8_t, uint32_t, uint32_t, uint16_t first, uint16_t last,
                                      const uint8_t*) {
  return pattern_check(h, first, last);
}

uint8_t sdnpdata_binOutOpPatternMask(void* h, uint8_t code, uint8_t, uint32_t, uint32_t, uint16_t first,
                                     uint16_t last, const uint8_t* mask) {
  uint8_t rc = pattern_check(h, first, last);
  // A null mask ends here as well, with nothing operated.
  if (rc != DNPDEFS_CROB_ST_SUCCESS || !mask) return rc;
  for (unsigned p = first; p <= last; ++p) {
    unsigned bit = p - first;
    // Bit 0 of the first mask byte stands for point first. With first 4, point 13 is bit 9, found
    // in byte 1 under mask 0x02. Points whose bit is clear are left alone.
    if (!(mask[bit / 8] & (1u << (bit % 8)))) continue;
    if (Entry* e = sdnp_point(B(h), SDNP_DO, static_cast<uint16_t>(p))) operate(e, code);
  }
  return DNPDEFS_CROB_ST_SUCCESS;
}

// Analog inputs.
uint16_t sdnpdata_anlgInQuantity(void* h) { return sdnp_family_count(B(h), SDNP_AI); }
void* sdnpdata_anlgInGetPoint(void* h, uint16_t n) { return sdnp_point(B(h), SDNP_AI, n); }
bool sdnpdata_anlgInIsClass0(void*) { return true; }
uint8_t sdnpdata_anlgInEventClass(void* p) { return ld(E(p)->event_class) & 0x07; }
bool sdnpdata_anlgInAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_anlgInDefVariation(void*) { return 3; }
uint8_t sdnpdata_anlgInEventDefVariation(void*, uint8_t) { return 1; }
SDNPSESN_EVENT_MODE sdnpdata_anlgInEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }

void sdnpdata_anlgInRead(void* p, DNPDATA_ANALOG_VALUE* value, uint8_t* flags) {
  // For an unsupported data_type both outputs stay as the caller set them.
  if (read_analog(E(p), value)) *flags = DNPDEFS_FLAG_ON_LINE;
}

// Compares with the last reported value, not the last one read, so a slow drift adds up. With old
// value 100 and dead band 5, a reading of 103 is no change and leaves 100 in place; 106 is one and
// becomes the new old value. A difference equal to the dead band does not count.
bool sdnp_anlgIn_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* p, DNPDATA_ANALOG_VALUE* value, uint8_t* flags) {
  Entry* e = E(p);
  if (!read_analog(e, value)) return false;
  *flags = DNPDEFS_FLAG_ON_LINE;
  uint8_t* old = old_slot(blk, SDNP_AI, n);
  // event_data holds the dead band in the point's own type: the cases below take the same four
  // bytes as a 16-bit integer, a 32-bit integer or a float.
  const uint32_t o = get4(old), db = get4(e->event_data);
  bool changed = false;
  uint32_t now = 0;
  switch (dtype(e)) {
    case 3: {
      int16_t v = static_cast<int16_t>(value->lval);
      int d = static_cast<int16_t>(static_cast<uint16_t>(v) - static_cast<uint16_t>(o));
      changed = std::abs(d) > static_cast<int16_t>(db);
      now = static_cast<uint16_t>(v);
      break;
    }
    case 4: {
      // Two 32-bit values can lie up to 4294967295 apart, which needs the 64-bit difference.
      int64_t d = static_cast<int64_t>(value->lval) - static_cast<int32_t>(o);
      changed = (d < 0 ? -d : d) > static_cast<int32_t>(db);
      now = static_cast<uint32_t>(value->lval);
      break;
    }
    case 5: {
      float v = static_cast<float>(value->dval), was = as_float(o);
      float d = v >= was ? v - was : was - v;
      changed = !(d <= as_float(db));  // a value that is no number counts as a change
      now = from_float(v);
      break;
    }
  }
  if (changed) put4(old, now);
  return changed;
}

bool sdnpdata_anlgInChanged(SDNPSESN* s, uint16_t n, void* p, DNPDATA_ANALOG_VALUE* value, uint8_t* flags) {
  return sdnp_anlgIn_changed(of(s), n, E(p), value, flags);
}

// Dead bands are not offered as points of their own; they come from the point table only.
uint16_t sdnpdata_anlgInDBandQuantity(void*) { return 0; }
void* sdnpdata_anlgInDBandGetPoint(void*, uint16_t) { return nullptr; }

// Analog outputs.
uint16_t sdnpdata_anlgOutQuantity(void* h) { return sdnp_family_count(B(h), SDNP_AO); }
void* sdnpdata_anlgOutGetPoint(void* h, uint16_t n) { return sdnp_point(B(h), SDNP_AO, n); }
bool sdnpdata_anlgOutIsClass0(void*) { return true; }
uint8_t sdnpdata_anlgOutDefVariation(void*) { return 2; }

void sdnpdata_anlgOutRead(void* p, DNPDATA_ANALOG_VALUE* value, uint8_t* flags) {
  // As for inputs, an unsupported data_type leaves value and flags untouched.
  if (!read_analog(E(p), value)) return;
  *flags = static_cast<uint8_t>(DNPDEFS_FLAG_ON_LINE | (local(E(p)) ? DNPDEFS_FLAG_LOCAL_FORCED : 0));
}

uint8_t sdnpdata_anlgOutSelect(void* p, const DNPDATA_ANALOG_VALUE*) {
  return local(E(p)) ? DNPDEFS_CROB_ST_LOCAL : DNPDEFS_CROB_ST_SUCCESS;
}

uint8_t sdnpdata_anlgOutOperate(void* p, const DNPDATA_ANALOG_VALUE* value) {
  Entry* e = E(p);
  // Tested again here because an operate can come without the select that would have refused it.
  if (local(e)) return DNPDEFS_CROB_ST_LOCAL;
  const float f = requested(value);
  switch (dtype(e)) {
    case 3: write_reg_n(reg(e), static_cast<u_short>(float_to_u32(f))); break;
    case 4: write_reg_ln(reg(e), float_to_u32(f), swp(e)); break;
    case 5: write_reg_f(reg(e), f, swp(e)); break;
    default: return DNPDEFS_CROB_ST_NOT_SUPPORTED;
  }
  return DNPDEFS_CROB_ST_SUCCESS;
}

// Counters; each is also frozen counter n.
uint16_t sdnpdata_binCntrQuantity(void* h) { return sdnp_family_count(B(h), SDNP_PI); }
void* sdnpdata_binCntrGetPoint(void* h, uint16_t n) { return sdnp_point(B(h), SDNP_PI, n); }
bool sdnpdata_binCntrIsClass0(void*) { return true; }
uint8_t sdnpdata_binCntrEventClass(void* p) { return ld(E(p)->event_class) & 0x07; }
bool sdnpdata_binCntrAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_binCntrDefVariation(void*) { return 5; }
uint8_t sdnpdata_binCntrEventDefVariation(void*, uint8_t) { return 1; }
SDNPSESN_EVENT_MODE sdnpdata_binCntrEventMode(void*) { return SDNPSESN_EVENT_MODE_MOST_RECENT; }

void sdnpdata_binCntrRead(void* p, uint32_t* value, uint8_t* flags) {
  if (counter_value(E(p), value)) *flags = DNPDEFS_FLAG_ON_LINE;
}

bool sdnp_binCntr_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* p, uint32_t* value, uint8_t* flags) {
  Entry* e = E(p);
  uint32_t v;
  if (!counter_value(e, &v)) return false;
  uint8_t* old = old_slot(blk, SDNP_PI, n);
  const uint32_t o = get4(old), db = get4(e->event_data);
  // The unsigned difference counts correctly across a rollover: a 16-bit counter going from 65534
  // to 2 gives 4, which passes a dead band of 3. The cast to 16 bits is what makes this work for
  // data_type 3; 32-bit counters wrap by themselves.
  const bool changed = dtype(e) == 3 ? static_cast<uint16_t>(v - o) > static_cast<uint16_t>(db) : v - o > db;
  if (!changed) return false;
  *value = v;
  *flags = DNPDEFS_FLAG_ON_LINE;
  // Stored only on a reported change, so small steps add up until they pass the dead band.
  put4(old, v);
  return true;
}

bool sdnpdata_binCntrChanged(SDNPSESN* s, uint16_t n, void* p, uint32_t* value, uint8_t* flags) {
  return sdnp_binCntr_changed(of(s), n, E(p), value, flags);
}

bool sdnp_binCntr_freeze(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* p, bool clearAfterFreeze) {
  Entry* e = E(p);
  const uint8_t t = dtype(e);
  if (t != 3 && t != 4) return false;
  uint8_t* old = old_slot(blk, SDNP_PI, n);
  const uint32_t o = get4(old);
  // The session's old value is frozen, which is the one taken at start or last reported, not a new
  // reading of the register.
  put4(e->frozen_value, t == 3 ? static_cast<uint16_t>(o) : o);
  if (clearAfterFreeze) {
    if (sdnp_hooks.clear_pi) sdnp_hooks.clear_pi(reg(e));
    // The old value goes to 0 with the register. Left at 500, the next scan of a 16-bit counter
    // would take 0 - 500 as a rollover of 65036 and report a change.
    put4(old, 0);
    // A 16-bit counter owns one register: the one after it is not touched.
    if (t == 3) write_reg_n(reg(e), 0);
    else write_reg_ln(reg(e), 0, swp(e));
  }
  DNPDTIME now{};
  dnptarg_getDateTime(&now);
  SdnpDbCfgFrzPt& f = sdnp_frz_time[e - SDNP_DB_ADDR];
  // Whole seconds are kept and the milliseconds dropped: 34567 is stored as 34 and given back by
  // sdnpdata_frznCntrRead as 34000. The year is an offset from 2000 in one byte.
  f = {static_cast<uint8_t>(now.mSecsAndSecs / 1000), now.minutes, now.hour, now.dayOfWeek, now.dayOfMonth,
       now.month, static_cast<uint8_t>(now.year - 2000)};
  // Asks for a frozen counter event; sdnpdata_frznCntrChanged takes the mark back. It is set after
  // the value, so the value is in place when the event is made.
  st(e->frz_val_changed, 1);
  return true;
}

bool sdnpdata_binCntrFreeze(SDNPSESN* s, uint16_t n, void* p, bool clearAfterFreeze) {
  return sdnp_binCntr_freeze(of(s), n, E(p), clearAfterFreeze);
}

uint16_t sdnpdata_frznCntrQuantity(void* h) { return sdnp_family_count(B(h), SDNP_PI); }
void* sdnpdata_frznCntrGetPoint(void* h, uint16_t n) { return sdnp_point(B(h), SDNP_PI, n); }
bool sdnpdata_frznCntrIsClass0(void*) { return true; }
uint8_t sdnpdata_frznCntrEventClass(void* p) { return ld(E(p)->event_class) & 0x07; }
bool sdnpdata_frznCntrAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_frznCntrDefVariation(void*) { return 9; }
uint8_t sdnpdata_frznCntrEventDefVariation(void*, uint8_t) { return 1; }
SDNPSESN_EVENT_MODE sdnpdata_frznCntrEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }

void sdnpdata_frznCntrRead(void* p, uint32_t* value, uint8_t* flags, DNPDTIME* timeOfFreeze) {
  Entry* e = E(p);
  const uint8_t t = dtype(e);
  if (t != 3 && t != 4) return;
  const uint32_t v = get4(e->frozen_value);
  *value = t == 3 ? static_cast<uint16_t>(v) : v;
  *flags = DNPDEFS_FLAG_ON_LINE;
  // The time is optional; value and flags are complete by now.
  if (!timeOfFreeze) return;
  const SdnpDbCfgFrzPt& f = sdnp_frz_time[e - SDNP_DB_ADDR];
  std::memset(timeOfFreeze, 0, sizeof *timeOfFreeze);
  timeOfFreeze->mSecsAndSecs = static_cast<uint16_t>(f.secs * 1000);
  timeOfFreeze->minutes = f.minutes;
  timeOfFreeze->hour = f.hour;
  timeOfFreeze->dayOfWeek = f.week;
  timeOfFreeze->dayOfMonth = f.day;
  timeOfFreeze->month = f.month;
  timeOfFreeze->year = static_cast<uint16_t>(f.year + 2000);
  timeOfFreeze->qualifier = DNPDTIME_ABSOLUTE;
}

bool sdnpdata_frznCntrChanged(void* p, uint32_t* value, uint8_t* flags) {
  Entry* e = E(p);
  const uint8_t t = dtype(e);
  if (!ld(e->frz_val_changed) || (t != 3 && t != 4)) return false;
  const uint32_t v = get4(e->frozen_value);
  *value = t == 3 ? static_cast<uint16_t>(v) : v;
  *flags = DNPDEFS_FLAG_ON_LINE;
  // One freeze gives one event. The mark sits in the table entry, so it is cleared for every
  // session that uses the entry.
  st(e->frz_val_changed, 0);
  return true;
}

// Octet strings: data_type is the maximum length, two characters per register.
uint16_t sdnpdata_strQuantity(void* h) { return sdnp_family_count(B(h), SDNP_STR); }
void* sdnpdata_strGetPoint(void* h, uint16_t n) { return sdnp_point(B(h), SDNP_STR, n); }
bool sdnpdata_strIsClass0(void*) { return true; }
uint8_t sdnpdata_strEventClass(void* p) { return ld(E(p)->event_class) & 0x07; }
bool sdnpdata_strAssignClass(void*, uint8_t) { return false; }
SDNPSESN_EVENT_MODE sdnpdata_strEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }

void sdnpdata_strRead(void* p, uint8_t maxLength, uint8_t* buf, uint8_t* length) {
  *length = str_get(E(p), maxLength, buf);
}

bool sdnpdata_strWrite(void* p, const uint8_t* buf, uint8_t length) {
  Entry* e = E(p);
  const unsigned L = dtype(e);
  unsigned m = length < L ? length : L;
  // A zero register reads back as an empty string, whatever the registers behind it still hold.
  if (m == 0) {
    write_reg_n(reg(e), 0);
    return true;
  }
  uint8_t s[257] = {};
  std::memcpy(s, buf, m);
  // A text shorter than the point gets a NUL after it, so that str_get does not run on into the
  // rest of an older, longer text. A text that already ends in NUL or fills the point needs none.
  if (s[m - 1] != 0 && m < L) s[m++] = 0;
  const bool first_high = ld(e->swap_type) == 1;
  for (unsigned i = 0; i < m; i += 2) {
    // Writing ABC to a point of length 8 makes four bytes with the NUL: with swap_type 0 the
    // registers become 0x4241 and 0x0043, with 1 they become 0x4142 and 0x4300. An odd count is
    // filled up with 0.
    const uint8_t a = s[i], b = i + 1 < m ? s[i + 1] : 0;
    const u_short v = first_high ? static_cast<u_short>(a << 8 | b) : static_cast<u_short>(b << 8 | a);
    write_reg_n(static_cast<u_short>(reg(e) + i / 2), v);
  }
  return true;
}

bool sdnp_str_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* p, uint8_t* buf, uint8_t* length) {
  *length = str_get(E(p), 255, buf);
  // The slot has room for four bytes only, so a CRC stands in for the text. While no crc16 hook is
  // registered the value is 0, which gives at most one report and then none.
  const uint16_t crc = sdnp_hooks.crc16 ? sdnp_hooks.crc16(buf, *length) : 0;
  uint8_t* old = old_slot(blk, SDNP_STR, n);
  if (static_cast<uint16_t>(get4(old)) == crc) return false;
  put4(old, crc);
  return true;
}

bool sdnpdata_strChanged(SDNPSESN* s, uint16_t n, void* p, uint8_t, uint8_t* buf, uint8_t* length) {
  // The length limit from the stack is not passed on: up to 255 characters are read, so buf must
  // have room for that many.
  return sdnp_str_changed(of(s), n, E(p), buf, length);
}
