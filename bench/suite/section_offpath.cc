// bench/suite/section_offpath.cc: what tracing costs a module while it is off.
//
// The library is loaded with tracing off; a module's call start through the
// client binding (compiled into this program, bound to the library already
// loaded, which answers to its name) is set beside an empty function exported
// from a shared library, and beside itself on one thread, at 1, 2, 4 and 8
// threads. Calls take a few nanoseconds, so they are timed 1000 at a time:
// the percentiles are of those means.
#include <stdio.h>

#include "KUVLog/KUVLog.h"
#include "KUVLog/client/kuvLog.h"
#include "bench/suite/empty_call.h"
#include "bench/suite/sections.h"

namespace {

// Keeps a result alive without a memory access.
inline void keep(int64_t value) {
  asm volatile("" : : "r"(value));
}

struct WrapperSide {
  void begin(int, int) {}
  void call(int, int) { keep(kuvLogEnter_Pre_Info("bench", "C_Sign", 0)); }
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
  if (kuvLog_ver() != KUVLOG_STATE_BOUND) {
    sectionFailed("off path", "the client binding did not bind to the sandbox library");
    sandboxRemove();
    return 1;
  }
  WrapperSide wrapper;
  EmptySide empty;
  HarnessOptions o = options;
  // A million calls per batch: a few milliseconds, long beside the moment
  // it takes all threads to start after the barrier.
  o.callsPerBatch = options.callsPerBatch * 100;
  o.callsPerSample = 1000;
  const char *ours = "kuvLogEnter_Pre_Info, tracing off";
  for (int threads : {1, 2, 4, 8}) {
    const Comparison c = harnessCompare(o, threads, wrapper, threads, empty);
    const double p50 = harnessQuantileRatio(c, 0.5);
    harnessPrint(
        HarnessRow{"off path", std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                   ours, "empty exported function", "p50 ≤ 1.20", p50 <= 1.20, ""},
        c);
  }
  for (int threads : {2, 4, 8}) {
    const Comparison c = harnessCompare(o, threads, wrapper, 1, wrapper);
    const double p50 = harnessQuantileRatio(c, 0.5);
    harnessPrint(
        HarnessRow{"off path", std::to_string(threads) + " threads beside 1", ours,
                   "the same on 1 thread", "p50 0.90 to 1.10", p50 >= 0.90 && p50 <= 1.10, ""},
        c);
  }
  // The same for the empty call: what the machine itself does to a call
  // when more threads run (shared cores, frequency, other load).
  for (int threads : {8}) {
    const Comparison c = harnessCompare(o, threads, empty, 1, empty);
    harnessPrint(HarnessRow{"off path", std::to_string(threads) + " threads beside 1",
                            "empty exported function", "the same on 1 thread", "", -1,
                            "the machine's own spread"},
                 c);
  }
  sandboxRemove();
  return 0;
}
