// tools/kuvtrace/decode/trc_time.cc: civil dates from day numbers and back, with the
// proleptic Gregorian calendar of C++20 <chrono>.
#include "trc_time.h"

#include <chrono>

#include "fmt/format.h"

namespace {

// Converts between local milliseconds and calendar text by splitting a time into a day number and
// the milliseconds within that day. Formatting goes through trcDay and then works on each half
// separately; parsing builds the same two halves from text and adds them up. Division rounds down
// rather than toward zero, so times before 1970 fall on the right day: -1 ms gives day -1, not day
// 0.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::chrono::year_month_day civil(int64_t days) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

// Reads exactly `digits` decimal digits at text[*at].
bool number(std::string_view text, size_t *at, int digits, int *value) {
  if (*at + digits > text.size()) return false;
  int v = 0;
  for (int i = 0; i < digits; i++) {
    char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += digits;
  *value = v;
  return true;
}

}  // namespace

int64_t trcDay(int64_t localMs) {
  return floorDiv(localMs, 86400000);
}

void trcFormatClock(std::string &out, int64_t localMs) {
  // Since trcDay rounds down, this lies between 0 and 86399999 even for negative times: -1 becomes
  // 86399999, written 23:59:59.999.
  const int64_t ms = localMs - trcDay(localMs) * 86400000;
  const int h = static_cast<int>(ms / 3600000), m = static_cast<int>(ms / 60000 % 60),
            s = static_cast<int>(ms / 1000 % 60), f = static_cast<int>(ms % 1000);
  // The array holds exactly 12 characters with no terminator, so it is appended by size.
  const char text[12] = {static_cast<char>('0' + h / 10),
                         static_cast<char>('0' + h % 10),
                         ':',
                         static_cast<char>('0' + m / 10),
                         static_cast<char>('0' + m % 10),
                         ':',
                         static_cast<char>('0' + s / 10),
                         static_cast<char>('0' + s % 10),
                         '.',
                         static_cast<char>('0' + f / 100),
                         static_cast<char>('0' + f / 10 % 10),
                         static_cast<char>('0' + f % 10)};
  out.append(text, sizeof text);
}

void trcFormatDate(std::string &out, int64_t localMs) {
  const std::chrono::year_month_day date = civil(trcDay(localMs));
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) {  // outside four digits: as printf would write it
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", y,
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return;
  }
  // Here the year is 0 to 9999, so four digits hold it and the digits can be written without the
  // formatter.
  const unsigned m = static_cast<unsigned>(date.month()), d = static_cast<unsigned>(date.day());
  const char text[10] = {static_cast<char>('0' + y / 1000),
                         static_cast<char>('0' + y / 100 % 10),
                         static_cast<char>('0' + y / 10 % 10),
                         static_cast<char>('0' + y % 10),
                         '-',
                         static_cast<char>('0' + m / 10),
                         static_cast<char>('0' + m % 10),
                         '-',
                         static_cast<char>('0' + d / 10),
                         static_cast<char>('0' + d % 10)};
  out.append(text, sizeof text);
}

std::string trcFormatStamp(int64_t localMs) {
  std::string s;
  trcFormatDate(s, localMs);
  s += ' ';
  trcFormatClock(s, localMs);
  return s;
}

void trcFormatOffset(std::string &out, int64_t offsetMs) {
  // The sign is taken off before dividing, so hours and minutes both come from a positive count:
  // -12600000 ms is 210 minutes, written -03:30.
  const int64_t minutes = (offsetMs < 0 ? -offsetMs : offsetMs) / 60000;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetMs < 0 ? '-' : '+', minutes / 60,
                 minutes % 60);
}

bool trcParseTime(std::string_view text, int64_t dayOf, int64_t *localMs) {
  size_t at = 0;
  // This day stands unless the text brings its own date.
  int64_t day = trcDay(dayOf);
  int y, mo, d, h, mi, s = 0, ms = 0;
  // At least ten characters are needed for a full date, which also keeps the separator reads at
  // positions 4 and 7 inside the text.
  if (text.size() >= 10 && text[4] == '-') {
    if (!number(text, &at, 4, &y) || text[at++] != '-' || !number(text, &at, 2, &mo) ||
        text[at++] != '-' || !number(text, &at, 2, &d))
      return false;
    const std::chrono::year_month_day date{std::chrono::year{y},
                                           std::chrono::month{static_cast<unsigned>(mo)},
                                           std::chrono::day{static_cast<unsigned>(d)}};
    if (!date.ok()) return false;  // 2026-02-30, month 13
    day = std::chrono::sys_days{date}.time_since_epoch().count();
    // A date alone is accepted and means midnight at its start.
    if (at == text.size()) {
      *localMs = day * 86400000;
      return true;
    }
    if (text[at] != ' ' && text[at] != 'T') return false;
    at++;
  }
  if (!number(text, &at, 2, &h) || at >= text.size() || text[at++] != ':' ||
      !number(text, &at, 2, &mi) || h > 23 || mi > 59)
    return false;
  if (at < text.size()) {
    // Second 60 is let through for leap seconds and carries over in the sum: 23:59:60 gives
    // 00:00:00 of the next day.
    if (text[at++] != ':' || !number(text, &at, 2, &s) || s > 60) return false;
    if (at < text.size()) {
      // One to three digits of the second: .5 is 500 ms.
      if (text[at++] != '.') return false;
      int digits = 0;
      for (; digits < 3 && at < text.size() && text[at] >= '0' && text[at] <= '9'; digits++)
        ms = ms * 10 + (text[at++] - '0');
      if (digits == 0) return false;
      // Scales a short fraction to milliseconds: "5" becomes 500 and "25" becomes 250.
      for (int k = digits; k < 3; k++) ms *= 10;
    }
  }
  // Leftover text is refused, so a fourth fraction digit fails instead of being dropped.
  if (at != text.size()) return false;
  *localMs = day * 86400000 + h * 3600000LL + mi * 60000LL + s * 1000LL + ms;
  return true;
}
