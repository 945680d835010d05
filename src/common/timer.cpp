// Clock reading and setting through the board, and the POSIX timers.
#include "common/timer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "map/krv.h"
#include "platform/board.h"
#include "platform/trace.h"

void get_clock(TIMER* t) {
  time_t now = platform::clock_now();
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  gmtime_r(&now, &tm);
  t->hour = static_cast<uint8_t>(tm.tm_hour);
  t->minute = static_cast<uint8_t>(tm.tm_min);
  t->second = static_cast<uint8_t>(tm.tm_sec);
  t->year = static_cast<uint8_t>(tm.tm_year - 100);
  t->month = static_cast<uint8_t>(tm.tm_mon + 1);
  t->day = static_cast<uint8_t>(tm.tm_mday);
  t->week = static_cast<uint8_t>(tm.tm_wday);
}

void rtc_set_time(const TIMER* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_sec = t->second;
  tm.tm_min = t->minute;
  tm.tm_hour = t->hour;
  tm.tm_mday = t->day;
  tm.tm_mon = t->month - 1;
  tm.tm_year = t->year + 100;
  tm.tm_wday = t->week;
  // The clock is kept and read back in UTC, whatever time zone the process was given.
  time_t when = timegm(&tm);
  if (when < 0) return;
  struct timespec ts = {when, 0};
  if (platform::board().clock_set(&ts) != 0) return;
  if (platform::board().rtc_set(tm) != 0) std::fprintf(stderr, "Open /dev/rtc error.: %s\n", std::strerror(errno));
}

int set_clock(const TIMER* t) {
  rtc_set_time(t);
  return LNXsysSemGive(&SemID, SEM_RTC_SET);
}

int create_timer(void (*func)(union sigval v), int value, timer_t* out) {
  if (func == nullptr || out == nullptr) {
    trace(TRACE_MSG, "You must set parament 1(void (*func)(union sigval v).\r");
    return -1;
  }
  struct sigevent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = func;
  ev.sigev_value.sival_int = value;
  if (timer_create(CLOCK_REALTIME, &ev, out) != 0) {
    std::fprintf(stderr, "Timer_create error.\r\n: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int init_timer(timer_t t, int msec, int periodic) {
  struct itimerspec it;
  std::memset(&it, 0, sizeof it);
  it.it_value.tv_sec = msec / 1000;
  it.it_value.tv_nsec = static_cast<long>(msec % 1000) * 1000000;
  if (periodic) it.it_interval = it.it_value;
  if (timer_settime(t, 0, &it, nullptr) != 0) {
    std::fprintf(stderr, "Timer_settime error.\r\n");
    return 0;
  }
  return 1;
}

void close_timer(timer_t t) { timer_delete(t); }
