// Enable window: the deadline from the marker's change time and "Days", the
// "Days" 0 rule, the first second past the window, and no marker at all.
#include <gtest/gtest.h>

#include "KUVLog/log_internal.h"

namespace {

// Runs logEnableWindow over a table of settings, marker states and clock readings, and compares
// all three fields of the returned window with the row. The current time is passed in as an
// argument, so the edges of the window are hit to the second without waiting.
TEST(EnableWindow, FromSettingsMarkerAndNow) {
  constexpr int64_t T = 1700000000;  // the marker's change time
  constexpr int64_t D = 86400;
  struct Row {
    const char *what;
    int32_t enabled, days, hasMarker;
    int64_t changeTime, now;
    LogWindow expected;  // {enabled, days, deadLine}
  };
  // On lasts while now < deadLine, where deadLine is changeTime plus the effective days times D.
  // With one day, T + D - 1 is still on and T + D is off. A deadLine of -1 stands for no window,
  // and enabled then follows the setting alone, however late the clock is.
  const Row rows[] = {
      {"off: no window, marker unused", 0, 5, 1, T, T, {0, 5, -1}},
      {"Days absent: one day", 1, 1, 1, T, T, {1, 1, T + D}},
      {"last second of the window", 1, 1, 1, T, T + D - 1, {1, 1, T + D}},
      {"first second past it", 1, 1, 1, T, T + D, {0, 1, T + D}},
      {"Days 0 takes Enabled 3", 3, 0, 1, T, T + 2 * D, {1, 3, T + 3 * D}},
      {"Days 0 takes Enabled 1", 1, 0, 1, T, T + D, {0, 1, T + D}},
      {"Days 0 with Enabled 0", 0, 0, 1, T, T, {0, 0, -1}},
      {"Enabled -1 is on", -1, 2, 1, T, T, {1, 2, T + 2 * D}},
      {"Days 4294967295 reads -1: passed at once", 1, -1, 1, T, T, {0, -1, T - D}},
      {"Days 2147483647 without 32-bit overflow",
       1,
       2147483647,
       1,
       T,
       T,
       {1, 2147483647, T + 2147483647LL * D}},
      {"status unreadable: window in 1970", 1, 1, 1, 0, T, {0, 1, D}},
      {"no marker: no window, on", 1, 1, 0, T, T + 100 * D, {1, 1, -1}},
      {"clock before the marker", 1, 1, 1, T, T - 5 * D, {1, 1, T + D}},
  };
  for (const Row &row : rows) {
    LogWindow w = logEnableWindow(row.enabled, row.days, row.hasMarker, row.changeTime, row.now);
    EXPECT_EQ(w.enabled, row.expected.enabled) << row.what;
    EXPECT_EQ(w.days, row.expected.days) << row.what;
    EXPECT_EQ(w.deadLine, row.expected.deadLine) << row.what;
  }
}

}  // namespace
