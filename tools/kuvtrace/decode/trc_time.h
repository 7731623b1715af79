// tools/kuvtrace/decode/trc_time.h: local milliseconds as calendar text, and back.
//
// Trace times are local milliseconds (the epoch count shifted by the writer's
// UTC offset), or UTC ones where the reader was asked for UTC, so they are
// broken into fields as they stand, with no time zone of the reader's applied.
#ifndef KUVTRACE_TRC_TIME_H
#define KUVTRACE_TRC_TIME_H

#include <stdint.h>

#include <string>
#include <string_view>

// Appends "HH:MM:SS.mmm".
void trcFormatClock(std::string &out, int64_t localMs);
// Appends "YYYY-MM-DD".
void trcFormatDate(std::string &out, int64_t localMs);
// "YYYY-MM-DD HH:MM:SS.mmm".
std::string trcFormatStamp(int64_t localMs);
// Appends a UTC offset (local minus UTC) as "+05:30", "-03:00", "+00:00";
// seconds, which no zone in use has, are dropped.
void trcFormatOffset(std::string &out, int64_t offsetMs);
// The day number (days since 1970-01-01) of a time.
int64_t trcDay(int64_t localMs);
// Parses "YYYY-MM-DD[ |T]HH:MM[:SS[.mmm]]", or "HH:MM[:SS[.mmm]]" on the day
// of `dayOf`; the fraction of a second has 1 to 3 digits. False when the
// text is none of these or names a day that does not exist (2026-02-30).
bool trcParseTime(std::string_view text, int64_t dayOf, int64_t *localMs);

#endif  // KUVTRACE_TRC_TIME_H
