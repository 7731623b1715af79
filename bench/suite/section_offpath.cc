// bench/suite/section_offpath.cc: what tracing costs a module while it is off.
//
// The library is loaded with tracing off; a call start through it is set
// beside an empty function exported from a shared library, and beside itself
// on one thread, at 1, 2, 4 and 8 threads. Calls take a few nanoseconds, so
// they are timed 100 at a time: the percentiles are of those means.
#include <stdio.h>

#include "KUVLog/KUVLog.h"
#include "bench/suite/empty_call.h"
#include "bench/suite/sections.h"

namespace {

// Keeps a result alive without a memory access.
inline void keep(int64_t value) {
  asm volatile("" : : "r"(value));
}

struct WrapperSide {
  const TraceApi *api;
  void begin(int, int) {}
  void call(int, int) { keep(api->enterPrepareEx(LOG_LEVEL_INFO, "bench", "C_Sign", 0)); }
  void end(int, int) {}
};

struct EmptySide {
  void begin(int, int) {}
  void call(int, int) { keep(kuvbench_empty(LOG_LEVEL_INFO, "bench", "C_Sign", 0)); }
  void end(int, int) {}
};

}  // namespace

int sectionOffPath(const HarnessOptions &options) {
  TraceApi api;
  SandboxSettings off;
  off.enabled = 0;
  if (!sectionLoad("off path", off, &api)) return 1;
  WrapperSide wrapper{&api};
  EmptySide empty;
  HarnessOptions o = options;
  o.callsPerBatch = options.callsPerBatch * 10;
  o.callsPerSample = 100;
  const char *ours = "vdLogEnterFunction_PrepareEx, tracing off";
  for (int threads : {1, 2, 4, 8}) {
    const Comparison c = harnessCompare(o, threads, wrapper, threads, empty);
    const double ratio = harnessRoundRatio(c);
    harnessPrint(
        HarnessRow{"off path", std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                   ours, "empty exported function", "≤ 1.20", ratio <= 1.20, ""},
        c);
  }
  for (int threads : {2, 4, 8}) {
    const Comparison c = harnessCompare(o, threads, wrapper, 1, wrapper);
    const double ratio = harnessRoundRatio(c);
    harnessPrint(
        HarnessRow{"off path", std::to_string(threads) + " threads beside 1", ours,
                   "the same on 1 thread", "0.90 to 1.10", ratio >= 0.90 && ratio <= 1.10, ""},
        c);
  }
  sandboxRemove();
  return 0;
}
