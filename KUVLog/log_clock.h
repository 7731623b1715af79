// KUVLog/log_clock.h: the wall clock's millisecond for the trace operations,
// read in full only when that millisecond may have changed.
//
// A trace keeps milliseconds, and a full reading of the wall clock costs a
// traced call a large share of its own work. Between two updates of the
// kernel's clock (a tick, a step), the wall clock moves with the cycle
// counter at the rate the kernel set, which differs from the counter's own
// by at most a tenth. So a thread keeps its last full reading, the coarse
// clock (which every update moves) and the cycle counter taken just before
// it, and how many cycles surely stay inside that reading's millisecond.
// A later reading returns the same millisecond while the coarse clock has not
// moved and the counter has not passed that bound; otherwise it reads the
// clock in full. The result is the millisecond a full reading would give, to
// within the few nanoseconds between two instructions.
#ifndef KUVLOG_LOG_CLOCK_H
#define KUVLOG_LOG_CLOCK_H

#include <stdint.h>

#include "KUVLog/platform/log_platform.h"

// A thread's last full reading of the wall clock.
typedef struct LogClock {
  uint64_t cycles;      // the cycle counter just before it
  int64_t coarseNs;     // the coarse wall clock just before it
  uint64_t cyclesLeft;  // cycles after `cycles` that surely stay in its millisecond; 0: none
  int64_t ms;           // the millisecond it read (what std_timer_ms gives)
  int32_t counter;      // 0: not yet asked; 1: this thread reads the cycle counter; 2: never
} LogClock;

// The wall clock in milliseconds, as std_timer_ms() gives it. Reads it in
// full (and keeps the reading in `clock`) when the last one's millisecond
// cannot be proven to last; the first call on a thread always does.
int64_t logClockRead(LogClock *clock);

// 1 when the last full reading's millisecond still holds at the coarse
// clock `coarseNs` and the cycle count `cycles` taken now.
static inline int logClockHolds(const LogClock *clock, int64_t coarseNs, uint64_t cycles) {
  // A counter behind the reading wraps to a large distance and fails too.
  return coarseNs == clock->coarseNs && cycles - clock->cycles < clock->cyclesLeft ? 1 : 0;
}

static inline int64_t logClockMs(LogClock *clock) {
  if (clock->cyclesLeft != 0 &&
      logClockHolds(clock, logPlatformCoarseWallNs(), logPlatformCycles()) != 0)
    return clock->ms;
  return logClockRead(clock);
}

// How many cycles after a full reading `wallNs` (nanoseconds since the epoch),
// taken after the coarse clock read `coarseNs`, surely stay inside its
// millisecond when the counter makes at least `cyclesPerMsLow` cycles in a
// millisecond of the wall clock. 0 when nothing can be proven: no rate yet,
// no coarse clock, or the two readings do not agree (a step between them, or
// a clock that is not the kernel's).
uint64_t logClockWindow(int64_t wallNs, int64_t coarseNs, uint64_t cyclesPerMsLow);

// The rate that logClockWindow may count with, from two pairs of the raw
// clock and the cycle counter, each pair's counter read with an uncertainty
// of `spread` cycles: cycles per millisecond, lowered by the most the kernel
// lets the wall clock run ahead of the raw clock and the pairs' uncertainty.
// 0 while the pairs are too close to tell; UINT64_MAX when the counter does
// not count at a rate a processor has (nothing is ever proven with it).
uint64_t logClockRate(int64_t rawNs0, uint64_t cycles0, int64_t rawNs1, uint64_t cycles1,
                      uint64_t spread);

#endif  // KUVLOG_LOG_CLOCK_H
