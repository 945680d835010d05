// Sessions: request dispatch, function handlers, confirms and unsolicited responses.
#include <cstring>

#include "impl.h"
#include "objects.h"

namespace dnp {
namespace {

// Fixed storage, so a session pointer is the address of a slot. sdnpsesn_openSession picks the
// slot by session index and zeroes it, which means a closed session's pointer refers to the new
// session once that index is reopened.
SDNPSESN g_sessions[DNP_MAX_SESSIONS];

// Flag bits of the application control octet. The low four bits are left free for the sequence
// number, so 0xE5 means FIR, FIN and CON with sequence 5.
enum : uint8_t {
  AC_FIR = 0x80,
  AC_FIN = 0x40,
  AC_CON = 0x20,
  AC_UNS = 0x10,
};
// The values are the octets on the wire. process_request also compares freeze codes by magnitude,
// so the freeze-and-clear codes must stay above the plain freeze codes.
enum : uint8_t {
  FC_CONFIRM = 0,
  FC_READ = 1,
  FC_WRITE = 2,
  FC_SELECT = 3,
  FC_OPERATE = 4,
  FC_DIRECT_OP = 5,
  FC_DIRECT_OP_NR = 6,
  FC_IMMED_FREEZE = 7,
  FC_IMMED_FREEZE_NR = 8,
  FC_FREEZE_CLEAR = 9,
  FC_FREEZE_CLEAR_NR = 10,
  FC_COLD_RESTART = 13,
  FC_WARM_RESTART = 14,
  FC_ENABLE_UNSOL = 20,
  FC_DISABLE_UNSOL = 21,
  FC_ASSIGN_CLASS = 22,
  FC_DELAY_MEASURE = 23,
  FC_RECORD_TIME = 24,
  FC_OPEN_FILE = 25,
  FC_CLOSE_FILE = 26,
  FC_DELETE_FILE = 27,
  FC_GET_FILE_INFO = 28,
  FC_AUTHENTICATE_FILE = 29,
  FC_ABORT_FILE = 30,
  FC_RESPONSE = 0x81,
  FC_UNSOL_RESPONSE = 0x82,
};

void process_request(SDNPSESN* s, bool broadcast);
// Declared early because resend_unsol starts a timer with this callback and the callback in turn
// calls resend_unsol.
void unsol_timeout(void* p);

// Room for objects after the four header octets: control, function and two IIN octets. A 2048-byte
// fragment leaves 2044. The fragment size must be at least 4, or the 16-bit result wraps to a huge
// value.
uint16_t objs_cap(const SDNPSESN* s) { return uint16_t(s->ch->chnl.txFragmentSize - 4); }

// Runs when no confirm arrived in time. The response is not repeated: its events lose their sent
// mark so that they can be reported again, and the remaining fragments of a long read are given
// up. unsol_check follows because it refuses to send while respPending is set.
void resp_timeout(void* p) {
  auto* s = static_cast<SDNPSESN*>(p);
  if (!s->respPending) return;
  s->respPending = false;
  s->respMore = false;
  events_unmarkSent(s, SENT_RESP);
  unsol_check(s);
}

// Sends s->resp with objLen object bytes; the header is filled here.
void finish_response(SDNPSESN* s, size_t objLen, uint8_t seq, bool fir, bool fin, bool con,
                     uint16_t iin) {
  // Collected before allStations is cleared below, so the response that follows a broadcast still
  // carries that bit and later ones do not.
  iin |= sesn_iin(s);
  s->resp[0] = uint8_t((fir ? AC_FIR : 0) | (fin ? AC_FIN : 0) | (con ? AC_CON : 0) | (seq & 0x0F));
  s->resp[1] = FC_RESPONSE;
  s->resp[2] = uint8_t(iin >> 8);
  s->resp[3] = uint8_t(iin);
  s->respLen = uint16_t(4 + objLen);
  s->haveResp = true;
  s->allStations = false;
  chnl_send(s->ch, s, s->resp, s->respLen, false);
  // Without a confirm request the exchange ends here. Otherwise on_confirm compares against
  // respSeq, and respMore tells it whether to build another fragment.
  if (con) {
    s->respPending = true;
    s->respMore = !fin;
    s->respSeq = seq & 0x0F;
    timer_start(&s->respTimer, s->cfg.applConfirmTimeout, resp_timeout, s);
  }
}

// Called with fir set for a new read and again from on_confirm for each further fragment, while
// read_build keeps its place in the session. A confirm is requested when more data follows or
// read_build sets any. The IIN bits in readIin go out with every fragment.
void send_read_fragment(SDNPSESN* s, uint8_t seq, bool fir) {
  Writer w{s->resp + 4, objs_cap(s)};
  bool any = false;
  bool done = read_build(s, w, any);
  if (!done && w.len == 0) done = true;  // nothing fits at all: end the response
  finish_response(s, w.len, seq, fir, done, !done || any, s->readIin);
}

// Takes milliseconds since 1970. The session counts as synchronized only if the database accepts
// the time; syncMs then starts the validity period that sesn_iin checks.
void set_time(SDNPSESN* s, uint64_t ms, uint16_t& iin) {
  DNPDTIME t;
  dnpdtime_msSince70ToDateTime(&t, ms);
  t.genuineTime = true;
  if (!sdnpdata_setTime(s->db, &t)) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    return;
  }
  s->timeSynced = true;
  s->syncMs = dnptarg_getMSTime();
}

// Objects are applied in the order they are read, so what was written before a bad object stays in
// effect even though the response reports an error.
void handle_write(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin) {
  while (r.left()) {
    ObjHdr h;
    if (obj_header(r, h) < 0) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return;
    }
    if (h.group == 50 && (h.var == 1 || h.var == 3) && h.counted) {
      if (h.count != 1) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        return;
      }
      uint64_t t = r.u48();
      if (r.bad) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        return;
      }
      uint32_t now = dnptarg_getMSTime();
      // The time given belongs to the moment the request arrived, so the time spent since then is
      // added: arrival at tick 1000 and handling at 1040 adds 40 ms. Unsigned subtraction stays
      // right when the tick counter wraps.
      if (h.var == 1) {
        set_time(s, t + (now - s->reqMs), iin);
      } else if (!s->recorded) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      } else {
        // This variation counts from the tick saved by an earlier record-time request. That tick
        // is used up here whether or not the time was accepted, so another write of this kind
        // needs a new record-time request.
        set_time(s, t + (now - s->recordedMs), iin);
        s->recorded = false;
      }
    } else if (h.group == 0) {
      attr_write(s, r, h, iin);
      if (r.bad) return;
    } else if (h.group == 70 && h.var == 5) {
      file_write(s, h, r, w, iin);
      if (r.bad) return;
    } else if (h.group == 80 && h.var == 1 && h.range) {
      const uint8_t* bits = r.take((h.count + 7) / 8);
      if (!bits) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        return;
      }
      for (uint32_t i = 0; i < h.count; ++i) {
        bool on = bits[i / 8] & (1u << (i % 8));
        if (h.start + i == 7 && !on)
          s->restartIin = false;
        else
          iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      }
    } else {
      iin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
      return;
    }
  }
}

// State shared by the control objects of one request. The count and the select result span object
// headers, so the limit applies to the request as a whole.
struct CtrlCtx {
  SDNPSESN* s;
  uint8_t fc;
  bool selectOk;  // operate: the select matched and is still valid
  uint8_t selectStatus;
  unsigned n;
  // Cleared by the first nonzero status or parse error. handle_control remembers a select only
  // while this is still true.
  bool allOk;
};

// Counts first and then compares, so with a limit of 10 the eleventh control is refused while the
// ten before it have already been handled. Returns 0 when the control may proceed.
uint8_t ctrl_limit(CtrlCtx& c) {
  ++c.n;
  unsigned max = c.s->cfg.allowMultiCtrlRequests ? c.s->cfg.maxControlRequests : 1;
  return c.n > max ? DNPDEFS_CROB_ST_TOO_MANY_OBJS : 0;
}

// The 11 octets at o are code, count, on time at 2, off time at 6 and status at 10. The checks run
// in order, so a missing point is reported even when the select was invalid too. Direct operate
// passes the select test because selectOk starts out true.
uint8_t crob(CtrlCtx& c, uint16_t idx, const uint8_t* o) {
  if (uint8_t st = ctrl_limit(c)) return st;
  void* pt = sdnpdata_binOutGetPoint(c.s->db, idx);
  if (!pt) return DNPDEFS_CROB_ST_NOT_SUPPORTED;
  uint8_t code = o[0], count = o[1];
  uint32_t on = get32(o + 2), off = get32(o + 6);
  if (c.fc == FC_SELECT) return sdnpdata_binOutSelect(pt, code, count, on, off);
  if (c.fc == FC_OPERATE && !c.selectOk) return c.selectStatus;
  return sdnpdata_binOutOperate(pt, code, count, on, off);
}

// handle_control admits variations 1 to 4, so the default case is the 8-byte double, read with its
// low word first. The signed casts matter: a 16-bit 0xFFFF becomes -1, not 65535.
DNPDATA_ANALOG_VALUE ao_value(uint8_t var, const uint8_t* o) {
  switch (var) {
    case 1: return {DNPDATA_VALUE_LONG, int32_t(get32(o)), 0};
    case 2: return {DNPDATA_VALUE_SHORT, int16_t(get16(o)), 0};
    case 3: return {DNPDATA_VALUE_SFLOAT, 0, double(std::bit_cast<float>(get32(o)))};
    default: {
      uint64_t b = uint64_t(get32(o)) | (uint64_t(get32(o + 4)) << 32);
      return {DNPDATA_VALUE_DOUBLE, 0, std::bit_cast<double>(b)};
    }
  }
}

uint8_t aob(CtrlCtx& c, uint16_t idx, uint8_t var, const uint8_t* o) {
  if (uint8_t st = ctrl_limit(c)) return st;
  void* pt = sdnpdata_anlgOutGetPoint(c.s->db, idx);
  if (!pt) return DNPDEFS_CROB_ST_NOT_SUPPORTED;
  DNPDATA_ANALOG_VALUE v = ao_value(var, o);
  if (c.fc == FC_SELECT) return sdnpdata_anlgOutSelect(pt, &v);
  if (c.fc == FC_OPERATE && !c.selectOk) return c.selectStatus;
  return sdnpdata_anlgOutOperate(pt, &v);
}

// Controls are answered by echoing the request objects with their status fields set.
void handle_control(SDNPSESN* s, uint8_t fc, uint8_t seq, const uint8_t* objs, uint16_t len,
                    Writer& w, uint16_t& iin) {
  // Space for the whole echo is reserved before anything is operated. If it does not fit, no
  // control is carried out.
  uint8_t* out = w.take(len);
  if (!out) return;
  std::memcpy(out, objs, len);
  CtrlCtx c{s, fc, true, 0, 0, true};
  if (fc == FC_OPERATE) {
    // An operate must follow its select directly: the next sequence number, the same length and
    // identical object bytes. The mask handles the wrap, so a select with sequence 15 is matched
    // by an operate with sequence 0.
    bool match = s->selValid && seq == ((s->selSeq + 1) & 0x0F) && len == s->selLen &&
                 std::memcmp(objs, s->sel, len) == 0;
    if (!match) {
      c.selectOk = false;
      c.selectStatus = DNPDEFS_CROB_ST_NO_SELECT;
    } else if (!ms_reached(s->selMs + s->cfg.selectTimeout, dnptarg_getMSTime())) {
      c.selectOk = false;
      c.selectStatus = DNPDEFS_CROB_ST_TIMEOUT;
    }
    // A select serves one operate attempt. It is used up even when the operate did not match or
    // came too late.
    s->selValid = false;
  }
  // Reads the copy, not the request. The const_cast calls below write through these pointers, so
  // they must point into the response buffer.
  Reader r{out, len};
  while (r.left()) {
    size_t hdrPos = r.pos;
    ObjHdr h;
    if (obj_header(r, h) < 0) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      // Cuts the echo back to the objects before the bad header. With len 30 and the header at 18,
      // 12 bytes are removed and 18 remain.
      w.len -= len - hdrPos;
      c.allOk = false;
      break;
    }
    // Object size without the index but with the trailing status octet: a 16-bit setpoint is 2 + 1
    // = 3, a 32-bit integer or float 5, a double 9. Zero means that this branch does not handle
    // the object.
    size_t osz = 0;
    if (h.group == 12 && h.var == 1 && h.prefix) osz = 11;
    if (h.group == 41 && h.var >= 1 && h.var <= 4 && h.prefix) osz = h.var == 2 ? 3 : h.var == 4 ? 9 : 5;
    if (osz) {
      // A failed control does not stop the loop; each point gets its own status in the last octet
      // of its object.
      for (uint32_t i = 0; i < h.count; ++i) {
        const uint8_t* ip = r.take(h.prefix);
        uint8_t* o = const_cast<uint8_t*>(r.take(osz));
        if (!ip || !o) break;
        uint16_t idx = h.prefix == 1 ? ip[0] : get16(ip);
        uint8_t st = h.group == 12 ? crob(c, idx, o) : aob(c, idx, h.var, o);
        o[osz - 1] = st;
        if (st) c.allOk = false;
      }
      if (r.bad) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        c.allOk = false;
        break;
      }
      continue;
    }
    // A pattern control is a single control block followed by a second header with a bit mask over
    // a point range. Both parts must be present before anything is operated.
    if (h.group == 12 && h.var == 2 && h.counted && h.count == 1) {
      uint8_t* pcb = const_cast<uint8_t*>(r.take(11));
      ObjHdr m;
      if (!pcb || obj_header(r, m) < 0 || m.group != 12 || m.var != 3 || !m.range) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        c.allOk = false;
        break;
      }
      // One bit per point of the range, rounded up to whole octets: 10 points take 2.
      const uint8_t* mask = r.take((m.count + 7) / 8);
      if (!mask) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        c.allOk = false;
        break;
      }
      // The whole pattern counts as one control towards the limit, however many points its mask
      // covers.
      uint8_t st = ctrl_limit(c);
      uint8_t code = pcb[0], count = pcb[1];
      uint32_t on = get32(pcb + 2), off = get32(pcb + 6);
      uint16_t first = uint16_t(m.start), last = uint16_t(m.stop);
      if (!st && fc == FC_SELECT)
        st = sdnpdata_binOutSelPatternMask(s->db, code, count, on, off, first, last, mask);
      else if (!st && fc == FC_OPERATE && !c.selectOk)
        st = c.selectStatus;
      else if (!st)
        st = sdnpdata_binOutOpPatternMask(s->db, code, count, on, off, first, last, mask);
      pcb[10] = st;
      if (st) c.allOk = false;
      continue;
    }
    iin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
    w.len -= len - hdrPos;
    c.allOk = false;
    break;
  }
  // Remembered only if each control was accepted and there was at least one. The bytes come from
  // the request, not the echo, whose status octets have been overwritten, because the operate is
  // compared with what the master sent. The timeout starts here, after processing.
  if (fc == FC_SELECT && c.allOk && c.n) {
    std::memcpy(s->sel, objs, len);
    s->selLen = len;
    s->selSeq = seq;
    s->selMs = dnptarg_getMSTime();
    s->selValid = true;
  } else if (fc == FC_SELECT) {
    s->selValid = false;
  }
}

// Headers are handled one by one, and counters frozen before a bad header stay frozen. A header
// with index prefixes is rejected.
void handle_freeze(SDNPSESN* s, bool clear, Reader& r, uint16_t& iin) {
  while (r.left()) {
    ObjHdr h;
    if (obj_header(r, h) < 0 || h.prefix) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return;
    }
    if (h.group != 20) {
      iin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
      return;
    }
    uint16_t q = sdnpdata_binCntrQuantity(s->db);
    uint32_t start = h.range ? h.start : 0;
    uint32_t stop = h.all ? uint32_t(q) - 1 : h.range ? h.stop : h.count - 1;
    // With no counters the stop value above has wrapped to the largest 32-bit number, so this case
    // must leave before stop is used.
    if (h.all && q == 0) continue;
    // A range that runs past the end is flagged, but the existing part is still frozen. With 10
    // counters, a request for 8 to 15 freezes 8 and 9.
    if ((h.range || h.counted) && stop >= q) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      if (start >= q) continue;
      stop = q - 1u;
    }
    for (uint32_t n = start; n <= stop && n < q; ++n) {
      void* pt = sdnpdata_binCntrGetPoint(s->db, uint16_t(n));
      if (pt) sdnpdata_binCntrFreeze(s, uint16_t(n), pt, clear);
    }
  }
}

// Uses milliseconds (variation 2) while the value fits 16 bits, otherwise whole seconds (variation
// 1), rounded down and capped at 65535. So 5000 is sent as 5000 ms and 70500 as 70 s.
void write_delay(Writer& w, uint32_t ms) {
  if (ms <= 0xFFFF) {
    w.u8(52);
    w.u8(2);
    w.u8(0x07);
    w.u8(1);
    w.u16(uint16_t(ms));
  } else {
    w.u8(52);
    w.u8(1);
    w.u8(0x07);
    w.u8(1);
    w.u16(uint16_t(ms / 1000 > 0xFFFF ? 0xFFFF : ms / 1000));
  }
}

// Turns class headers into a mask in which variations 2, 3 and 4 set bits 0, 1 and 2; headers for
// variations 2 and 4 together give 0x05. Class 0, where allowed, adds no bit. After a bad header
// the classes collected so far are still returned.
uint8_t class_mask_of(Reader& r, uint16_t& iin, bool allowClass0) {
  uint8_t mask = 0;
  while (r.left()) {
    ObjHdr h;
    if (obj_header(r, h) < 0 || !h.all || h.group != 60 || h.var < (allowClass0 ? 1 : 2) || h.var > 4) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return mask;
    }
    if (h.var >= 2) mask = uint8_t(mask | (1u << (h.var - 2)));
  }
  return mask;
}

// Gives up the outstanding unsolicited response and frees its events for another report. nullDone
// is set as well, so a null response cancelled here is not started again by unsol_check.
void cancel_unsol_series(SDNPSESN* s) {
  if (s->unsol == UnsolState::Idle) return;
  timer_cancel(&s->unsolTimer);
  events_unmarkSent(s, SENT_UNSOL);
  s->unsol = UnsolState::Idle;
  s->unsolRetries = 0;
  s->nullDone = true;
}

void handle_unsol_enable(SDNPSESN* s, bool enable, Reader& r, uint16_t& iin) {
  if (!s->cfg.unsolAllowed) {
    iin |= DNPDEFS_IIN_BAD_FUNCTION;
    return;
  }
  // An error in the list sets the IIN bit, but the classes read before it are still applied.
  uint8_t mask = class_mask_of(r, iin, false);
  if (enable)
    s->unsolEnabled = uint8_t(s->unsolEnabled | mask);
  else
    s->unsolEnabled = uint8_t(s->unsolEnabled & ~mask);
  // Disabling a class ends the running series even if that response also held events of other
  // classes; those are unmarked and can be sent again.
  if (!enable && mask) cancel_unsol_series(s);
  // Passes the complete resulting mask, not the change: 0x07 with class 2 disabled is reported as
  // 0x05.
  sdnpdata_unsolEventMask(s->db, s->unsolEnabled);
}

// A current-value group and its event group lead to the same point, so either may be named. known
// separates an unsupported group from a point that is missing or refuses the class, since both
// return false.
bool assign_point(SDNPSESN* s, uint8_t g, uint16_t n, uint8_t cls, bool& known) {
  void* db = s->db;
  known = true;
  switch (g) {
    case 1: case 2: { void* p = sdnpdata_binInGetPoint(db, n); return p && sdnpdata_binInAssignClass(p, cls); }
    case 20: case 22: { void* p = sdnpdata_binCntrGetPoint(db, n); return p && sdnpdata_binCntrAssignClass(p, cls); }
    case 21: case 23: { void* p = sdnpdata_frznCntrGetPoint(db, n); return p && sdnpdata_frznCntrAssignClass(p, cls); }
    case 30: case 32: { void* p = sdnpdata_anlgInGetPoint(db, n); return p && sdnpdata_anlgInAssignClass(p, cls); }
    case 110: case 111: { void* p = sdnpdata_strGetPoint(db, n); return p && sdnpdata_strAssignClass(p, cls); }
    default: known = false; return false;
  }
}

// Bounds the point numbers for assign_point, so both switches must list the same groups.
uint16_t assign_quantity(SDNPSESN* s, uint8_t g) {
  switch (g) {
    case 1: case 2: return sdnpdata_binInQuantity(s->db);
    case 20: case 22: return sdnpdata_binCntrQuantity(s->db);
    case 21: case 23: return sdnpdata_frznCntrQuantity(s->db);
    case 30: case 32: return sdnpdata_anlgInQuantity(s->db);
    case 110: case 111: return sdnpdata_strQuantity(s->db);
    default: return 0;
  }
}

// A class header sets the class for the object headers after it until the next class header, so
// one request can assign several classes. Objects before the first class header are an error.
void handle_assign(SDNPSESN* s, Reader& r, uint16_t& iin) {
  bool haveClass = false;
  uint8_t cls = 0;
  while (r.left()) {
    ObjHdr h;
    if (obj_header(r, h) < 0) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return;
    }
    if (h.group == 60) {
      if (!h.all || h.var < 1 || h.var > 4) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        return;
      }
      // Variation 1 is class 0 and gives an empty mask; variations 2 to 4 give 1, 2 and 4.
      cls = h.var == 1 ? 0 : uint8_t(1u << (h.var - 2));
      haveClass = true;
      continue;
    }
    if (!haveClass) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return;
    }
    uint16_t q = assign_quantity(s, h.group);
    uint32_t start = h.range ? h.start : 0;
    uint32_t stop = h.all ? uint32_t(q) - 1 : h.range ? h.stop : h.count - 1;
    if (h.prefix) {
      iin |= DNPDEFS_IIN_OUT_OF_RANGE;
      return;
    }
    if (h.all && q == 0) continue;
    for (uint32_t n = start; n <= stop; ++n) {
      bool known = false;
      bool ok = n < q && assign_point(s, h.group, uint16_t(n), cls, known);
      if (!known && n < q) {
        iin |= DNPDEFS_IIN_OBJECT_UNKNOWN;
        return;
      }
      if (!ok) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        // Stops at the first failing point of this header. Points already assigned keep the new
        // class, and the next header is still processed.
        break;
      }
    }
  }
}

// Works on the request stored in s->req, either straight from sesn_fragment or later through
// process_deferred. Handlers append objects to w and set bits in iin; the response is sent at the
// end, except for reads, which build their own fragments.
void process_request(SDNPSESN* s, bool broadcast) {
  const uint8_t* req = s->req;
  uint8_t seq = req[0] & 0x0F;
  uint8_t fc = req[1];
  const uint8_t* objs = req + 2;
  uint16_t olen = uint16_t(s->reqLen - 2);
  // A new request replaces a response still waiting for its confirm. Its events are unmarked
  // first, so that a read handled below can report them again.
  if (s->respPending) {
    timer_cancel(&s->respTimer);
    s->respPending = false;
    s->respMore = false;
    events_unmarkSent(s, SENT_RESP);
  }
  Writer w{s->resp + 4, objs_cap(s)};
  Reader r{objs, olen};
  uint16_t iin = 0;
  bool respond = true;
  s->haveResp = false;  // a repeat of a request without response gets nothing
  switch (fc) {
    case FC_READ:
      read_parse(s, objs, olen);
      if (broadcast) return;
      send_read_fragment(s, seq, true);
      return;
    case FC_WRITE: handle_write(s, r, w, iin); break;
    case FC_OPEN_FILE: file_open(s, r, w, iin); break;
    case FC_CLOSE_FILE:
    case FC_ABORT_FILE: file_close(s, r, w, iin); break;
    case FC_DELETE_FILE: file_delete(s, r, w, iin); break;
    case FC_GET_FILE_INFO: file_info(s, r, w, iin); break;
    case FC_AUTHENTICATE_FILE: file_authenticate(s, r, w, iin); break;
    case FC_SELECT:
    case FC_OPERATE:
    case FC_DIRECT_OP:
    case FC_DIRECT_OP_NR:
      handle_control(s, fc, seq, objs, olen, w, iin);
      respond = fc != FC_DIRECT_OP_NR;
      break;
    case FC_IMMED_FREEZE:
    case FC_IMMED_FREEZE_NR:
    case FC_FREEZE_CLEAR:
    case FC_FREEZE_CLEAR_NR:
      // The two clearing codes have the higher values, which is what this comparison relies on.
      handle_freeze(s, fc >= FC_FREEZE_CLEAR, r, iin);
      respond = fc == FC_IMMED_FREEZE || fc == FC_FREEZE_CLEAR;
      break;
    case FC_COLD_RESTART:
    case FC_WARM_RESTART:
      // A restart request must carry no objects; the same test guards the restart calls at the
      // end.
      if (olen) {
        iin |= DNPDEFS_IIN_OUT_OF_RANGE;
        break;
      }
      write_delay(w, fc == FC_COLD_RESTART ? s->cfg.coldRestartDelay : s->cfg.warmRestartDelay);
      break;
    case FC_ENABLE_UNSOL:
    case FC_DISABLE_UNSOL: handle_unsol_enable(s, fc == FC_ENABLE_UNSOL, r, iin); break;
    case FC_ASSIGN_CLASS: handle_assign(s, r, iin); break;
    // Reports how long the request has been held here, from its arrival to this point.
    case FC_DELAY_MEASURE: write_delay(w, dnptarg_getMSTime() - s->reqMs); break;
    case FC_RECORD_TIME:
      s->recorded = true;
      s->recordedMs = s->reqMs;
      break;
    default: iin |= DNPDEFS_IIN_BAD_FUNCTION; break;
  }
  if (respond && !broadcast) finish_response(s, w.len, seq, true, true, false, iin);
  // Comes after finish_response, so the response with the restart delay is handed to the channel
  // before the restart is asked for.
  if (fc == FC_COLD_RESTART && !olen) sdnpdata_coldRestart(s);
  if (fc == FC_WARM_RESTART && !olen) sdnpdata_warmRestart(s);
  if (fc == FC_DISABLE_UNSOL && s->deferredRead) {
    s->deferredRead = false;
  }
}

void process_deferred(SDNPSESN* s) {
  if (!s->deferredRead) return;
  // Cleared before the call so the read runs once. s->req still holds it, because sesn_fragment
  // drops the flag when another request overwrites the buffer.
  s->deferredRead = false;
  process_request(s, false);
}

// A class goes unsolicited only if both the master has enabled it and the configuration permits
// it. Bits 0 to 2 stand for classes 1 to 3.
uint8_t unsol_mask(const SDNPSESN* s) { return uint8_t(s->unsolEnabled & s->cfg.unsolClassMask & 0x07); }

// A null response is a header without objects. Call this only while no series is running, since it
// overwrites unsolBuf, which resend_unsol needs unchanged.
void send_unsol(SDNPSESN* s, bool null) {
  Writer w{s->unsolBuf + 4, objs_cap(s)};
  bool any = false;
  if (!null) {
    // Marks events as belonging to the unsolicited response, so that its confirm or timeout leaves
    // those of a solicited response alone. The value is put back afterwards because it is
    // SENT_RESP at other times.
    s->markAs = SENT_UNSOL;
    events_build(s, w, unsol_mask(s), 0, 0, nullptr, any);
    s->markAs = SENT_RESP;
  }
  if (!null && !any) return;
  uint16_t iin = sesn_iin(s);
  // An unsolicited response is one complete fragment that asks for a confirm; with sequence 3 the
  // octet is 0xF3.
  s->unsolBuf[0] = uint8_t(AC_FIR | AC_FIN | AC_CON | AC_UNS | (s->unsolSeq & 0x0F));
  s->unsolBuf[1] = FC_UNSOL_RESPONSE;
  s->unsolBuf[2] = uint8_t(iin >> 8);
  s->unsolBuf[3] = uint8_t(iin);
  s->unsolLen = uint16_t(4 + w.len);
  // If the channel does not take the message, the state stays Idle and the events are released, so
  // a later unsol_check can try again.
  if (chnl_send(s->ch, s, s->unsolBuf, s->unsolLen, true) < 0) {
    if (!null) events_unmarkSent(s, SENT_UNSOL);
    return;
  }
  s->unsol = UnsolState::WaitConfirm;
  timer_start(&s->unsolTimer, s->cfg.applConfirmTimeout, unsol_timeout, s);
}

// Sends the pending unsolicited response again: same sequence number and objects, the IIN of now.
void resend_unsol(SDNPSESN* s) {
  uint16_t iin = sesn_iin(s);
  s->unsolBuf[2] = uint8_t(iin >> 8);
  s->unsolBuf[3] = uint8_t(iin);
  if (chnl_send(s->ch, s, s->unsolBuf, s->unsolLen, true) < 0) {
    // A message the channel refused does not count as a retry; it is tried again after the normal
    // delay.
    s->unsol = UnsolState::RetryWait;
    timer_start(&s->unsolTimer, s->cfg.unsolRetryDelay, unsol_timeout, s);
    return;
  }
  s->unsol = UnsolState::WaitConfirm;
  timer_start(&s->unsolTimer, s->cfg.applConfirmTimeout, unsol_timeout, s);
}

// Serves both waits of a series. A missing confirm leads to RetryWait, and the end of that wait
// sends the same response again. This goes on without limit; only the delay changes.
void unsol_timeout(void* p) {
  auto* s = static_cast<SDNPSESN*>(p);
  if (s->unsol == UnsolState::WaitConfirm) {
    // Stops at 255, because wrapping to 0 would bring back the short delay. With unsolMaxRetries
    // at 3, the first three timeouts wait unsolRetryDelay and later ones unsolOfflineRetryDelay.
    s->unsolRetries = uint8_t(s->unsolRetries < 255 ? s->unsolRetries + 1 : 255);
    uint32_t delay = s->unsolRetries <= s->cfg.unsolMaxRetries ? s->cfg.unsolRetryDelay
                                                               : s->cfg.unsolOfflineRetryDelay;
    if (s->deferredRead && s->nullDone) {
      // The waiting read takes the events; a new series starts from them later.
      events_unmarkSent(s, SENT_UNSOL);
      s->unsol = UnsolState::Idle;
      process_deferred(s);
      return;
    }
    s->unsol = UnsolState::RetryWait;
    timer_start(&s->unsolTimer, delay, unsol_timeout, s);
    // Reached with a waiting read when the null response is still unconfirmed. The read is
    // answered now, while the null response keeps its retry timer.
    process_deferred(s);
  } else if (s->unsol == UnsolState::RetryWait) {
    resend_unsol(s);
  }
}

// Solicited and unsolicited confirms are told apart by the UNS bit and have separate sequence
// numbers. One that does not match what is being waited for is ignored, so a late confirm cannot
// remove events.
void on_confirm(SDNPSESN* s, uint8_t ac) {
  uint8_t seq = ac & 0x0F;
  if (ac & AC_UNS) {
    if (s->unsol != UnsolState::WaitConfirm || seq != (s->unsolSeq & 0x0F)) return;
    timer_cancel(&s->unsolTimer);
    events_removeSent(s, SENT_UNSOL);
    s->unsol = UnsolState::Idle;
    s->unsolRetries = 0;
    s->nullDone = true;
    // Advances only on a confirm, so repeats keep their number; 15 is followed by 0.
    s->unsolSeq = uint8_t((s->unsolSeq + 1) & 0x0F);
    // The waiting read goes first. If its response needs a confirm, respPending makes the
    // unsol_check after it return without sending.
    process_deferred(s);
    unsol_check(s);
    return;
  }
  if (!s->respPending || seq != s->respSeq) return;
  timer_cancel(&s->respTimer);
  events_removeSent(s, SENT_RESP);
  s->respPending = false;
  // The confirmed events are gone by now, so the next fragment continues with the following
  // sequence number and without FIR.
  if (s->respMore) {
    s->respMore = false;
    send_read_fragment(s, uint8_t((seq + 1) & 0x0F), false);
    return;
  }
  unsol_check(s);
}

}  // namespace

uint64_t now_ms70() {
  DNPDTIME t;
  dnpdtime_getDateTime(&t);
  return dnpdtime_dateTimeToMSSince70(&t);
}

// Builds the indications that describe the session itself. It also changes state: an expired time
// synchronization is dropped here, so the master is asked for the time again where that is
// configured. A clockValidPeriod of 0 means no expiry.
uint16_t sesn_iin(SDNPSESN* s) {
  uint16_t iin = 0;
  if (s->restartIin) iin |= DNPDEFS_IIN_RESTART;
  if (s->timeSynced && s->cfg.clockValidPeriod &&
      ms_reached(dnptarg_getMSTime(), s->syncMs + s->cfg.clockValidPeriod))
    s->timeSynced = false;
  if (s->cfg.respondNeedTime && !s->timeSynced) iin |= DNPDEFS_IIN_NEED_TIME;
  // Events already marked as sent are left out, so a class bit means there is something beyond the
  // message in progress. The shift needs the three class bits to be adjacent.
  for (int c = 0; c < 3; ++c)
    if (s->classCount[c] > s->classSent[c]) iin |= uint16_t(DNPDEFS_IIN_CLASS_1 << c);
  if (s->overflow) iin |= DNPDEFS_IIN_BUFFER_OVFL;
  if (s->allStations) iin |= DNPDEFS_IIN_ALL_STATIONS;
  sdnpdata_getIIN(s, &iin);
  return iin;
}

void sesn_txDone(SDNPSESN*, bool, bool) {}

// Resets link and receive state and drops work that needs the old connection. A running
// unsolicited series is kept, with its events still marked, and sesn_online takes it up again.
void sesn_linkLost(SDNPSESN* s) {
  s->online = false;
  s->probing = false;
  s->secReset = false;
  s->expFcb = true;
  s->primReset = false;
  s->nextFcb = true;
  s->rxActive = false;
  if (s->respPending) {
    timer_cancel(&s->respTimer);
    s->respPending = false;
    s->respMore = false;
    events_unmarkSent(s, SENT_RESP);
  }
  s->deferredRead = false;  // its master is gone
  s->selValid = false;
  chnl_dropSession(s->ch, s);
}

// Resumes an unfinished unsolicited series at once instead of waiting out its retry delay, which
// may be the long offline one, and resets the retry count.
void sesn_online(SDNPSESN* s) {
  s->online = true;
  s->probing = false;
  s->heardMs = dnptarg_getMSTime();
  if (!s->open || !s->cfg.unsolAllowed) return;
  if (s->unsol != UnsolState::Idle) {
    s->unsolRetries = 0;
    if (chnl_queued(s->ch, s, true)) return;  // still on its way
    timer_cancel(&s->unsolTimer);
    resend_unsol(s);
    return;
  }
  // Sends waiting events without applying the count and delay limits of unsol_check.
  if (s->nullDone && s->cfg.unsolSendOnOnline && !s->respPending && events_available(s, unsol_mask(s)))
    send_unsol(s, false);
}

void sesn_fragment(SDNPSESN* s, const uint8_t* frag, uint16_t len, bool broadcast) {
  // The control and function octets must be present; process_request subtracts these 2 bytes from
  // the length without checking.
  if (len < 2) return;
  uint8_t ac = frag[0], fc = frag[1];
  // Confirms are handled before anything is stored, so they leave the last request in place for
  // the duplicate check.
  if (fc == FC_CONFIRM) {
    if (!broadcast) on_confirm(s, ac);
    return;
  }
  if (!(ac & AC_FIR) || !(ac & AC_FIN)) return;
  if (broadcast) s->allStations = true;
  // An identical fragment, sequence number included, is taken as a repeat and gets the stored
  // response, so a control is not operated twice. Reads are left out and are processed afresh.
  bool dup = s->haveReq && s->haveResp && len == s->reqLen && fc != FC_READ &&
             std::memcmp(frag, s->req, len) == 0;
  if (dup && !broadcast) {
    chnl_send(s->ch, s, s->resp, s->respLen, false);
    return;
  }
  sdnpdata_funcCode(s->db, fc);
  if (s->deferredRead && fc != FC_READ) s->deferredRead = false;  // its copy is about to go
  std::memcpy(s->req, frag, len);
  s->reqLen = len;
  s->haveReq = true;
  s->reqMs = s->rxFirstMs;
  // A read must wait while an unsolicited response is unconfirmed, since the events in it are
  // marked as sent. on_confirm or unsol_timeout picks it up later.
  if (fc == FC_READ && s->unsol == UnsolState::WaitConfirm) {
    s->deferredRead = true;
    return;
  }
  process_request(s, broadcast);
}

// Starts a series if nothing is outstanding in either direction. Until the null response is done,
// that is the only thing sent; event data follows later.
void unsol_check(SDNPSESN* s) {
  if (!s->open || !s->cfg.unsolAllowed || s->unsol != UnsolState::Idle || s->respPending) return;
  if (!s->nullDone) {
    send_unsol(s, true);
    return;
  }
  uint8_t mask = unsol_mask(s);
  if (!mask) return;
  const uint8_t thr[3] = {s->cfg.unsolClass1MaxEvents, s->cfg.unsolClass2MaxEvents,
                          s->cfg.unsolClass3MaxEvents};
  const uint32_t delay[3] = {s->cfg.unsolClass1MaxDelay, s->cfg.unsolClass2MaxDelay,
                             s->cfg.unsolClass3MaxDelay};
  uint32_t now = dnptarg_getMSTime();
  for (int c = 0; c < 3; ++c) {
    if (!(mask & (1 << c))) continue;
    uint16_t avail = uint16_t(s->classCount[c] - s->classSent[c]);
    if (!avail) continue;
    // A class triggers when enough events are waiting or its delay has passed. With a limit of 5
    // and a delay of 100 ms, five events go at once and two wait for the delay. One send covers
    // each enabled class, so the loop ends there.
    if (avail >= thr[c] || ms_reached(now, s->classSinceMs[c] + delay[c])) {
      send_unsol(s, false);
      return;
    }
  }
}

// Mirrors unsol_check's conditions. A send it found no buffer for waits for a buffer to come
// free, which happens only in a timer callback or on input, both followed by an input check.
void unsol_due(const SDNPSESN* s, bool canQueue, Soonest& out) {
  if (!s->open || !s->cfg.unsolAllowed || s->unsol != UnsolState::Idle || s->respPending || !canQueue) return;
  if (!s->nullDone) {
    out.add(dnptarg_getMSTime());
    return;
  }
  uint8_t mask = unsol_mask(s);
  const uint8_t thr[3] = {s->cfg.unsolClass1MaxEvents, s->cfg.unsolClass2MaxEvents,
                          s->cfg.unsolClass3MaxEvents};
  const uint32_t delay[3] = {s->cfg.unsolClass1MaxDelay, s->cfg.unsolClass2MaxDelay,
                             s->cfg.unsolClass3MaxDelay};
  for (int c = 0; c < 3; ++c) {
    if (!(mask & (1 << c))) continue;
    uint16_t avail = uint16_t(s->classCount[c] - s->classSent[c]);
    if (!avail) continue;
    out.add(avail >= thr[c] ? dnptarg_getMSTime() : s->classSinceMs[c] + delay[c]);
  }
}

}  // namespace dnp

using namespace dnp;

// Clears the structure and then sets the nonzero defaults; c must not be null. Times are in
// milliseconds, so clockValidPeriod is 24 hours. Unsolicited responses stay off because
// unsolAllowed is left at zero.
void sdnpsesn_initConfig(SDNPSESN_CONFIG* c) {
  *c = {};
  c->source = 4;
  c->destination = 3;
  c->validateSourceAddress = true;
  c->multiFragRespAllowed = true;
  c->multiFragConfirm = true;
  c->clockValidPeriod = 86400000;
  c->applConfirmTimeout = 10000;
  c->selectTimeout = 5000;
  c->warmRestartDelay = 2000;
  c->coldRestartDelay = 5000;
  c->allowMultiCtrlRequests = true;
  c->maxControlRequests = 10;
  c->fileTransferTimeout = 60000;
  c->unsolClassMask = DNPDEFS_CLASS_1 | DNPDEFS_CLASS_2 | DNPDEFS_CLASS_3;
  c->unsolClass1MaxEvents = c->unsolClass2MaxEvents = c->unsolClass3MaxEvents = 5;
  c->unsolClass1MaxDelay = c->unsolClass2MaxDelay = c->unsolClass3MaxDelay = 100;
  c->unsolMaxRetries = 3;
  c->unsolRetryDelay = 5000;
  c->unsolOfflineRetryDelay = 30000;
  c->obj01DefaultVariation = 1;
  c->obj02DefaultVariation = 2;
  c->obj03DefaultVariation = 1;
  c->obj04DefaultVariation = 3;
  c->obj10DefaultVariation = 2;
  c->obj11DefaultVariation = 1;
  c->obj13DefaultVariation = 1;
  c->obj20DefaultVariation = 1;
  c->obj21DefaultVariation = 1;
  c->obj22DefaultVariation = 1;
  c->obj23DefaultVariation = 1;
  c->obj30DefaultVariation = 1;
  c->obj32DefaultVariation = 1;
  c->obj34DefaultVariation = 2;
  c->obj40DefaultVariation = 2;
  c->obj42DefaultVariation = 2;
  c->obj43DefaultVariation = 2;
  static constexpr uint8_t class0[] = {1, 10, 20, 21, 30, 40, 110};
  std::memcpy(c->class0Groups, class0, sizeof(class0));
  // The byte size equals the number of groups, 7, only because each element is one octet.
  c->class0GroupCount = sizeof(class0);
  c->deleteOldestEvent = false;
  c->binaryInputMaxEvents = DNP_MAX_BIN_EVENTS;
  c->analogInputMaxEvents = DNP_MAX_ANLG_EVENTS;
  c->binaryCounterMaxEvents = DNP_MAX_CNTR_EVENTS;
  c->frozenCounterMaxEvents = DNP_MAX_FRZN_EVENTS;
  c->stringMaxEvents = DNP_MAX_STR_EVENTS;
  c->binaryInputScanPeriod = c->analogInputScanPeriod = c->binaryCounterScanPeriod = 1000;
  c->frozenCounterScanPeriod = c->stringScanPeriod = 1000;
  c->xmlConfig = true;
}

// Returns null for a closed channel, a channel number other than 0, an index out of range or a
// slot in use. The configuration is copied, so the caller's structure need not outlive the call.
SDNPSESN* sdnpsesn_openSession(DNPCHNL* ch, const SDNPSESN_CONFIG* config, void* userHandle,
                               uint8_t channelNumber, uint8_t sessionIndex) {
  if (!ch || !ch->open || !config || channelNumber != 0 || sessionIndex >= DNP_MAX_SESSIONS ||
      ch->sesn[sessionIndex])
    return nullptr;
  SDNPSESN* s = &g_sessions[sessionIndex];
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  s->cfg = *config;
  if (s->cfg.class0GroupCount > DNP_MAX_CLASS0_GROUPS) s->cfg.class0GroupCount = DNP_MAX_CLASS0_GROUPS;
  // Gives each queue its own initial values again after the memset wiped the whole session.
  for (auto& q : s->q) q = EventQueue{};
  s->index = sessionIndex;
  s->ch = ch;
  s->userHandle = userHandle;
  s->restartIin = true;
  s->unsolEnabled = 0;  // event data goes unsolicited only for classes the master enables
  // Where unsolicited responses are not allowed, the null response counts as done from the start.
  s->nullDone = !config->unsolAllowed;
  s->online = true;
  s->heardMs = dnptarg_getMSTime();
  s->db = sdnpdata_init(s, userHandle);
  s->open = true;
  ch->sesn[sessionIndex] = s;
  scan_start(s);
  return s;  // the null unsolicited response goes out at the first input check

}

// Returns false for null or a session already closed. The timers are cancelled first, as their
// callbacks use the session, and the database is closed last.
bool sdnpsesn_closeSession(SDNPSESN* s) {
  if (!s || !s->open) return false;
  timer_cancel(&s->respTimer);
  timer_cancel(&s->unsolTimer);
  for (auto& t : s->scanTimer) timer_cancel(&t);
  events_clearSession(s);
  file_closeSession(s);
  s->open = false;
  s->ch->sesn[s->index] = nullptr;
  chnl_dropSession(s->ch, s);
  sdnpdata_close(s->db);
  return true;
}

// Returns 0 for null, which is also the index of the first session, so the result cannot be used
// to detect a missing session.
uint8_t sdnpsesn_getSessionIndex(const SDNPSESN* s) { return s ? s->index : 0; }
void* sdnpsesn_getUserHandle(const SDNPSESN* s) { return s ? s->userHandle : nullptr; }
