#include "timer.h"

#include "dnp3/dnptarg.h"
#include "dnp3/stack.h"

namespace dnp {

namespace {
Timer* g_active = nullptr;

struct PolledTimer {
  bool active;
  uint32_t due;
  DNPTARG_TIMER_CALLBACK cb;
  void* param;
} g_polled;

void unlink(Timer* t) {
  for (Timer** pp = &g_active; *pp; pp = &(*pp)->next) {
    if (*pp == t) {
      *pp = t->next;
      break;
    }
  }
  t->next = nullptr;
  t->active = false;
}

void target_expired(void*);

void reschedule() {
  if (!g_active) {
    dnptarg_cancelTimer();
    return;
  }
  uint32_t now = dnptarg_getMSTime();
  uint32_t soonest = g_active->expiry;
  // The signed difference orders expiries across the 32-bit wrap: 0x10 minus 0xFFFFFFF0 is 32, so
  // 0x10 counts as later.
  for (Timer* t = g_active->next; t; t = t->next)
    if (int32_t(t->expiry - soonest) < 0) soonest = t->expiry;
  uint32_t delay = ms_reached(now, soonest) ? 0 : soonest - now;
  dnptarg_startTimer(delay, target_expired, nullptr);
}

void target_expired(void*) {
  // Callbacks may start and cancel timers, so search again after each one.
  for (;;) {
    uint32_t now = dnptarg_getMSTime();
    Timer* due = nullptr;
    for (Timer* t = g_active; t; t = t->next)
      if (ms_reached(now, t->expiry) && (!due || int32_t(t->expiry - due->expiry) < 0)) due = t;
    if (!due) break;
    // Unlinked before its callback runs, so that the callback can start the same timer again.
    unlink(due);
    due->cb(due->param);
  }
  reschedule();
}
}  // namespace

void polled_due(Soonest& s) {
  if (g_polled.active) s.add(g_polled.due);
}

void timer_start(Timer* t, uint32_t ms, void (*cb)(void*), void* param) {
  // Linking a timer that is already in the list would make the list loop.
  if (t->active) unlink(t);
  t->expiry = dnptarg_getMSTime() + ms;
  t->cb = cb;
  t->param = param;
  t->active = true;
  t->next = g_active;
  g_active = t;
  reschedule();
}

void timer_cancel(Timer* t) {
  if (!t->active) return;
  unlink(t);
  reschedule();
}

}  // namespace dnp

void dnptimer_initialize() {
  dnp::g_active = nullptr;
  dnp::g_polled = {};
}

void dnppltmr_startTimer(uint32_t msTimeout, DNPTARG_TIMER_CALLBACK callback, void* param) {
  dnp::g_polled = {true, dnptarg_getMSTime() + msTimeout, callback, param};
}

void dnppltmr_cancelTimer() { dnp::g_polled.active = false; }

void dnppltmr_checkTimer() {
  if (!dnp::g_polled.active || !dnp::ms_reached(dnptarg_getMSTime(), dnp::g_polled.due)) return;
  // Cleared first, so that the callback can arm the timer again.
  dnp::g_polled.active = false;
  if (dnp::g_polled.cb) dnp::g_polled.cb(dnp::g_polled.param);
}
