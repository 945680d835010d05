// The once-a-second matching of the event settings, as (settings, UTC time) -> semaphores.
#include <gtest/gtest.h>

#include <ctime>

#include "map/krv.h"
#include "common/event.h"

namespace {

// The label picks the fields that count: 0x80 enables the alarm, 0x10 is month, 0x08 day, 0x04
// hour, 0x02 minute and 0x01 second. 0x87 is a daily time.
EventConfig alarm(uint8_t lab, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  EventConfig e{};
  e.rtc_alarm_lab = lab;
  e.rtc_alarm_month = month;
  e.rtc_alarm_day = day;
  e.rtc_alarm_hour = hour;
  e.rtc_alarm_minute = minute;
  e.rtc_alarm_second = second;
  return e;
}
// Types 0 to 3 mean each minute, each hour, midnight and noon.
EventConfig timed(uint8_t type) {
  EventConfig e{};
  e.rtc_timev_lab = 1;
  e.rtc_timev_type = type;
  return e;
}
// Type 0 fires on Mondays, 1 on the first of the month, 2 and 3 on 1 January, in each case at
// 00:00:00.
EventConfig calendar(uint8_t type) {
  EventConfig e{};
  e.rtc_calev_lab = 1;
  e.rtc_calev_type = type;
  return e;
}
EventConfig second_tick() {
  EventConfig e{};
  e.rtc_sec_lab = 1;
  return e;
}

// "YYYY-MM-DD hh:mm:ss" in UTC, with the weekday filled in.
struct tm at(const char* s) {
  struct tm t {};
  strptime(s, "%Y-%m-%d %H:%M:%S", &t);
  time_t u = timegm(&t);
  gmtime_r(&u, &t);
  return t;
}

// One bit per semaphore number, so a single value can report several events in the same second.
constexpr unsigned S4 = 1u << SEM_ALARM, S5 = 1u << SEM_SECOND, S6 = 1u << SEM_TIMEV, S7 = 1u << SEM_CALEV;

}  // namespace

TEST(RtcSecTask, EventMatching) {
  struct Case {
    const char* what;
    EventConfig e;
    const char* now;
    unsigned sems;
  };
  // Fields left out of an alarm are not treated alike. Month alone means the 1st at 00:00:00, hour
  // alone means minute and second 0, and minute alone means second 0 of any hour. Day alone leaves
  // the time open and matches all day long, as does an alarm with no field on any day. Type 7
  // counts as 3, since 7 & 3 = 3, and so fires at noon.
  const Case cases[] = {
      {"nothing enabled", EventConfig{}, "2024-05-06 00:00:00", 0},
      {"second tick", second_tick(), "2024-05-06 13:14:15", S5},
      {"alarm 08:30:00 daily, hit", alarm(0x87, 0, 0, 8, 30, 0), "2024-05-06 08:30:00", S4},
      {"alarm 08:30:00 daily, other day", alarm(0x87, 0, 0, 8, 30, 0), "2025-12-31 08:30:00", S4},
      {"alarm 08:30:00 daily, a second late", alarm(0x87, 0, 0, 8, 30, 0), "2024-05-06 08:30:01", 0},
      {"alarm 08:30:00 daily, wrong hour", alarm(0x87, 0, 0, 9, 30, 0), "2024-05-06 08:30:00", 0},
      {"alarm month 3: 1 March 00:00:00", alarm(0x90, 3, 0, 0, 0, 0), "2024-03-01 00:00:00", S4},
      {"alarm month 3: not on the 2nd", alarm(0x90, 3, 0, 0, 0, 0), "2024-03-02 00:00:00", 0},
      {"alarm month 3: not at 00:00:01", alarm(0x90, 3, 0, 0, 0, 0), "2024-03-01 00:00:01", 0},
      {"alarm month 3: not in April", alarm(0x90, 3, 0, 0, 0, 0), "2024-04-01 00:00:00", 0},
      {"alarm day 15: any second of the day", alarm(0x88, 0, 15, 0, 0, 0), "2024-07-15 17:42:09", S4},
      {"alarm day 15: not the 16th", alarm(0x88, 0, 15, 0, 0, 0), "2024-07-16 17:42:09", 0},
      {"alarm with no field: every second", alarm(0x80, 0, 0, 0, 0, 0), "2024-07-16 17:42:09", S4},
      {"alarm not enabled", alarm(0x07, 0, 0, 8, 30, 0), "2024-05-06 08:30:00", 0},
      {"alarm hour 6: minutes default to 0", alarm(0x84, 0, 0, 6, 0, 0), "2024-05-06 06:00:00", S4},
      {"alarm hour 6: not at 06:01:00", alarm(0x84, 0, 0, 6, 0, 0), "2024-05-06 06:01:00", 0},
      {"alarm minute 5: any hour, second 0", alarm(0x82, 0, 0, 0, 5, 0), "2024-05-06 23:05:00", S4},
      {"alarm minute 5: not second 1", alarm(0x82, 0, 0, 0, 5, 0), "2024-05-06 23:05:01", 0},
      {"timed every minute", timed(0), "2024-05-06 13:14:00", S6},
      {"timed every minute, off", timed(0), "2024-05-06 13:14:01", 0},
      {"timed every hour", timed(1), "2024-05-06 13:00:00", S6},
      {"timed every hour, off", timed(1), "2024-05-06 13:01:00", 0},
      {"timed daily 00:00:00", timed(2), "2024-05-06 00:00:00", S6},
      {"timed daily 00:00:00, not at noon", timed(2), "2024-05-06 12:00:00", 0},
      {"timed daily 12:00:00", timed(3), "2024-05-06 12:00:00", S6},
      {"timed daily 12:00:00, not at midnight", timed(3), "2024-05-06 00:00:00", 0},
      {"timed type uses the low 2 bits", timed(7), "2024-05-06 12:00:00", S6},
      {"calendar weekly, Monday", calendar(0), "2024-05-06 00:00:00", S7},
      {"calendar weekly, Tuesday", calendar(0), "2024-05-07 00:00:00", 0},
      {"calendar weekly, Monday 00:00:01", calendar(0), "2024-05-06 00:00:01", 0},
      {"calendar monthly", calendar(1), "2024-06-01 00:00:00", S7},
      {"calendar monthly, the 2nd", calendar(1), "2024-06-02 00:00:00", 0},
      {"calendar yearly", calendar(2), "2025-01-01 00:00:00", S7},
      {"calendar yearly (type 3)", calendar(3), "2025-01-01 00:00:00", S7},
      {"calendar yearly, 1 February", calendar(2), "2025-02-01 00:00:00", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(rtc_event_sems(c.e, at(c.now)), c.sems) << c.what;

  // The first of a month at midnight satisfies all four sources at once: an alarm without fields,
  // the second tick, the minute event (type 0) and the monthly event. The result must hold all
  // their bits together, so no source may hide another.
  EventConfig all = alarm(0x80, 0, 0, 0, 0, 0);
  all.rtc_sec_lab = 1;
  all.rtc_timev_lab = 1;
  all.rtc_calev_lab = 1;
  all.rtc_calev_type = 1;
  EXPECT_EQ(rtc_event_sems(all, at("2024-06-01 00:00:00")), S4 | S5 | S6 | S7);
}
