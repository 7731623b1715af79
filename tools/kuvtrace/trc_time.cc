// tools/kuvtrace/trc_time.cc: civil dates from day numbers and back, for the
// proleptic Gregorian calendar (H. Hinnant's days-from-civil algorithms).
#include "trc_time.h"

#include "fmt/format.h"

namespace {

// Rounds toward minus infinity, where plain C++ division truncates toward zero. With b = 86400000,
// a = -1 gives -1 rather than 0, so a time just before the epoch falls in the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void civil(int64_t days, int64_t *y, unsigned *m, unsigned *d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day comes
  // last and cannot shift the months before it.
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year that began the previous March, mirroring the year
  // adjustment at the end of civil().
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly `digits` decimal digits at text[*at].
bool number(std::string_view text, size_t *at, int digits, int *value) {
  // On failure neither *at nor *value changes.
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
  // The floored day keeps ms within 0..86399999 even for negative input: -1 prints as
  // 23:59:59.999.
  const int64_t ms = localMs - trcDay(localMs) * 86400000;
  const int h = static_cast<int>(ms / 3600000), m = static_cast<int>(ms / 60000 % 60),
            s = static_cast<int>(ms / 1000 % 60), f = static_cast<int>(ms % 1000);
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
  int64_t y;
  unsigned m, d;
  civil(trcDay(localMs), &y, &m, &d);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", y, m, d);
}

std::string trcFormatStamp(int64_t localMs) {
  std::string s;
  trcFormatDate(s, localMs);
  s += ' ';
  trcFormatClock(s, localMs);
  return s;
}

// Accepts a date, a date with a time, or a time alone, which is placed on the day containing
// dayOf. *localMs is written only on success.
bool trcParseTime(std::string_view text, int64_t dayOf, int64_t *localMs) {
  size_t at = 0;
  int64_t day = trcDay(dayOf);
  int y, mo, d, h, mi, s = 0, ms = 0;
  // The length check also keeps the separator reads below in bounds, since a full date takes
  // exactly 10 characters.
  if (text.size() >= 10 && text[4] == '-') {
    if (!number(text, &at, 4, &y) || text[at++] != '-' || !number(text, &at, 2, &mo) ||
        text[at++] != '-' || !number(text, &at, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31)
      return false;
    day = daysFromCivil(y, mo, d);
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
    // Second 60 is accepted and carries over: 23:59:60 becomes midnight of the next day.
    if (text[at++] != ':' || !number(text, &at, 2, &s) || s > 60) return false;
    if (at < text.size()) {
      // The fraction needs exactly three digits, so ".5" is rejected.
      if (text[at++] != '.' || !number(text, &at, 3, &ms)) return false;
    }
  }
  if (at != text.size()) return false;
  *localMs = day * 86400000 + h * 3600000LL + mi * 60000LL + s * 1000LL + ms;
  return true;
}
