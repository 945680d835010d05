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

}  // namespace dnp
