/*
 * Calendar arithmetic and validation that rest on month_days, which takes February's length from
 * leapyear and gives 0 for a bad month.
 */
#include "common/lib_date.h"

int leapyear(uint16_t year) { return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0; }

int month_days(int year, int month) {
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && leapyear(static_cast<uint16_t>(year))) return 29;
  return days[month - 1];
}

// Whole years are added first, then whole months, then the day less one: 1 March 2001 gives 366 +
// 31 + 28 + 0 = 425. Years above 65535 are refused because leapyear takes 16 bits.
int diff_day(int year, int month, int day) {
  if (year >= 0 && year < 100) year += 2000;
  if (year < 2000 || year > 65535) return -1;
  if (month < 1 || month > 12) return -2;
  if (day < 1 || day > month_days(year, month)) {
    if (month != 2) return -3;
    return leapyear(static_cast<uint16_t>(year)) ? -4 : -5;
  }
  int n = 0;
  for (int y = 2000; y < year; ++y) n += 365 + leapyear(static_cast<uint16_t>(y));
  for (int m = 1; m < month; ++m) n += month_days(year, m);
  return n + day - 1;
}

int filt_date(const TIMER* t) {
  if (t == nullptr || t->year >= 100) return 0;
  if (t->month < 1 || t->month > 12) return 0;
  if (t->day < 1 || t->day > month_days(2000 + t->year, t->month)) return 0;
  return t->hour < 24 && t->minute < 60 && t->second < 60 ? 1 : 0;
}
