#include "common/event.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "map/krv.h"
#include "map/shared.h"
#include "common/timer.h"
#include "map/para_map.h"
#include "platform/board.h"
#include "platform/trace.h"

static timer_t sec_t;
static bool sec_t_made = false;

// Mismatch count of the alarm clock; fields not given are wildcards, except that below a
// given month or hour they default to the start of that period.
static int alarm_misses(const EventConfig& e, const struct tm& now) {
  const unsigned l = e.rtc_alarm_lab;
  int miss = 0;
  if (l & 0x10) miss += e.rtc_alarm_month != now.tm_mon + 1;
  if (l & 0x08) miss += e.rtc_alarm_day != now.tm_mday;
  else if (l & 0x10) miss += now.tm_mday != 1;
  if (l & 0x04) miss += e.rtc_alarm_hour != now.tm_hour;
  else if (l & 0x14) miss += now.tm_hour != 0;
  if (l & 0x02) miss += e.rtc_alarm_minute != now.tm_min;
  else if (l & 0x16) miss += now.tm_min != 0;
  if (l & 0x01) miss += e.rtc_alarm_second != now.tm_sec;
  else if (l & 0x17) miss += now.tm_sec != 0;
  return miss;
}

static bool timed_due(unsigned type, const struct tm& now) {
  switch (type & 3) {
    case 0: return now.tm_sec == 0;
    case 1: return now.tm_min == 0 && now.tm_sec == 0;
    case 2: return now.tm_hour == 0 && now.tm_min == 0 && now.tm_sec == 0;
    default: return now.tm_hour == 12 && now.tm_min == 0 && now.tm_sec == 0;
  }
}

static bool calendar_due(unsigned type, const struct tm& now) {
  if (now.tm_hour != 0 || now.tm_min != 0 || now.tm_sec != 0) return false;
  switch (type & 3) {
    case 0: return now.tm_wday == 1;
    case 1: return now.tm_mday == 1;
    default: return now.tm_mon == 0 && now.tm_mday == 1;
  }
}

unsigned rtc_event_sems(const EventConfig& e, const struct tm& now) {
  unsigned sems = 0;
  if (e.rtc_sec_lab) sems |= 1u << SEM_SECOND;
  if ((e.rtc_alarm_lab & 0x80) && alarm_misses(e, now) == 0) sems |= 1u << SEM_ALARM;
  if (e.rtc_timev_lab && timed_due(e.rtc_timev_type, now)) sems |= 1u << SEM_TIMEV;
  if (e.rtc_calev_lab && calendar_due(e.rtc_calev_type, now)) sems |= 1u << SEM_CALEV;
  return sems;
}

// The settings as they stand; the configuration service may be writing them meanwhile.
static EventConfig event_snapshot() {
  return shared_copy_out(*EVENT_PARA_ADDR);
}

void rtc_sec_task(union sigval) {
  if (EVENT_PARA_ADDR == nullptr) return;
  time_t now = platform::clock_now();
  struct tm tm;
  // A time that cannot be broken down skips this tick; the next one tries again.
  if (gmtime_r(&now, &tm) == nullptr) {
    std::fprintf(stderr, "gmtime: %s\n", std::strerror(errno));
    return;
  }
  unsigned sems = rtc_event_sems(event_snapshot(), tm);
  for (int n = 0; n < SEM_NUM; ++n)
    if (sems & (1u << n)) LNXsysSemGive(&SemID, n);
}

void ev_rtc_init() {
  if (create_timer(rtc_sec_task, 3, &sec_t) != 0) std::exit(-1);
  sec_t_made = true;
  trace(TRACE_MSG, "ev_rtc_init-->create_timer\n");
  if (!init_timer(sec_t, 1000, 1)) {
    std::fprintf(stderr, "fail to timer_settime: %s\n", std::strerror(errno));
    std::exit(-1);
  }
}

void ev_rtc_close() {
  if (!sec_t_made) return;
  close_timer(sec_t);
  sec_t_made = false;
}

void ev_sec_cfg(int enable) { st(EVENT_PARA_ADDR->rtc_sec_lab, enable & 1); }

void ev_time_cfg(int enable, int type) {
  st(EVENT_PARA_ADDR->rtc_timev_lab, enable & 1);
  st(EVENT_PARA_ADDR->rtc_timev_type, type);
}

void ev_cale_cfg(int enable, int type) {
  st(EVENT_PARA_ADDR->rtc_calev_lab, enable & 1);
  st(EVENT_PARA_ADDR->rtc_calev_type, type);
}

void ev_clk_cfg(int flags, int month, int day, int hour, int minute, int second) {
  EventConfig* e = EVENT_PARA_ADDR;
  st(e->rtc_alarm_lab, flags);
  st(e->rtc_alarm_month, month);
  st(e->rtc_alarm_day, day);
  st(e->rtc_alarm_hour, hour);
  st(e->rtc_alarm_minute, minute);
  st(e->rtc_alarm_second, second);
}
