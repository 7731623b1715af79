// tests/KUVLog/log_clock_test.cc: the wall clock's millisecond through the
// thread's last full reading: what a window proves, the rate it counts with,
// and the readings against the full clock on this machine.
#include "KUVLog/log_clock.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <time.h>

#include <thread>
#include <vector>

#include "TOOL/Tool.h"

namespace {

constexpr int64_t kMs = 1000000;            // nanoseconds
constexpr int64_t kSomeMs = 1798220000000;  // a millisecond since the epoch

TEST(LogClockWindow, CountsTheCyclesLeftInTheMillisecondOrNone) {
  const uint64_t rate = 2000000;  // cycles per millisecond
  const int64_t wall = kSomeMs * kMs;
  struct Case {
    const char *what;
    int64_t wallNs, coarseNs;
    uint64_t rate, cycles;
  } cases[] = {
      {"half of the millisecond left", wall + kMs / 2, wall - 2 * kMs, rate, rate / 2},
      {"all of it", wall, wall - 2 * kMs, rate, rate},
      {"its last nanosecond", wall + kMs - 1, wall - 2 * kMs, rate, 2},
      {"the coarse clock at the reading", wall + 10, wall + 10, rate, (kMs - 10) * rate / kMs},
      {"the coarse clock as far behind as it may be", wall, wall - 50 * kMs, rate, rate},
      {"the coarse clock further behind", wall, wall - 50 * kMs - 1, rate, 0},
      {"the coarse clock ahead (a step back between)", wall, wall + 1, rate, 0},
      {"no coarse clock", wall, -1, rate, 0},
      {"no rate yet", wall, wall - kMs, 0, 0},
      {"a counter without a rate", wall, wall - kMs, UINT64_MAX, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(logClockWindow(c.wallNs, c.coarseNs, c.rate), c.cycles) << c.what;
}

TEST(LogClockRate, IsMeasuredOnlyWhenItCanBeTold) {
  const uint64_t c0 = 1000000000;
  struct Case {
    const char *what;
    int64_t raw1;
    uint64_t cycles1, spread, rate;
  } cases[] = {
      // 3 GHz over 1 ms, lowered by an eighth of the wall clock's lead.
      {"1 ms at 3 GHz", kMs, c0 + 3000000, 100, (3000000 - 100) * 8 / 9},
      {"10 ms at 1 GHz", 10 * kMs, c0 + 10000000, 1, (10000000 - 1) * 8 / 9 / 10},
      {"too short a span", kMs - 1, c0 + 3000000, 100, 0},
      {"too uncertain", kMs, c0 + 3000000, 3001, 0},
      {"a counter standing still", kMs, c0, 1, UINT64_MAX},
      {"a counter going back", kMs, c0 - 5, 1, UINT64_MAX},
      {"slower than any processor", 10 * kMs, c0 + 900000, 1, UINT64_MAX},
      {"faster than any processor", kMs, c0 + 200000000, 1, UINT64_MAX},
  };
  for (const Case &c : cases)
    EXPECT_EQ(logClockRate(0, c0, c.raw1, c.cycles1, c.spread), c.rate) << c.what;
}

// The proof's margin: however fast the counter, a window measured by the
// rate never spans the rest of the millisecond, even when the wall clock runs
// the most the kernel allows ahead of the raw clock (a tenth for the tick,
// a thousandth for frequency and slew) and the rate was measured at the
// edge of its uncertainty.
TEST(LogClockRate, AWindowEndsInsideItsMillisecondAtTheFastestWallClock) {
  for (const uint64_t perMs : {100000ull, 1000000ull, 2600000ull, 3000000ull, 100000000ull}) {
    const uint64_t cycles = perMs * 10;  // over 10 ms of the raw clock
    const uint64_t spread = cycles / 1000;
    const uint64_t rate = logClockRate(0, 0, 10 * kMs, cycles + spread, spread);
    ASSERT_NE(rate, 0u);
    ASSERT_NE(rate, UINT64_MAX);
    for (const int64_t into : {int64_t{0}, kMs / 3, kMs - 1000, kMs - 1}) {
      const uint64_t window = logClockWindow(kSomeMs * kMs + into, kSomeMs * kMs, rate);
      // Wall nanoseconds in `window` cycles at the true rate, run fast.
      const double wallNs = static_cast<double>(window) / static_cast<double>(perMs) *
                            static_cast<double>(kMs) * 1.101;
      EXPECT_LT(wallNs, static_cast<double>(kMs - into)) << perMs << " cycles/ms, " << into;
    }
  }
}

TEST(LogClockHolds, OnlyWhileNeitherCoarseClockNorCounterSayOtherwise) {
  const LogClock clock = {1000, 500, 300, 42, 1};
  struct Case {
    const char *what;
    int64_t coarseNs;
    uint64_t cycles;
    int holds;
  } cases[] = {
      {"the same cycle", 500, 1000, 1},
      {"inside the window", 500, 1299, 1},
      {"at its end", 500, 1300, 0},
      {"a tick since", 4000500, 1100, 0},
      {"a step back since", 400, 1100, 0},
      {"a counter behind the reading", 500, 999, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(logClockHolds(&clock, c.coarseNs, c.cycles), c.holds) << c.what;
  LogClock none = clock;
  none.cyclesLeft = 0;
  EXPECT_EQ(logClockHolds(&none, 500, 1000), 0) << "no window";
}

// What the full clock read just before and just after, in milliseconds, must
// hold the thread's reading between them, over a third of a second of
// readings (some hundreds of millisecond boundaries and ticks); on a machine
// whose wall clock counts with the cycle counter, most of them reuse the last
// full reading.
void readAgainstTheFullClock(int64_t *readings, int64_t *full) {
  LogClock clock = {};
  const int64_t end = std_timer_ms() + 300;
  for (int64_t before = 0; before < end;) {
    before = std_timer_ms();
    const uint64_t lastFull = clock.cycles;
    const int64_t ms = logClockMs(&clock);
    const int64_t after = std_timer_ms();
    ASSERT_LE(before, ms);
    ASSERT_LE(ms, after);
    ++*readings;
    if (clock.cycles != lastFull || clock.counter != 1) ++*full;
  }
}

TEST(LogClockMs, GivesTheFullClocksMillisecond) {
  int64_t readings = 0, full = 0;
  readAgainstTheFullClock(&readings, &full);
  if (logPlatformCyclesUsable() == 0) GTEST_SKIP() << "the wall clock does not count cycles here";
  EXPECT_LT(full * 10, readings) << full << " full readings of " << readings;
}

TEST(LogClockMs, GivesTheFullClocksMillisecondOnThreadsStartingTogether) {
  std::vector<std::thread> threads;
  std::vector<int64_t> readings(4), full(4);
  for (size_t i = 0; i < readings.size(); i++)
    threads.emplace_back(readAgainstTheFullClock, &readings[i], &full[i]);
  for (std::thread &thread : threads) thread.join();
  for (size_t i = 0; i < readings.size(); i++) EXPECT_GT(readings[i], 0) << i;
}

TEST(LogClockCounter, IsNeverReadOnAThreadThatAskedToFaultOnIt) {
  int mode = 0;
  if (prctl(PR_GET_TSC, &mode, 0, 0, 0) != 0) GTEST_SKIP() << "no PR_GET_TSC here";
  int allowed = -1, allowedAgain = -1;
  std::thread faulting([&] {
    // Only system calls on this thread while the counter faults.
    if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) return;
    allowed = logPlatformCyclesAllowed();
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
    allowedAgain = logPlatformCyclesAllowed();
  });
  faulting.join();
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(allowedAgain, 1);
}

}  // namespace
