/*
 * Answers the stack's sdnpdata_ calls from plain structs in memory, one Db per session, so that a
 * test can set values and then look at what the stack did. The database handle is the Db itself,
 * and point handles are addresses of elements in its vectors. The Changed functions compare a
 * value with the last one reported, and control calls append to the Db's controls log. The file
 * calls work on one Files object shared by all sessions, which holds at most one open file at a
 * time.
 */
#include "sim_db.h"

#include "dnp3/dnptarg.h"
#include "dnp3/stack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {
Db g_dbs[DNP_MAX_SESSIONS];

// The handle must point to a Db; the cast checks nothing.
Db& D(void* h) { return *static_cast<Db*>(h); }
// Gives the address of element n, or null when n is past the end. The address lies inside the
// vector, so changing the vector's size may leave earlier point handles dangling.
template <class V>
void* at(V& v, uint16_t n) {
  return n < v.size() ? &v[n] : nullptr;
}
}  // namespace

Files g_files;

// session is used as an array index without a check and must be from 0 to DNP_MAX_SESSIONS - 1.
Db& db(int session) { return g_dbs[session]; }
Files& files() { return g_files; }
// Replaces the contents but keeps the Db objects in place, so database handles stay good while
// point handles taken earlier do not.
void reset_dbs() {
  for (auto& d : g_dbs) d = Db{};
  g_files = Files{};
}

// The pointer leads into the files vector, so adding or deleting a file may make it stale; look it
// up again afterwards.
std::string* Files::content(const std::string& n) {
  for (auto& f : files)
    if (f.first == n) return &f.second;
  return nullptr;
}

// Gives each index its own recognisable values. Point 4 gets a binary input of 0, a binary output
// of false, analog input 400, analog output 40 and counter 1004.
void fill(Db& d, uint16_t n) {
  d.bi.assign(n, {});
  d.bo.assign(n, {});
  d.ai.assign(n, {});
  d.ao.assign(n, {});
  d.ci.assign(n, {});
  for (uint16_t i = 0; i < n; ++i) {
    // value and old start equal, here and below, so no point reports a change until a test alters
    // its value.
    d.bi[i].value = d.bi[i].old = i % 2;
    d.bo[i].value = i % 3 == 0;
    d.ai[i].value = d.ai[i].old = 100.0 * i;
    d.ao[i].value = 10.0 * i;
    d.ci[i].value = d.ci[i].old = 1000u + i;
  }
  // Each row holds variation, type, length, writable, text and number. sdnpdata_deviceAttrNext
  // walks the rows in this order, and each text length must match its string: "location001" has 11
  // characters.
  d.attrs = {
      {216, DNPDATA_ATTRIBUTE_TYPE_UINT, 1, false, "", 10},
      {219, DNPDATA_ATTRIBUTE_TYPE_INT, 1, false, "", -1},
      {240, DNPDATA_ATTRIBUTE_TYPE_UINT, 4, true, "", 2048},
      {242, DNPDATA_ATTRIBUTE_TYPE_VSTR, 8, false, "software", 0},
      {245, DNPDATA_ATTRIBUTE_TYPE_VSTR, 11, true, "location001", 0},
      {250, DNPDATA_ATTRIBUTE_TYPE_VSTR, 8, false, "Veltrana", 0},
  };
  d.str.assign(1, {});
  d.str[0].value = d.str[0].old = "abc";
}

}  // namespace sim

using sim::D;
using sim::at;

// The session's user handle doubles as the database handle. Functions given h and functions that
// ask sdnpsesn_getUserHandle therefore reach the same Db.
void* sdnpdata_init(SDNPSESN*, void* userHandle) {
  D(userHandle).inited = true;
  return userHandle;
}
// Sets a mark and frees nothing, so a test can still read the Db after the session is closed.
void sdnpdata_close(void* h) { D(h).closed = true; }
// Adds the local bit and leaves the other bits as the caller set them.
void sdnpdata_getIIN(SDNPSESN* s, uint16_t* iin) {
  if (D(sdnpsesn_getUserHandle(s)).localMode) *iin |= DNPDEFS_IIN_LOCAL;
}
void sdnpdata_coldRestart(SDNPSESN* s) { D(sdnpsesn_getUserHandle(s)).coldRestarts++; }
void sdnpdata_warmRestart(SDNPSESN* s) { D(sdnpsesn_getUserHandle(s)).warmRestarts++; }
bool sdnpdata_setTime(void*, const DNPDTIME* time) { return dnptarg_setDateTime(time); }
void sdnpdata_unsolEventMask(void* h, uint8_t mask) { D(h).unsolMask = mask; }
void sdnpdata_funcCode(void* h, uint8_t fc) { D(h).funcCodes.push_back(fc); }

uint16_t sdnpdata_binInQuantity(void* h) { return uint16_t(D(h).bi.size()); }
void* sdnpdata_binInGetPoint(void* h, uint16_t n) { return at(D(h).bi, n); }
bool sdnpdata_binInIsClass0(void*) { return true; }
uint8_t sdnpdata_binInEventClass(void* p) { return static_cast<sim::BinIn*>(p)->cls; }
bool sdnpdata_binInAssignClass(void* p, uint8_t c) {
  auto* b = static_cast<sim::BinIn*>(p);
  // A refused assignment leaves the class as it was.
  if (!b->assignable) return false;
  b->cls = c;
  return true;
}
uint8_t sdnpdata_binInDefVariation(void*) { return 1; }
uint8_t sdnpdata_binInEventDefVariation(void*, uint8_t) { return 3; }
SDNPSESN_EVENT_MODE sdnpdata_binInEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }
void sdnpdata_binInRead(void* p, uint8_t* flags) {
  *flags = uint8_t(DNPDEFS_FLAG_ON_LINE | (static_cast<sim::BinIn*>(p)->value ? DNPDEFS_FLAG_BINARY_ON : 0));
}
// Fills flags even when it returns false. A change is judged against the last value reported, so a
// point that goes on and back off between two calls is not reported.
bool sdnpdata_binInChanged(SDNPSESN*, uint16_t, void* p, uint8_t* flags) {
  auto* b = static_cast<sim::BinIn*>(p);
  sdnpdata_binInRead(p, flags);
  if (b->value == b->old) return false;
  // Remembering the reported value is what keeps one change from being reported twice.
  b->old = b->value;
  return true;
}

uint16_t sdnpdata_binOutQuantity(void* h) { return uint16_t(D(h).bo.size()); }
void* sdnpdata_binOutGetPoint(void* h, uint16_t n) { return at(D(h).bo, n); }
bool sdnpdata_binOutIsClass0(void*) { return true; }
uint8_t sdnpdata_binOutDefVariation(void*) { return 2; }
void sdnpdata_binOutRead(void* p, uint8_t* flags) {
  auto* b = static_cast<sim::BinOut*>(p);
  *flags = uint8_t(DNPDEFS_FLAG_ON_LINE | (b->value ? DNPDEFS_FLAG_BINARY_ON : 0) |
                   (b->local ? DNPDEFS_FLAG_LOCAL_FORCED : 0));
}
namespace {
sim::Db* g_selDb = nullptr;
// Finds the session whose vector holds the address p. The select and operate calls receive just
// the point, yet need its Db for the log and its index. p must point into a live bo vector.
sim::Db& owner_of(const sim::BinOut* p) {
  for (int i = 0; i < DNP_MAX_SESSIONS; ++i) {
    auto& v = sim::db(i).bo;
    if (!v.empty() && p >= v.data() && p < v.data() + v.size()) return sim::db(i);
  }
  return *g_selDb;
}
// The same search over the analog outputs.
sim::Db& owner_of(const sim::AnlgOut* p) {
  for (int i = 0; i < DNP_MAX_SESSIONS; ++i) {
    auto& v = sim::db(i).ao;
    if (!v.empty() && p >= v.data() && p < v.data() + v.size()) return sim::db(i);
  }
  return *g_selDb;
}
}  // namespace
uint8_t sdnpdata_binOutSelect(void* p, uint8_t code, uint8_t, uint32_t, uint32_t) {
  auto* b = static_cast<sim::BinOut*>(p);
  sim::Db& d = owner_of(b);
  // Logged before the local test below, so a refused select leaves an entry too. The index comes
  // from pointer subtraction: the address of bo[2] gives 2.
  d.controls.push_back({'S', uint16_t(b - d.bo.data()), code, 0});
  return b->local ? DNPDEFS_CROB_ST_LOCAL : DNPDEFS_CROB_ST_SUCCESS;
}
// Carries out a control at once. A local point or an unsupported code returns before anything is
// changed or logged.
uint8_t sdnpdata_binOutOperate(void* p, uint8_t code, uint8_t, uint32_t, uint32_t) {
  auto* b = static_cast<sim::BinOut*>(p);
  if (b->local) return DNPDEFS_CROB_ST_LOCAL;
  // The top two bits choose trip or close and the low four the operation; a trip or close code
  // wins over the operation. 0x41 sets true and 0x81 sets false although both have operation 1,
  // while 0x03 sets true and 0x04 false through the operation alone. Both top bits together are
  // refused.
  uint8_t tc = code & 0xC0, op = code & 0x0F;
  bool v;
  if (tc == 0x40) v = true;
  else if (tc == 0x80) v = false;
  else if (tc) return DNPDEFS_CROB_ST_NOT_SUPPORTED;
  else if (op == 1 || op == 3) v = true;
  else if (op == 2 || op == 4) v = false;
  else return DNPDEFS_CROB_ST_NOT_SUPPORTED;
  // The value stays as set: count, on time and off time are ignored, so a pulse does not fall
  // back.
  b->value = v;
  sim::Db& d = owner_of(b);
  d.controls.push_back({'O', uint16_t(b - d.bo.data()), code, 0});
  return DNPDEFS_CROB_ST_SUCCESS;
}
uint8_t sdnpdata_binOutSelPatternMask(void* h, uint8_t, uint8_t, uint32_t, uint32_t, uint16_t first,
                                      uint16_t last, const uint8_t*) {
  // Once first is known not to exceed last, checking last alone covers the whole range.
  if (first > last) return DNPDEFS_CROB_ST_FORMAT_ERROR;
  return last < D(h).bo.size() ? DNPDEFS_CROB_ST_SUCCESS : DNPDEFS_CROB_ST_NOT_SUPPORTED;
}
uint8_t sdnpdata_binOutOpPatternMask(void* h, uint8_t code, uint8_t count, uint32_t on, uint32_t off,
                                     uint16_t first, uint16_t last, const uint8_t* mask) {
  // Reuses the select checks; success is status 0, so a nonzero status ends the request before any
  // point is operated.
  if (uint8_t st = sdnpdata_binOutSelPatternMask(h, code, count, on, off, first, last, mask)) return st;
  // The check above put last below the size of bo. With at most 65535 points, as fill makes, p can
  // step past last without wrapping.
  for (uint16_t p = first; p <= last; ++p) {
    // Mask bits count from first, lowest bit of each byte first: with first 10, point 19 is bit 9,
    // which is bit 1 of mask[1]. Points whose bit is clear are left alone.
    unsigned bit = p - first;
    if (mask[bit / 8] & (1u << (bit % 8))) {
      sdnpdata_binOutOperate(&D(h).bo[p], code, count, on, off);
      D(h).controls.back().kind = 'P';
    }
  }
  return DNPDEFS_CROB_ST_SUCCESS;
}

namespace {
// NaN is caught first because clamp would let it through and converting it to an integer is
// undefined. 3e9 becomes 2147483647, and -2.7 becomes -2 because the fraction is cut.
int32_t clamp_i32(double d) { return std::isnan(d) ? 0 : int32_t(std::clamp(d, -2147483648.0, 2147483647.0)); }
// The type says which field counts: the double for a float point, the clamped integer otherwise.
// The other field is set to 0.
void to_value(const sim::AnlgIn& a, DNPDATA_ANALOG_VALUE* v) {
  if (a.isFloat) *v = {DNPDATA_VALUE_SFLOAT, 0, a.value};
  else *v = {DNPDATA_VALUE_LONG, clamp_i32(a.value), 0};
}
}  // namespace
uint16_t sdnpdata_anlgInQuantity(void* h) { return uint16_t(D(h).ai.size()); }
void* sdnpdata_anlgInGetPoint(void* h, uint16_t n) { return at(D(h).ai, n); }
bool sdnpdata_anlgInIsClass0(void*) { return true; }
uint8_t sdnpdata_anlgInEventClass(void* p) { return static_cast<sim::AnlgIn*>(p)->cls; }
// Refuses the request, so the class stays as the test set it. Counters and strings do the same;
// binary inputs and files accept one.
bool sdnpdata_anlgInAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_anlgInDefVariation(void*) { return 3; }
uint8_t sdnpdata_anlgInEventDefVariation(void*, uint8_t) { return 1; }
SDNPSESN_EVENT_MODE sdnpdata_anlgInEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }
void sdnpdata_anlgInRead(void* p, DNPDATA_ANALOG_VALUE* v, uint8_t* flags) {
  to_value(*static_cast<sim::AnlgIn*>(p), v);
  *flags = DNPDEFS_FLAG_ON_LINE;
}
bool sdnpdata_anlgInChanged(SDNPSESN*, uint16_t, void* p, DNPDATA_ANALOG_VALUE* v, uint8_t* flags) {
  auto* a = static_cast<sim::AnlgIn*>(p);
  sdnpdata_anlgInRead(p, v, flags);
  // Compares with the last reported value, so slow drift adds up: with deadband 5 and old 100, 103
  // and 105 are not reported but 106 is. Written as a negated > so that a NaN counts as no change.
  if (!(std::fabs(a->value - a->old) > a->deadband)) return false;
  a->old = a->value;
  return true;
}
// No deadband points exist, so the lookup below returns null for any index.
uint16_t sdnpdata_anlgInDBandQuantity(void*) { return 0; }
void* sdnpdata_anlgInDBandGetPoint(void*, uint16_t) { return nullptr; }

uint16_t sdnpdata_anlgOutQuantity(void* h) { return uint16_t(D(h).ao.size()); }
void* sdnpdata_anlgOutGetPoint(void* h, uint16_t n) { return at(D(h).ao, n); }
bool sdnpdata_anlgOutIsClass0(void*) { return true; }
uint8_t sdnpdata_anlgOutDefVariation(void*) { return 2; }
void sdnpdata_anlgOutRead(void* p, DNPDATA_ANALOG_VALUE* v, uint8_t* flags) {
  auto* a = static_cast<sim::AnlgOut*>(p);
  *v = {DNPDATA_VALUE_LONG, clamp_i32(a->value), 0};
  *flags = uint8_t(DNPDEFS_FLAG_ON_LINE | (a->local ? DNPDEFS_FLAG_LOCAL_FORCED : 0));
}
// Ignores the requested value and logs nothing, unlike the binary output select.
uint8_t sdnpdata_anlgOutSelect(void* p, const DNPDATA_ANALOG_VALUE*) {
  return static_cast<sim::AnlgOut*>(p)->local ? DNPDEFS_CROB_ST_LOCAL : DNPDEFS_CROB_ST_SUCCESS;
}
uint8_t sdnpdata_anlgOutOperate(void* p, const DNPDATA_ANALOG_VALUE* v) {
  auto* a = static_cast<sim::AnlgOut*>(p);
  if (a->local) return DNPDEFS_CROB_ST_LOCAL;
  // The type decides which field holds the request; either one ends up as a double.
  double d = v->type == DNPDATA_VALUE_SFLOAT || v->type == DNPDATA_VALUE_DOUBLE ? v->dval : v->lval;
  // Stored without a limit. The clamp comes in sdnpdata_anlgOutRead, so an operate to 3e9 reads
  // back as 2147483647, while the log keeps 3e9.
  a->value = d;
  sim::Db& o = owner_of(a);
  o.controls.push_back({'A', uint16_t(a - o.ao.data()), 0, d});
  return DNPDEFS_CROB_ST_SUCCESS;
}

uint16_t sdnpdata_binCntrQuantity(void* h) { return uint16_t(D(h).ci.size()); }
void* sdnpdata_binCntrGetPoint(void* h, uint16_t n) { return at(D(h).ci, n); }
bool sdnpdata_binCntrIsClass0(void*) { return true; }
uint8_t sdnpdata_binCntrEventClass(void* p) { return static_cast<sim::Cntr*>(p)->cls; }
bool sdnpdata_binCntrAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_binCntrDefVariation(void*) { return 5; }
uint8_t sdnpdata_binCntrEventDefVariation(void*, uint8_t) { return 1; }
SDNPSESN_EVENT_MODE sdnpdata_binCntrEventMode(void*) { return SDNPSESN_EVENT_MODE_MOST_RECENT; }
void sdnpdata_binCntrRead(void* p, uint32_t* v, uint8_t* flags) {
  *v = static_cast<sim::Cntr*>(p)->value;
  *flags = DNPDEFS_FLAG_ON_LINE;
}
// Leaves v and flags untouched when nothing changed, so the caller may use them after a true
// return alone.
bool sdnpdata_binCntrChanged(SDNPSESN*, uint16_t, void* p, uint32_t* v, uint8_t* flags) {
  auto* c = static_cast<sim::Cntr*>(p);
  if (c->value == c->old) return false;
  c->old = c->value;
  sdnpdata_binCntrRead(p, v, flags);
  return true;
}
bool sdnpdata_binCntrFreeze(SDNPSESN* s, uint16_t n, void* p, bool clear) {
  auto* c = static_cast<sim::Cntr*>(p);
  c->frozen = c->value;
  // Set even if the frozen value is the same as last time, so a freeze is reported although the
  // number did not move.
  c->frozenChanged = true;
  dnpdtime_getDateTime(&c->frozenAt);
  // old is cleared together with value, so the reset to 0 is not itself reported as a change.
  if (clear) c->value = c->old = 0;
  // The log entry carries the clear flag in its code field and the frozen count as its value.
  D(sdnpsesn_getUserHandle(s)).controls.push_back({'F', n, uint8_t(clear), double(c->frozen)});
  return true;
}

uint16_t sdnpdata_frznCntrQuantity(void* h) { return uint16_t(D(h).ci.size()); }
// Frozen counters are the same Cntr objects as the running ones, so both lists have the same
// length, the same point handles and the same event class.
void* sdnpdata_frznCntrGetPoint(void* h, uint16_t n) { return at(D(h).ci, n); }
bool sdnpdata_frznCntrIsClass0(void*) { return true; }
uint8_t sdnpdata_frznCntrEventClass(void* p) { return static_cast<sim::Cntr*>(p)->cls; }
bool sdnpdata_frznCntrAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_frznCntrDefVariation(void*) { return 9; }
uint8_t sdnpdata_frznCntrEventDefVariation(void*, uint8_t) { return 1; }
SDNPSESN_EVENT_MODE sdnpdata_frznCntrEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }
void sdnpdata_frznCntrRead(void* p, uint32_t* v, uint8_t* flags, DNPDTIME* t) {
  auto* c = static_cast<sim::Cntr*>(p);
  *v = c->frozen;
  *flags = DNPDEFS_FLAG_ON_LINE;
  *t = c->frozenAt;
}
// Reports once per flag, not once per freeze: two freezes before the next call give one report
// with the later value.
bool sdnpdata_frznCntrChanged(void* p, uint32_t* v, uint8_t* flags) {
  auto* c = static_cast<sim::Cntr*>(p);
  if (!c->frozenChanged) return false;
  c->frozenChanged = false;
  *v = c->frozen;
  *flags = DNPDEFS_FLAG_ON_LINE;
  return true;
}

uint16_t sdnpdata_strQuantity(void* h) { return uint16_t(D(h).str.size()); }
void* sdnpdata_strGetPoint(void* h, uint16_t n) { return at(D(h).str, n); }
bool sdnpdata_strIsClass0(void*) { return true; }
uint8_t sdnpdata_strEventClass(void* p) { return static_cast<sim::Str*>(p)->cls; }
bool sdnpdata_strAssignClass(void*, uint8_t) { return false; }
SDNPSESN_EVENT_MODE sdnpdata_strEventMode(void*) { return SDNPSESN_EVENT_MODE_SOE; }
// Copies at most maxLength bytes and adds no terminator; a longer string is cut. maxLength is 8
// bits wide, so the length fits its type.
void sdnpdata_strRead(void* p, uint8_t maxLength, uint8_t* buf, uint8_t* length) {
  auto* s = static_cast<sim::Str*>(p);
  size_t n = std::min<size_t>(maxLength, s->value.size());
  std::memcpy(buf, s->value.data(), n);
  *length = uint8_t(n);
}
// Leaves old alone, so a write that alters the string is picked up by sdnpdata_strChanged like any
// other change.
bool sdnpdata_strWrite(void* p, const uint8_t* buf, uint8_t length) {
  static_cast<sim::Str*>(p)->value.assign(reinterpret_cast<const char*>(buf), length);
  return true;
}
bool sdnpdata_strChanged(SDNPSESN*, uint16_t, void* p, uint8_t maxLength, uint8_t* buf, uint8_t* length) {
  auto* s = static_cast<sim::Str*>(p);
  sdnpdata_strRead(p, maxLength, buf, length);
  // Compares the full strings, so a difference beyond maxLength still counts although buf holds
  // just the cut text.
  if (s->value == s->old) return false;
  s->old = s->value;
  return true;
}

uint16_t sdnpdata_deviceAttrQuantity(void*) { return 1; }
// There is one attribute point, and its handle is the Db itself. That is why D(p) works in the two
// functions below.
void* sdnpdata_deviceAttrGetPoint(void* h, uint16_t n) { return n == 0 ? h : nullptr; }
bool sdnpdata_deviceAttrIsClass0(void*) { return true; }
// Variation 0 starts the walk at the first attribute; any other value gives the one after it. From
// 216 it goes to 219, and from 250 it runs out and returns false with next set to 0.
bool sdnpdata_deviceAttrNext(void* p, uint8_t variation, uint8_t* next, uint8_t* property) {
  auto& a = D(p).attrs;
  size_t i = 0;
  if (variation) {
    while (i < a.size() && a[i].var != variation) ++i;
    // Steps past the match. An unknown variation leaves i beyond the end as well, so the walk
    // stops.
    ++i;
  }
  *next = i < a.size() ? a[i].var : 0;
  *property = i < a.size() && a[i].writable ? DNPDATA_ATTRIBUTE_WRITABLE : 0;
  return *next != 0;
}
// Returns the address of a row in attrs, which the read and write functions below take as their
// attr handle.
void* sdnpdata_deviceAttrGetVar(void* p, uint8_t variation) {
  for (auto& a : D(p).attrs)
    if (a.var == variation) return &a;
  return nullptr;
}
bool sdnpdata_deviceAttrRead(void* attr, DNPDATA_ATTRIBUTE_VALUE* v) {
  auto* a = static_cast<sim::Attr*>(attr);
  // The range covers both signed and unsigned 32-bit numbers, and going through int64_t keeps each
  // conversion defined: -1 is given as 4294967295 in the unsigned field and as -1 in the signed
  // one. NaN reads as 0.
  double n = std::isnan(a->number) ? 0 : std::clamp(a->number, -2147483648.0, 4294967295.0);
  *v = {a->type, a->length, reinterpret_cast<const uint8_t*>(a->text.data()),
        uint32_t(int64_t(n)), int32_t(uint32_t(int64_t(n))), a->number};
  return true;
}
bool sdnpdata_deviceAttrWrite(void* attr, const DNPDATA_ATTRIBUTE_VALUE* v) {
  // Takes over the type and length that come with the value, while the variation and writable flag
  // stay. pData must hold at least the stored length for the text types.
  auto* a = static_cast<sim::Attr*>(attr);
  a->type = v->type;
  // Limited before the text is copied, since the assign below uses this length: a 100-byte string
  // is stored as its first 64 bytes.
  a->length = v->length > 64 ? 64 : v->length;
  if (v->type == DNPDATA_ATTRIBUTE_TYPE_UINT) a->number = v->uintValue;
  else if (v->type == DNPDATA_ATTRIBUTE_TYPE_INT) a->number = v->intValue;
  else if (v->type == DNPDATA_ATTRIBUTE_TYPE_FLT) a->number = v->fltValue;
  else a->text.assign(reinterpret_cast<const char*>(v->pData), a->length);
  return true;
}

namespace {
// Names of the files under "dnp/", with that prefix removed: "dnp/a.txt" is listed as "a.txt".
// There are no real subdirectories, so "dnp/x/y" appears as "x/y".
std::vector<std::string> listing() {
  std::vector<std::string> v;
  for (auto& f : sim::files().files)
    if (f.first.rfind("dnp/", 0) == 0) v.push_back(f.first.substr(4));
  return v;
}
}  // namespace

uint8_t sdnpdata_fileEventClass(void*) { return sim::files().eventClass; }
bool sdnpdata_fileAssignClass(void*, uint8_t c) {
  sim::files().eventClass = c;
  return true;
}
uint8_t sdnpdata_getFileInfo(SDNPSESN*, const char* name, uint8_t* type, uint32_t* size, DNPDTIME* created,
                             uint16_t* permissions) {
  auto& fs = sim::files();
  // Files keep no creation time, so the current time is given on each call.
  dnpdtime_getDateTime(created);
  *permissions = 0777;
  // For the directory, size is the number of entries; sdnpdata_openFile gives a total in bytes
  // instead.
  if (std::string(name) == "dnp") {
    *type = DNPDEFS_FILE_TYPE_DIRECTORY;
    *size = uint32_t(listing().size());
    return 0;
  }
  std::string* c = fs.content(name);
  if (!c) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  *type = DNPDEFS_FILE_TYPE_SIMPLE;
  *size = uint32_t(c->size());
  return 0;
}
// Returns one directory entry per call. The position is kept in listPos, which opening the
// directory sets back to 0, so the directory must be opened first.
uint8_t sdnpdata_readFileInfo(SDNPSESN* s, uint32_t handle, uint16_t maxNameSize, char* name, bool* last,
                              uint8_t* type, uint32_t* size, DNPDTIME* created, uint16_t* permissions) {
  auto& fs = sim::files();
  if (handle != sim::SIM_FILE_HANDLE) return DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  if (!fs.open || !fs.dir) return DNPDEFS_FILE_CMD_STAT_NOT_OPEN;
  auto v = listing();
  if (fs.listPos >= v.size()) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  // The position moves on before the length check, so an entry whose name is too long is passed
  // over by the next call.
  const std::string& n = v[fs.listPos++];
  if (n.size() > maxNameSize) return DNPDEFS_FILE_CMD_STAT_UNDEFINED;
  // Copies the terminator too, so name needs room for maxNameSize + 1 bytes.
  std::memcpy(name, n.c_str(), n.size() + 1);
  *last = fs.listPos >= v.size();
  // The listing dropped the prefix, and the file table is searched by full name, so it is put back
  // here.
  return sdnpdata_getFileInfo(s, ("dnp/" + n).c_str(), type, size, created, permissions);
}
// Returns true whether or not the user and password match; the result is in key, which is 0 on a
// mismatch.
bool sdnpdata_getAuthentication(void*, const char* user, const char* password, uint32_t* key) {
  auto& fs = sim::files();
  *key = fs.user == user && fs.password == password ? fs.key : 0;
  return true;
}
uint8_t sdnpdata_deleteFile(void*, const char* name, uint32_t key) {
  auto& fs = sim::files();
  // Checked before the name, so a wrong key is denied whether or not the file exists.
  if (key != fs.key) return DNPDEFS_FILE_CMD_STAT_DENIED;
  for (auto it = fs.files.begin(); it != fs.files.end(); ++it)
    if (it->first == name) {
      // Erasing invalidates the iterator, so the function must leave the loop here.
      fs.files.erase(it);
      return 0;
    }
  return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
}
uint8_t sdnpdata_openFile(SDNPSESN*, const char* name, uint32_t key, uint8_t mode, uint16_t* maxBlockSize,
                          uint16_t* permissions, DNPDTIME* created, uint32_t* fileHandle, uint32_t* size,
                          uint8_t* type) {
  auto& fs = sim::files();
  // There is one open slot for all sessions, so a second open fails until sdnpdata_closeFile is
  // called.
  if (fs.open) return DNPDEFS_FILE_CMD_STAT_TOO_MANY;
  if (key != fs.key) return DNPDEFS_FILE_CMD_STAT_DENIED;
  std::string n = name;
  dnpdtime_getDateTime(created);
  *permissions = 0777;
  fs.dir = n == "dnp";
  if (fs.dir) {
    if (mode != DNPDEFS_FILE_MODE_READ) return DNPDEFS_FILE_CMD_STAT_INV_MODE;
    uint32_t total = 0;
    // Each entry counts 20 bytes plus its name: names of 5 and 8 characters give 25 + 28 = 53.
    for (auto& e : listing()) total += uint32_t(20 + e.size());
    *size = total;
    *type = DNPDEFS_FILE_TYPE_DIRECTORY;
    fs.listPos = 0;
  } else {
    std::string* c = fs.content(n);
    // Reading needs an existing file. Both refusals come before the creation below, so a refused
    // open adds no file.
    if (mode == DNPDEFS_FILE_MODE_READ && !c) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
    if (mode < DNPDEFS_FILE_MODE_READ || mode > DNPDEFS_FILE_MODE_APPEND) return DNPDEFS_FILE_CMD_STAT_INV_MODE;
    if (!c) {
      fs.files.push_back({n, ""});
      // content returned null for the new name, so c must be pointed at the string just added.
      c = &fs.files.back().second;
    }
    if (mode == DNPDEFS_FILE_MODE_WRITE) c->clear();
    *size = uint32_t(c->size());
    *type = DNPDEFS_FILE_TYPE_SIMPLE;
    fs.pos = mode == DNPDEFS_FILE_MODE_APPEND ? c->size() : 0;
  }
  // Set after the last check, so a refused open leaves the slot free.
  fs.open = true;
  fs.mode = mode;
  fs.name = n;
  // The caller's block size is accepted as it is and limits both reads and writes on this open.
  fs.block = *maxBlockSize;
  *fileHandle = sim::SIM_FILE_HANDLE;
  return 0;
}
uint8_t sdnpdata_closeFile(SDNPSESN*, uint32_t handle) {
  auto& fs = sim::files();
  // The handle matters just while a file is open; closing with nothing open succeeds.
  if (fs.open && handle != sim::SIM_FILE_HANDLE) return DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  fs.open = false;
  return 0;
}
uint8_t sdnpdata_readFile(SDNPSESN*, uint32_t handle, bool* last, uint16_t* bytesRead, uint8_t* buf) {
  auto& fs = sim::files();
  if (handle != sim::SIM_FILE_HANDLE) return DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  if (!fs.open) return DNPDEFS_FILE_CMD_STAT_NOT_OPEN;
  std::string* c = fs.content(fs.name);
  // A 250-byte file read in blocks of 100 gives 100, 100 and 50 bytes, with last set on the third.
  // At exactly 200 bytes last comes with the second block, and an empty file gives 0 bytes and
  // last at once.
  size_t n = std::min<size_t>(fs.block, c->size() - fs.pos);
  std::memcpy(buf, c->data() + fs.pos, n);
  fs.pos += n;
  *bytesRead = uint16_t(n);
  *last = fs.pos >= c->size();
  return 0;
}
uint8_t sdnpdata_writeFile(void*, uint32_t handle, bool, uint16_t numBytes, const uint8_t* buf) {
  auto& fs = sim::files();
  if (handle != sim::SIM_FILE_HANDLE) return DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  if (!fs.open) return DNPDEFS_FILE_CMD_STAT_NOT_OPEN;
  // A block that is too large is refused whole; nothing of it is stored.
  if (numBytes > fs.block) return DNPDEFS_FILE_CMD_STAT_BUFFER_OVERRUN;
  // Blocks go to the end of the file in the order they arrive. Write mode starts from empty
  // because opening cleared the content, and append mode continues after what was there.
  fs.content(fs.name)->append(reinterpret_cast<const char*>(buf), numBytes);
  return 0;
}
void sdnpdata_confirmFileRead(void*, uint32_t) {}

bool sdnpdata_deviceProfileFile(void*, const char* name, uint32_t key, bool* keyAccepted) {
  // Matches the name anywhere in the path. With another name keyAccepted is left untouched; with
  // this one the result is true even for a wrong key, and keyAccepted tells the two apart.
  if (!std::strstr(name, "dnpDPCfg.xml")) return false;
  *keyAccepted = key == sim::files().key;
  return true;
}

namespace {
// Appends one item, dropping it silently when the section is full. The name is kept as a pointer
// and must outlive the section, as a string literal does; the value is copied and cut to fit with
// its terminator.
void add(SDNPDATA_XML_SECTION* s, const char* name, const std::string& value) {
  if (s->count >= SDNPDATA_XML_MAX_ITEMS) return;
  auto& it = s->items[s->count++];
  it.name = name;
  std::snprintf(it.value, sizeof(it.value), "%s", value.c_str());
}
}  // namespace
bool sdnpdata_XmlGetDeviceConfig(void*, SDNPDATA_XML_SECTION* s) {
  add(s, "vendorName", "Kestrand");
  // The angle brackets and ampersand pass through Out::text, which writes them as entities.
  add(s, "deviceName", "Veltrana <RTU> & co");
  add(s, "softwareVersion", "software");
  return true;
}
// Returning false makes xml_build leave the whole section out; the other providers that return
// false work the same way.
bool sdnpdata_XmlGetSerialConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetNetworkConfig(void*, SDNPDATA_XML_SECTION* s) {
  add(s, "tcpListenPort", "20000");
  return true;
}
// The outstationConfig element is still written, with the session's own settings alone.
bool sdnpdata_XmlGetOutstationConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetOutstationPerform(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetFieldConfig(void*, SDNPDATA_XML_SECTION* s) {
  add(s, "outstationLocation", "location001");
  return true;
}
bool sdnpdata_XmlGetSecurityConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetBinOutGroupConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetCntrGroupConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetAnlgInGroupConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetFileConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetPointListDefinition(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetBinInPointConfig(void*, uint16_t i, SDNPDATA_XML_SECTION* s) {
  // Point 3 is named "di3"; binary outputs use the prefix "do" in the same way.
  add(s, "name", "di" + std::to_string(i));
  return true;
}
bool sdnpdata_XmlGetDblInPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetBinOutPointConfig(void*, uint16_t i, SDNPDATA_XML_SECTION* s) {
  add(s, "name", "do" + std::to_string(i));
  return true;
}
bool sdnpdata_XmlGetCntrPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetAnlgInPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetAnlgOutPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetPerFileConfig(void*, SDNPDATA_XML_SECTION*) { return false; }

// Accepts any request with status 0 and an error text of length 0; the error buffer itself is not
// written.
uint8_t sdnpdata_activateConfig(void*, const uint8_t*, uint16_t, char*, uint8_t* errorLength) {
  *errorLength = 0;
  return 0;
}
