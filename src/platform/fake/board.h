// A board for tests and fuzzers: the clock is a number (setting it reaches nothing else),
// the RTC accepts every write, and every other device is unsupported.
#pragma once
#include "platform/board.h"

namespace platform {

class FakeBoard : public Board {
 public:
  time_t now = 1700000000;
  int rtc_sets = 0;

  const char* name() const override { return "fake"; }
  int rtc_set(const struct tm&) override { return ++rtc_sets, 0; }
  int clock_get(struct timespec* ts) override {
    ts->tv_sec = now;
    ts->tv_nsec = 0;
    return 0;
  }
  int clock_set(const struct timespec* ts) override {
    now = ts->tv_sec;
    return 0;
  }
};

}  // namespace platform
