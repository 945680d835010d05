#include <gtest/gtest.h>

#include "common/lib_date.h"

TEST(LibDate, DiffDay) {
  struct Case {
    int y, m, d, want;
  };
  for (const Case& c : {Case{2000, 1, 1, 0}, Case{2001, 3, 1, 425}, Case{2004, 2, 29, 1520}, Case{2003, 2, 29, -5},
                        Case{2004, 2, 30, -4}, Case{1999, 1, 1, -1}, Case{5, 1, 1, 1827}, Case{2024, 0, 1, -2},
                        Case{2024, 13, 1, -2}, Case{2024, 4, 31, -3}, Case{2024, 5, 0, -3}, Case{2024, 12, 31, 9131}})
    EXPECT_EQ(diff_day(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
}

TEST(LibDate, LeapYear) {
  EXPECT_EQ(leapyear(1900), 0);
  EXPECT_EQ(leapyear(2000), 1);
  EXPECT_EQ(leapyear(2024), 1);
  EXPECT_EQ(leapyear(2023), 0);
  EXPECT_EQ(leapyear(2100), 0);
}

TEST(LibDate, FiltDate) {
  struct Case {
    TIMER t;
    int want;
  };
  for (const Case& c : {Case{{12, 0, 0, 24, 2, 29, 0}, 1}, Case{{12, 0, 0, 24, 2, 30, 0}, 0},
                        Case{{12, 0, 0, 23, 2, 29, 0}, 0}, Case{{23, 59, 59, 99, 12, 31, 0}, 1},
                        Case{{24, 0, 0, 24, 1, 1, 0}, 0}, Case{{0, 60, 0, 24, 1, 1, 0}, 0},
                        Case{{0, 0, 60, 24, 1, 1, 0}, 0}, Case{{0, 0, 0, 100, 1, 1, 0}, 0},
                        Case{{0, 0, 0, 24, 0, 1, 0}, 0}, Case{{0, 0, 0, 24, 6, 31, 0}, 0}, Case{{0, 0, 0, 0, 1, 0, 0}, 0}})
    EXPECT_EQ(filt_date(&c.t), c.want) << int(c.t.year) << "-" << int(c.t.month) << "-" << int(c.t.day) << " "
                                       << int(c.t.hour) << ":" << int(c.t.minute) << ":" << int(c.t.second);
}
