// TOOL/std_time.cc: the clock reads, epoch seconds and the millisecond units.
//
// Stateless: every call reads the clocks afresh. The calendar conversions live
// in calendar.cc, the kernel's boot moment in the platform file; nothing here
// is monotonic.
#include <sys/time.h>
#include <time.h>

#include "TOOL/Tool.h"
#include "TOOL/platform/tool_platform.h"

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
  int64_t bootSeconds, bootMicroseconds;
  toolBootMoment(&bootSeconds, &bootMicroseconds);
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Each microsecond part is cut to milliseconds before the two are combined.
  return (static_cast<int64_t>(now.tv_sec) - bootSeconds) * 1000 + now.tv_usec / 1000 -
         bootMicroseconds / 1000;
}

}  // extern "C"
