// Event buffers shared by all sessions, and the periodic change scans that fill them.
#include <cstring>

#include "impl.h"

namespace dnp {
namespace {

// A fixed array of events. Free slots are chained through next from freeHead, with -1 for none
// left; used slots are chained in the queue of their session.
struct Pool {
  Event* ev;
  uint16_t cap;
  int16_t freeHead;
  uint16_t used;
};

Event g_bin[DNP_MAX_BIN_EVENTS];
Event g_cntr[DNP_MAX_CNTR_EVENTS];
Event g_frzn[DNP_MAX_FRZN_EVENTS];
Event g_anlg[DNP_MAX_ANLG_EVENTS];
Event g_str[DNP_MAX_STR_EVENTS];
// String contents lie beside g_str under the same index, so the other event types don't carry the
// space.
uint8_t g_strData[DNP_MAX_STR_EVENTS][DNP_MAX_STRING];
uint8_t g_strLen[DNP_MAX_STR_EVENTS];

Pool g_pools[EV_NTYPES] = {
    {g_bin, DNP_MAX_BIN_EVENTS, -1, 0},   {g_cntr, DNP_MAX_CNTR_EVENTS, -1, 0},
    {g_frzn, DNP_MAX_FRZN_EVENTS, -1, 0}, {g_anlg, DNP_MAX_ANLG_EVENTS, -1, 0},
    {g_str, DNP_MAX_STR_EVENTS, -1, 0},
};
// The pools start with empty free lists; nothing can be allocated until init_pools has run.
bool g_ready = false;

// Frees all slots without touching the sessions' queues, so no session may still hold events when
// this runs.
void init_pools() {
  for (Pool& p : g_pools) {
    for (uint16_t i = 0; i < p.cap; ++i) p.ev[i].next = int16_t(i + 1 < p.cap ? i + 1 : -1);
    p.freeHead = 0;
    p.used = 0;
  }
  g_ready = true;
}

uint16_t session_limit(const SDNPSESN* s, EvType t) {
  switch (t) {
    case EV_BIN: return s->cfg.binaryInputMaxEvents;
    case EV_CNTR: return s->cfg.binaryCounterMaxEvents;
    case EV_FRZN: return s->cfg.frozenCounterMaxEvents;
    case EV_ANLG: return s->cfg.analogInputMaxEvents;
    default: return s->cfg.stringMaxEvents;
  }
}

SDNPSESN_EVENT_MODE session_mode(const SDNPSESN* s, EvType t, void* pt) {
  SDNPSESN_EVENT_MODE m;
  switch (t) {
    case EV_BIN: m = s->cfg.binaryInputEventMode; break;
    case EV_CNTR: m = s->cfg.binaryCounterEventMode; break;
    case EV_FRZN: m = s->cfg.frozenCounterEventMode; break;
    case EV_ANLG: m = s->cfg.analogInputEventMode; break;
    default: m = s->cfg.stringEventMode; break;
  }
  // A mode set for the session applies to all its points; only PER_POINT asks the database.
  if (m != SDNPSESN_EVENT_MODE_PER_POINT) return m;
  switch (t) {
    case EV_BIN: return sdnpdata_binInEventMode(pt);
    case EV_CNTR: return sdnpdata_binCntrEventMode(pt);
    case EV_FRZN: return sdnpdata_frznCntrEventMode(pt);
    case EV_ANLG: return sdnpdata_anlgInEventMode(pt);
    default: return sdnpdata_strEventMode(pt);
  }
}

void count_add(SDNPSESN* s, const Event& e) {
  uint8_t c = class_index(e.cls);
  // Checked before the count goes up: with as many sent as counted, this is the only unsent event
  // of its class and starts the hold time.
  if (s->classCount[c] == s->classSent[c]) s->classSinceMs[c] = e.arrivedMs;
  s->classCount[c]++;
}

// The hold time of a class runs from the arrival of its oldest unreported event.
void refresh_since(SDNPSESN* s) {
  // Needed after events are removed or unmarked. A class with nothing unsent keeps its old value,
  // which count_add replaces on the next event.
  bool found[3] = {};
  for (int t = 0; t < EV_NTYPES; ++t) {
    Pool& p = g_pools[t];
    for (int16_t i = s->q[t].head; i >= 0; i = p.ev[i].next) {
      const Event& e = p.ev[i];
      if (e.sent) continue;
      uint8_t c = class_index(e.cls);
      // The signed difference holds across the wrap of the millisecond counter: 0x10 against
      // 0xFFFFFFF0 gives +32, so 0x10 is later.
      if (!found[c] || int32_t(e.arrivedMs - s->classSinceMs[c]) < 0) s->classSinceMs[c] = e.arrivedMs;
      found[c] = true;
    }
  }
}

// Takes an event out of its queue and counters and returns the slot to the pool. next then belongs
// to the free list, so a loop must read it before calling this.
void unlink_event(SDNPSESN* s, EvType t, int16_t i) {
  Pool& p = g_pools[t];
  Event& e = p.ev[i];
  EventQueue& q = s->q[t];
  if (e.prev >= 0) p.ev[e.prev].next = e.next; else q.head = e.next;
  if (e.next >= 0) p.ev[e.next].prev = e.prev; else q.tail = e.prev;
  q.count--;
  uint8_t c = class_index(e.cls);
  s->classCount[c]--;
  if (e.sent) s->classSent[c]--;
  e.next = p.freeHead;
  p.freeHead = i;
  p.used--;
}

// The slot comes with its old contents; events_add fills in each field.
int16_t alloc_event(EvType t) {
  Pool& p = g_pools[t];
  if (p.freeHead < 0) return -1;
  int16_t i = p.freeHead;
  p.freeHead = p.ev[i].next;
  p.used++;
  return i;
}

}  // namespace

void events_reset() { init_pools(); }

Event* events_at(EvType t, int16_t i) { return &g_pools[t].ev[i]; }

const uint8_t* events_str(int16_t i, uint8_t* len) {
  *len = g_strLen[i];
  return g_strData[i];
}

// Queues one change of a point. Depending on the mode it is added, replaces the point's unsent
// event or updates that event in place. Without a class there is no event.
void events_add(SDNPSESN* s, EvType t, uint16_t point, void* pt, uint8_t cls, uint8_t flags,
                const DNPDATA_ANALOG_VALUE& v, const uint8_t* str, uint8_t strLen) {
  if (!g_ready) init_pools();
  cls = lowest_class(cls);
  if (!cls) return;
  Pool& p = g_pools[t];
  EventQueue& q = s->q[t];
  uint64_t now = now_ms70();
  uint32_t arrived = dnptarg_getMSTime();
  SDNPSESN_EVENT_MODE mode = session_mode(s, t, pt);
  if (mode == SDNPSESN_EVENT_MODE_MOST_RECENT || mode == SDNPSESN_EVENT_MODE_CURRENT) {
    for (int16_t i = q.head; i >= 0; i = p.ev[i].next) {
      Event& e = p.ev[i];
      // Events already sent await a confirm and must stay as reported, so a newer change gets an
      // event of its own.
      if (e.point != point || e.sent) continue;
      // CURRENT keeps the event's place in the queue and its time and changes only value and
      // flags, while MOST_RECENT moves to the end with a new time.
      if (mode == SDNPSESN_EVENT_MODE_CURRENT) {
        e.value = v;
        e.flags = flags;
        if (t == EV_STR) {
          std::memcpy(g_strData[i], str, strLen);
          g_strLen[i] = strLen;
        }
        return;
      }
      arrived = e.arrivedMs;  // the replacement keeps the hold time of the change it replaces
      unlink_event(s, t, i);
      break;
    }
  }
  // Comes after MOST_RECENT has freed its slot, so at a queue that was just full the replacement
  // needs no victim.
  uint16_t limit = session_limit(s, t);
  // The pool is shared, so it can run dry while this session is still below its own limit.
  if (q.count >= limit || p.freeHead < 0) {
    // The oldest unsent event of this session makes room; with none, the new one is lost.
    int16_t victim = -1;
    if (s->cfg.deleteOldestEvent)
      for (int16_t i = q.head; i >= 0; i = p.ev[i].next)
        if (!p.ev[i].sent) {
          victim = i;
          break;
        }
    s->overflow = true;
    // Returns with the flag set: events were lost here as much as when an old one is pushed out.
    if (victim < 0 || limit == 0) return;
    unlink_event(s, t, victim);
  }
  int16_t i = alloc_event(t);
  if (i < 0) return;
  Event& e = p.ev[i];
  e.timeMs = now;
  e.arrivedMs = arrived;
  e.value = v;
  e.point = point;
  e.flags = flags;
  e.cls = cls;
  e.sesn = s->index;
  e.sent = 0;
  // Added at the tail, which keeps each queue in order of arrival and lets the search for a victim
  // start at the head.
  e.prev = q.tail;
  e.next = -1;
  if (q.tail >= 0) p.ev[q.tail].next = i; else q.head = i;
  q.tail = i;
  q.count++;
  // strLen must not exceed DNP_MAX_STRING; scan_family passes that limit when it fetches the
  // string.
  if (t == EV_STR) {
    uint8_t n = strLen;
    std::memcpy(g_strData[i], str, n);
    g_strLen[i] = n;
  }
  count_add(s, e);
}

// Records which kind of response carried the event, so that a confirm for one kind doesn't remove
// events of the other. The caller sets markAs beforehand.
void events_markSent(SDNPSESN* s, EvType t, int16_t i) {
  Event& e = g_pools[t].ev[i];
  if (e.sent) return;
  e.sent = s->markAs == SENT_UNSOL ? uint8_t(SENT_UNSOL) : uint8_t(SENT_RESP);
  s->classSent[class_index(e.cls)]++;
}

void events_removeSent(SDNPSESN* s, uint8_t kind) {
  bool removed = false;
  for (int t = 0; t < EV_NTYPES; ++t) {
    Pool& p = g_pools[t];
    for (int16_t i = s->q[t].head; i >= 0;) {
      // Read before unlink_event, which reuses next for the free list.
      int16_t next = p.ev[i].next;
      if (p.ev[i].sent == kind) {
        unlink_event(s, EvType(t), i);
        removed = true;
      }
      i = next;
    }
  }
  // Room has been made, so the overflow no longer stands.
  if (removed) s->overflow = false;
  refresh_since(s);
}

// For a response that was not confirmed: its events count as unsent again, keep their place in the
// queue and go out with a later one.
void events_unmarkSent(SDNPSESN* s, uint8_t kind) {
  for (int t = 0; t < EV_NTYPES; ++t) {
    Pool& p = g_pools[t];
    for (int16_t i = s->q[t].head; i >= 0; i = p.ev[i].next) {
      Event& e = p.ev[i];
      if (e.sent != kind) continue;
      e.sent = 0;
      s->classSent[class_index(e.cls)]--;
    }
  }
  refresh_since(s);
}

void events_clearSession(SDNPSESN* s) {
  if (!g_ready) init_pools();
  for (int t = 0; t < EV_NTYPES; ++t)
    while (s->q[t].head >= 0) unlink_event(s, EvType(t), s->q[t].head);
  for (int c = 0; c < 3; ++c) s->classCount[c] = s->classSent[c] = 0;
}

// Counts unsent events in the classes of the mask: 5 queued with 2 sent gives 3.
uint16_t events_available(const SDNPSESN* s, uint8_t classMask) {
  uint16_t n = 0;
  for (int c = 0; c < 3; ++c)
    if (classMask & (1 << c)) n = uint16_t(n + s->classCount[c] - s->classSent[c]);
  return n;
}

namespace {

// Asks the database for each point of one type whether it changed and queues an event if so.
// Points the database returns as null are passed over.
void scan_family(SDNPSESN* s, EvType t) {
  void* db = s->db;
  DNPDATA_ANALOG_VALUE v{};
  uint8_t flags = 0;
  switch (t) {
    case EV_BIN:
      for (uint16_t n = 0, q = sdnpdata_binInQuantity(db); n < q; ++n) {
        void* pt = sdnpdata_binInGetPoint(db, n);
        // A binary event has its state in flags; v stays zero.
        if (pt && sdnpdata_binInChanged(s, n, pt, &flags))
          events_add(s, t, n, pt, sdnpdata_binInEventClass(pt), flags, v, nullptr, 0);
      }
      break;
    case EV_ANLG:
      for (uint16_t n = 0, q = sdnpdata_anlgInQuantity(db); n < q; ++n) {
        void* pt = sdnpdata_anlgInGetPoint(db, n);
        if (pt && sdnpdata_anlgInChanged(s, n, pt, &v, &flags))
          events_add(s, t, n, pt, sdnpdata_anlgInEventClass(pt), flags, v, nullptr, 0);
      }
      break;
    case EV_CNTR:
      for (uint16_t n = 0, q = sdnpdata_binCntrQuantity(db); n < q; ++n) {
        void* pt = sdnpdata_binCntrGetPoint(db, n);
        uint32_t c = 0;
        if (pt && sdnpdata_binCntrChanged(s, n, pt, &c, &flags)) {
          // The counter is stored in a signed field with its bits kept: 0xFFFFFFFF is held as -1.
          v = {DNPDATA_VALUE_LONG, int32_t(c), 0};
          events_add(s, t, n, pt, sdnpdata_binCntrEventClass(pt), flags, v, nullptr, 0);
        }
      }
      break;
    case EV_FRZN:
      for (uint16_t n = 0, q = sdnpdata_frznCntrQuantity(db); n < q; ++n) {
        void* pt = sdnpdata_frznCntrGetPoint(db, n);
        uint32_t c = 0;
        if (pt && sdnpdata_frznCntrChanged(pt, &c, &flags)) {
          v = {DNPDATA_VALUE_LONG, int32_t(c), 0};
          events_add(s, t, n, pt, sdnpdata_frznCntrEventClass(pt), flags, v, nullptr, 0);
        }
      }
      break;
    case EV_STR:
      for (uint16_t n = 0, q = sdnpdata_strQuantity(db); n < q; ++n) {
        void* pt = sdnpdata_strGetPoint(db, n);
        uint8_t buf[DNP_MAX_STRING];
        uint8_t len = 0;
        if (pt && sdnpdata_strChanged(s, n, pt, DNP_MAX_STRING, buf, &len)) {
          // an empty string has no object variation to carry it
          if (len == 0) continue;
          events_add(s, t, n, pt, sdnpdata_strEventClass(pt), 0, v, buf, len);
        }
      }
      break;
    default: break;
  }
}

struct ScanParam {
  SDNPSESN* s;
  EvType t;
};
// Static, since each running scan timer keeps a pointer to its entry.
ScanParam g_scanParams[DNP_MAX_SESSIONS][EV_NTYPES];

uint32_t scan_period(const SDNPSESN* s, EvType t) {
  switch (t) {
    case EV_BIN: return s->cfg.binaryInputScanPeriod;
    case EV_CNTR: return s->cfg.binaryCounterScanPeriod;
    case EV_FRZN: return s->cfg.frozenCounterScanPeriod;
    case EV_ANLG: return s->cfg.analogInputScanPeriod;
    default: return s->cfg.stringScanPeriod;
  }
}

void scan_expired(void* p) {
  auto* sp = static_cast<ScanParam*>(p);
  SDNPSESN* s = sp->s;
  // A closed session isn't rearmed, which ends its scans.
  if (!s->open) return;
  // Rearmed before the scan, so that the time the scan takes doesn't stretch the period.
  timer_start(&s->scanTimer[sp->t], scan_period(s, sp->t), scan_expired, sp);
  scan_family(s, sp->t);
  // New events may be due for an unsolicited response at once.
  unsol_check(s);
}

}  // namespace

void scan_start(SDNPSESN* s) {
  for (int t = 0; t < EV_NTYPES; ++t) {
    uint32_t period = scan_period(s, EvType(t));
    // A period of 0 turns off scanning for this type.
    if (!period) continue;
    g_scanParams[s->index][t] = {s, EvType(t)};
    timer_start(&s->scanTimer[t], period, scan_expired, &g_scanParams[s->index][t]);
  }
}

}  // namespace dnp
