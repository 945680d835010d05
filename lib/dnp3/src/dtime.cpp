/*
 * Converts between calendar fields and milliseconds since 1970-01-01, through a day count in both
 * directions. mSecsAndSecs holds seconds and milliseconds together, and no time zone is applied.
 */
#include "dnp3/dnptarg.h"
#include "dnp3/stack.h"

namespace {
// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}
}  // namespace

uint64_t dnpdtime_dateTimeToMSSince70(const DNPDTIME* t) {
  // A month or day out of range is read as 1.
  unsigned month = t->month >= 1 && t->month <= 12 ? t->month : 1;
  unsigned day = t->dayOfMonth >= 1 && t->dayOfMonth <= 31 ? t->dayOfMonth : 1;
  int64_t days = days_from_civil(t->year, month, day);
  // Dates before 1970 have no unsigned value and give 0.
  if (days < 0) return 0;
  return uint64_t(days) * 86400000ull + uint64_t(t->hour) * 3600000ull +
         uint64_t(t->minutes) * 60000ull + t->mSecsAndSecs;
}

void dnpdtime_msSince70ToDateTime(DNPDTIME* out, uint64_t ms) {
  *out = {};
  int64_t z = int64_t(ms / 86400000ull);
  uint32_t rem = uint32_t(ms % 86400000ull);
  // Monday is 1 and Sunday 7: day 0 gives (0 + 3) % 7 + 1 = 4.
  out->dayOfWeek = uint8_t((z + 3) % 7 + 1);  // 1970-01-01 was a Thursday
  z += 719468;
  int64_t era = z / 146097;
  unsigned doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = int64_t(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns March-based months 0 to 11 back into 3 to 12, 1 and 2.
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  out->year = uint16_t(y + (m <= 2));
  out->month = uint8_t(m);
  out->dayOfMonth = uint8_t(d);
  out->hour = uint8_t(rem / 3600000u);
  out->minutes = uint8_t(rem / 60000u % 60);
  out->mSecsAndSecs = uint16_t(rem % 60000u);
  out->qualifier = DNPDTIME_ABSOLUTE;
}

void dnpdtime_getDateTime(DNPDTIME* out) {
  *out = {};
  dnptarg_getDateTime(out);
}
