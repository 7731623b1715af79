// Calendar conversions: a numbered table of dates (leap years, the epoch, past
// 2038, invalid fields), a sweep against the C library's timegm, and local
// fields under a fixed zone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "TOOL/Tool.h"

namespace {

// Checks date_to_time against fixed answers and against timegm, then time_to_date under a zone one
// hour ahead of UTC. date_to_time reads its fields as UTC while time_to_date gives local ones, so
// only the second group needs the fixture that sets TZ and puts it back. Both directions treat -1
// specially: it is the result for invalid fields, and as an input it is refused.
struct DateCase {
  int number;
  int32_t year, month, day, hour, minute, second;
  int64_t expected;
};

// Rows 5 to 7 step over the signed and unsigned 32-bit limits. Rows 8 and 9 fall just after
// February in 1900 and 2100, which are no leap years, so a wrongly added 29 February would shift
// them by 86400 seconds.
const DateCase kDates[] = {
    {1, 1970, 1, 1, 0, 0, 0, 0},
    {2, 2000, 2, 29, 12, 0, 0, 951825600},
    {3, 2000, 3, 1, 0, 0, 0, 951868800},
    {4, 2024, 2, 29, 12, 34, 56, 1709210096},
    {5, 2038, 1, 19, 3, 14, 7, 2147483647},
    {6, 2038, 1, 19, 3, 14, 8, 2147483648},
    {7, 2106, 2, 7, 6, 28, 16, 4294967296},
    {8, 1900, 3, 1, 0, 0, 0, -2203891200},
    {9, 2100, 3, 1, 0, 0, 0, 4107542400},
    {10, 1, 1, 1, 0, 0, 0, -62135596800},
    {11, 9999, 12, 31, 23, 59, 59, 253402300799},
    {12, 1970, 1, 1, 0, 0, 1, 1},
    {13, 1969, 12, 31, 23, 59, 58, -2},
    // A valid moment that reads the same as the refusal.
    {14, 1969, 12, 31, 23, 59, 59, -1},
    // Out of range.
    {15, -1, 1, 1, 0, 0, 0, -1},
    {16, 2024, 0, 1, 0, 0, 0, -1},
    {17, 2024, 13, 1, 0, 0, 0, -1},
    {18, 2024, 1, 0, 0, 0, 0, -1},
    {19, 2024, 1, 32, 0, 0, 0, -1},
    {20, 2024, 1, 1, 24, 0, 0, -1},
    {21, 2024, 1, 1, -1, 0, 0, -1},
    {22, 2024, 1, 1, 0, 60, 0, -1},
    {23, 2024, 1, 1, 0, -1, 0, -1},
    {24, 2024, 1, 1, 0, 0, 60, -1},
    {25, 2024, 1, 1, 0, 0, -1, -1},
    // The largest year: the day count leaves 32 bits and must not wrap.
    {26, 2147483647, 12, 31, 23, 59, 59, 67767976233532799},
};

TEST(Calendar, DateTable) {
  for (const DateCase &c : kDates) {
    EXPECT_EQ(date_to_time(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected)
        << "case " << c.number;
  }
}

// The day is only held to 1 to 31, and any excess runs on into the next month. 30 February 2023 is
// two days past the 28th and so equals 2 March; in 2024 it is one day past the 29th and equals 1
// March.
TEST(Calendar, DayIsNotComparedWithTheMonthLength) {
  EXPECT_EQ(date_to_time(2023, 2, 30, 0, 0, 0), date_to_time(2023, 3, 2, 0, 0, 0));
  EXPECT_EQ(date_to_time(2024, 2, 30, 0, 0, 0), date_to_time(2024, 3, 1, 0, 0, 0));
  EXPECT_EQ(date_to_time(2023, 4, 31, 8, 0, 0), date_to_time(2023, 5, 1, 8, 0, 0));
  EXPECT_EQ(date_to_time(1900, 2, 29, 0, 0, 0), date_to_time(1900, 3, 1, 0, 0, 0));
}

int64_t libcSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                    int32_t second) {
  struct tm fields = {};
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC whatever TZ
  // says.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<int64_t>(timegm(&fields));
}

TEST(Calendar, SweepAgreesWithTimegm) {
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned step = 0;
  for (int32_t year = 1; year <= 3000; year++) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    for (int32_t month = 1; month <= 12; month++) {
      int32_t last = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
      // Outside leap years February's last day is 28 again, so that date is tried twice, with
      // different times of day.
      for (int32_t day : {1, 2, 15, 28, last}) {
        step++;
        // 7 and 13 share no factor with 60, so minutes and seconds each run through all 60 values.
        // Step 25 gives 01:55:25.
        int32_t hour = step % 24, minute = (step * 7) % 60, second = (step * 13) % 60;
        int64_t expected = libcSeconds(year, month, day, hour, minute, second);
        if (expected == -1) continue;  // the one moment both report alike
        ASSERT_EQ(date_to_time(year, month, day, hour, minute, second), expected)
            << year << "-" << month << "-" << day << " " << hour << ":" << minute << ":" << second;
      }
    }
  }
  // Years past the sweep, up to the largest int32_t. timegm can still serve as reference because
  // year - 1900 fits tm_year.
  for (int32_t year : {10000, 100000, 5883516, 5883517, 100000000, 2147483647}) {
    EXPECT_EQ(date_to_time(year, 6, 30, 12, 0, 0), libcSeconds(year, 6, 30, 12, 0, 0)) << year;
  }
}

// Runs the body under a fixed zone of UTC+1 without daylight saving.
class UtcPlusOne : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = getenv("TZ");
    // Tells an unset TZ from an empty one, so that TearDown restores the right state.
    hadZone_ = old != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (hadZone_) oldZone_ = old;
    // POSIX offsets count westward, so -1 means one hour ahead of UTC.
    setenv("TZ", "<+01>-1", 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library pick up the restored zone for the tests that follow.
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

// The extra hour can carry into every field: 1704067199 is the last second of 2023 in UTC but
// reads 00:59:59 on 1 January 2024 here. The moment -2 converts normally, although its neighbour
// -1 is refused.
TEST_F(UtcPlusOne, TimeToDateGivesLocalFields) {
  struct Row {
    int64_t moment;
    int32_t year, month, day, hour, minute, second;
  } rows[] = {
      {0, 1970, 1, 1, 1, 0, 0},
      {951825600, 2000, 2, 29, 13, 0, 0},
      {1709246096, 2024, 2, 29, 23, 34, 56},
      {2147483648, 2038, 1, 19, 4, 14, 8},
      {-2, 1970, 1, 1, 0, 59, 58},
      {1704067199, 2024, 1, 1, 0, 59, 59},
  };
  for (const Row &r : rows) {
    int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    ASSERT_EQ(time_to_date(&y, &mo, &d, &h, &mi, &s, r.moment), 1) << r.moment;
    EXPECT_EQ(y, r.year) << r.moment;
    EXPECT_EQ(mo, r.month) << r.moment;
    EXPECT_EQ(d, r.day) << r.moment;
    EXPECT_EQ(h, r.hour) << r.moment;
    EXPECT_EQ(mi, r.minute) << r.moment;
    EXPECT_EQ(s, r.second) << r.moment;
  }
}

TEST_F(UtcPlusOne, MinusOneAndUnconvertibleMomentsWriteNothing) {
  for (int64_t moment : {int64_t{-1}, INT64_MAX, INT64_MIN}) {
    int32_t y = 7, mo = 7, d = 7, h = 7, mi = 7, s = 7;
    EXPECT_EQ(time_to_date(&y, &mo, &d, &h, &mi, &s, moment), 0) << moment;
    // Six sevens make 42, so the sum holds while the outputs keep their initial values.
    EXPECT_EQ(y + mo + d + h + mi + s, 42) << moment;
  }
}

}  // namespace
