// tools/kuvtrace/admin/admin_time.cc: moments as an administrator reads them.
//
// Local time with the UTC offset, so that a window's end is unambiguous; the
// library's own clocks are not involved.
#include <time.h>

#include "tools/kuvtrace/admin/admin_internal.h"

std::string adminTimeText(int64_t epochSeconds) {
  time_t moment = static_cast<time_t>(epochSeconds);
  struct tm fields;
  char text[64];
  if (localtime_r(&moment, &fields) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &fields) == 0)
    return std::to_string(epochSeconds) + " (epoch seconds)";
  return text;
}
