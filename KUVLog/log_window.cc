// KUVLog/log_window.cc: the enable window, from the settings and the marker.
//
// Pure arithmetic, shared by start-up and the administrators' status command;
// reading the marker file and the clock is the caller's business.
#include "KUVLog/log_internal.h"

extern "C" LogWindow logEnableWindow(int32_t enabledSetting, int32_t daysSetting, int32_t hasMarker,
                                     int64_t changeTime, int64_t now) {
  LogWindow window;
  window.days = daysSetting == 0 ? enabledSetting : daysSetting;
  window.deadLine = -1;
  window.enabled = 0;
  if (enabledSetting == 0) return window;
  // Widened before the product: a large "Days" must not wrap in 32 bits.
  if (hasMarker != 0) window.deadLine = changeTime + static_cast<int64_t>(window.days) * 86400;
  window.enabled = (window.deadLine == -1 || now < window.deadLine) ? 1 : 0;
  return window;
}
