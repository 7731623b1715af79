// TOOL/calendar.cc: calendar fields to epoch seconds (read as UTC) and epoch
// seconds to local calendar fields. The two are not inverses unless the local
// zone is UTC. No clock is read here.
#include <limits.h>
#include <time.h>

#include "TOOL/Tool.h"

namespace {

// The day count below for 1970-01-01, times 86,400 seconds.
constexpr int64_t kEpochSeconds = 719499LL * 86400;

}  // namespace

extern "C" {

int64_t date_to_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                     int32_t second) {
  // The day is not compared with the length of its month: 30 February is
  // 1 or 2 March.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return -1;
  }
  // Years counted from March, so the leap day is the last day of a year.
  int64_t m = month <= 2 ? month + 10 : month - 2;
  int64_t y = month <= 2 ? static_cast<int64_t>(year) - 1 : year;
  // 64-bit throughout, so even the largest years give their true value.
  int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + (367 * m) / 12 + day;
  return ((days * 24 + hour) * 60 + minute) * 60 + second - kEpochSeconds;
}

int32_t time_to_date(int32_t *year, int32_t *month, int32_t *day, int32_t *hour, int32_t *minute,
                     int32_t *second, int64_t moment) {
  if (moment == -1) return 0;
  time_t t = static_cast<time_t>(moment);
  struct tm local;
  // A moment the calendar cannot hold is no moment either: nothing written.
  if (localtime_r(&t, &local) == nullptr || local.tm_year > INT_MAX - 1900) return 0;
  *year = local.tm_year + 1900;
  *month = local.tm_mon + 1;
  *day = local.tm_mday;
  *hour = local.tm_hour;
  *minute = local.tm_min;
  *second = local.tm_sec;
  return 1;
}

}  // extern "C"
