// TOOL/std_time.cc: the clock reads, epoch seconds and the millisecond units.
//
// Stateless: every call reads the clocks afresh. The calendar conversions live
// in calendar.cc; nothing here is monotonic except where the kernel says so.
#include <sys/time.h>
#include <time.h>

#include "TOOL/Tool.h"

namespace {

// The wall clock in milliseconds as gettimeofday gives it (microseconds cut to
// milliseconds are nanoseconds cut to milliseconds), read through the vDSO
// without the microsecond step.
int64_t wallClockMs(int64_t shiftSeconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<int64_t>(now.tv_sec) + shiftSeconds) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

extern "C" {

int64_t std_time(void) {
  return static_cast<int64_t>(time(nullptr));
}

int64_t std_time_ms(void) {
  return wallClockMs(0);
}

int64_t std_timer_ms(void) {
  return wallClockMs(0);
}

int64_t std_local_time_ms(void) {
  // The offset of the current second (daylight saving included), taken just
  // before the wall clock is read.
  time_t seconds = time(nullptr);
  struct tm local;
  int64_t offset = localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
  return wallClockMs(offset);
}

int64_t std_local_time(void) {
  return std_local_time_ms() / 1000;
}

int64_t std_since_boot_ms(void) {
  // Linux records no wall-clock boot moment; the wall clock minus the time
  // since boot (suspend included), read back to back, is the same moment. It
  // stays fixed until the system clock is set.
  struct timespec wall, sinceBoot;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  int64_t bootNs = (static_cast<int64_t>(wall.tv_sec) - sinceBoot.tv_sec) * 1000000000 +
                   (wall.tv_nsec - sinceBoot.tv_nsec);
  int64_t bootSeconds = bootNs / 1000000000;
  int64_t bootMicroseconds = (bootNs % 1000000000) / 1000;
  if (bootMicroseconds < 0) {
    bootSeconds -= 1;
    bootMicroseconds += 1000000;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Each microsecond part is cut to milliseconds before the two are combined.
  return (static_cast<int64_t>(now.tv_sec) - bootSeconds) * 1000 + now.tv_usec / 1000 -
         bootMicroseconds / 1000;
}

}  // extern "C"
