// Stack timers multiplexed onto the single target timer.
#pragma once
#include <cstdint>

namespace dnp {

struct Timer {
  uint32_t expiry = 0;
  bool active = false;
  void (*cb)(void*) = nullptr;
  void* param = nullptr;
  Timer* next = nullptr;
};

void timer_start(Timer* t, uint32_t ms, void (*cb)(void*), void* param);
void timer_cancel(Timer* t);
inline bool timer_running(const Timer* t) { return t->active; }
// Wrap-safe "a is at or after b" for the 32-bit millisecond count.
inline bool ms_reached(uint32_t now, uint32_t when) { return int32_t(now - when) >= 0; }

// The earliest of a few moments on the millisecond count (wrap-safe).
struct Soonest {
  bool any = false;
  uint32_t at = 0;
  void add(uint32_t when) {
    if (!any || int32_t(when - at) < 0) at = when;
    any = true;
  }
  // Milliseconds from now until the earliest moment (0 when reached), -1 when none was added.
  int32_t ms_from(uint32_t now) const { return !any ? -1 : ms_reached(now, at) ? 0 : int32_t(at - now); }
};

// Adds when the polled timer (dnppltmr_*) falls due, if it runs.
void polled_due(Soonest& s);

}  // namespace dnp
