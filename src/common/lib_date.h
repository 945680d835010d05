// Date routines: the compact clock record, leap years, day counts since 1 January 2000
// and date validation.
#pragma once
#include <cstddef>
#include <cstdint>

// One byte per field; year is years since 2000, week 0 = Sunday.
struct TIMER {
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t year;
  uint8_t month;
  uint8_t day;
  uint8_t week;
};
static_assert(sizeof(TIMER) == 7 && offsetof(TIMER, year) == 3 && offsetof(TIMER, week) == 6);

// 1 for a Gregorian leap year, else 0.
int leapyear(uint16_t year);
// Days in a month of a full year (2000..), 0 for a month outside 1..12.
int month_days(int year, int month);
// Days since 1 January 2000 (a year below 100 counts from 2000); negative on a bad date:
// -1 year, -2 month, -3 day of a 30/31-day month, -4 / -5 February in a leap / common year.
int diff_day(int year, int month, int day);
// 1 when the record holds a valid date and time, else 0.
int filt_date(const TIMER* t);
