// Clock reads: each one checked against the system clock it stands on, read
// before and after, so that no test depends on how fast it runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <string>

#include "TOOL/Tool.h"

namespace {

// Brackets the library's clock reads between two reads of the system clock and checks their order,
// which holds however long the calls take. Both sides cut fractions to whole milliseconds before
// they are compared. The wall clock must not be set back between the reads.
int64_t wallMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t bootClockMs() {
  struct timespec since;
  clock_gettime(CLOCK_BOOTTIME, &since);
  return static_cast<int64_t>(since.tv_sec) * 1000 + since.tv_nsec / 1000000;
}

TEST(Clock, EpochSecondsAndTimerMilliseconds) {
  int64_t before = time(nullptr);
  int64_t seconds = std_time();
  int64_t after = time(nullptr);
  EXPECT_LE(before, seconds);
  EXPECT_LE(seconds, after);

  int64_t msBefore = wallMs();
  int64_t ms = std_time_ms();
  int64_t timer = std_timer_ms();
  int64_t msAfter = wallMs();
  EXPECT_LE(msBefore, ms);
  EXPECT_LE(ms, timer);
  EXPECT_LE(timer, msAfter);
}

TEST(Clock, LocalTimeIsShiftedByTheZoneOffset) {
  const char *old = getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  // POSIX TZ offsets count westward, so "<+01>-1" is one hour east of UTC and gives tm_gmtoff
  // 3600, a shift of 3600000 ms; "<-0530>5:30" gives -19800 seconds.
  for (const char *zone : {"<+01>-1", "<-0530>5:30", "UTC0"}) {
    setenv("TZ", zone, 1);
    // localtime_r need not notice a changed TZ by itself, so the zone is loaded first.
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    int64_t offsetMs = static_cast<int64_t>(local.tm_gmtoff) * 1000;

    int64_t before = std_timer_ms();
    int64_t localMs = std_local_time_ms();
    int64_t localSeconds = std_local_time();
    int64_t after = std_timer_ms();
    EXPECT_LE(before + offsetMs, localMs) << zone;
    EXPECT_LE(localMs, after + offsetMs) << zone;
    // The milliseconds were read first, so the seconds read after them may be equal or later.
    EXPECT_LE(localMs / 1000, localSeconds) << zone;
    EXPECT_LE(localSeconds, (after + offsetMs) / 1000) << zone;
  }
  // TZ belongs to the whole process; its old value, or its absence, is restored for later tests.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Clock, SinceBootFollowsTheBootClock) {
  // Each side cuts its microseconds separately, so one millisecond either way.
  int64_t before = bootClockMs();
  int64_t sinceBoot = std_since_boot_ms();
  int64_t after = bootClockMs();
  EXPECT_GE(sinceBoot, before - 1);
  EXPECT_LE(sinceBoot, after + 1);
}

}  // namespace
