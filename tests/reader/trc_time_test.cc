// tests/reader/trc_time_test.cc: local milliseconds as calendar text and
// back: years of any number of digits, fractions of one to three digits,
// days that do not exist refused.
#include "trc_time.h"

#include <gtest/gtest.h>

#include "trc_bytes.h"

namespace {

TEST(TrcTime, FormatsAndParsesLocalTimes) {
  EXPECT_EQ(trcFormatStamp(kLabelMs + 123), "2024-03-05 09:07:00.123");
  EXPECT_EQ(trcFormatStamp(0), "1970-01-01 00:00:00.000");
  EXPECT_EQ(trcFormatStamp(-1), "1969-12-31 23:59:59.999");
  EXPECT_EQ(trcFormatStamp(951782400000), "2000-02-29 00:00:00.000");
  // Years of fewer and more than four digits (a label's 64-bit count allows them).
  EXPECT_EQ(trcFormatStamp(-30625858676996), "0999-07-04 01:02:03.004");
  EXPECT_EQ(trcFormatStamp(253402300799999), "9999-12-31 23:59:59.999");
  EXPECT_EQ(trcFormatStamp(253402300800000), "10000-01-01 00:00:00.000");
  int64_t t = 0;
  ASSERT_TRUE(trcParseTime("2024-03-05 09:07:00.123", 0, &t));
  EXPECT_EQ(t, kLabelMs + 123);
  ASSERT_TRUE(trcParseTime("2024-03-05T09:07", 0, &t));
  EXPECT_EQ(t, kLabelMs);
  ASSERT_TRUE(trcParseTime("09:07:01", kLabelMs + 5000000, &t));
  EXPECT_EQ(t, kLabelMs + 1000);
  ASSERT_TRUE(trcParseTime("2000-02-29", 0, &t));
  EXPECT_EQ(t, 951782400000);
  // One to three digits of the second.
  const struct {
    const char *text;
    int64_t ms;
  } fractions[] = {{"09:07:00.1", 100},
                   {"09:07:00.12", 120},
                   {"09:07:00.120", 120},
                   {"09:07:00.007", 7},
                   {"09:07:00.0", 0}};
  for (const auto &f : fractions) {
    ASSERT_TRUE(trcParseTime(f.text, kLabelMs, &t)) << f.text;
    EXPECT_EQ(t, kLabelMs + f.ms) << f.text;
  }
  // Days that do not exist are refused, leap days where they exist are not.
  ASSERT_TRUE(trcParseTime("2024-02-29", 0, &t));
  ASSERT_TRUE(trcParseTime("1600-02-29", 0, &t));
  for (const char *bad : {"", "9:07", "09:60", "24:00", "2024-13-01", "2024-00-10", "2026-02-30",
                          "2026-02-29", "1900-02-29", "2026-04-31", "2026-01-00", "2026-01-32",
                          "09:07:00.", "09:07:00.1234", "09:07:00x", "2024-03-05X09:07"})
    EXPECT_FALSE(trcParseTime(bad, 0, &t)) << bad;
}

}  // namespace
