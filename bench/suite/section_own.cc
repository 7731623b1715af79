// bench/suite/section_own.cc: the library's own work, and names at scale.
//
// The traced call with its write calls made free (writes_free.h), beside five
// calls of an empty exported function (the five operations of a traced call
// cost at least that); and the traced call among 60,000 distinct call names
// beside the same call among one, with real writes and with writes made free;
// and the two clock readings of a traced call.
// The free sides take a few hundred nanoseconds a call, so they are timed 100
// calls at a time: their percentiles are of those means.
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "bench/suite/empty_call.h"
#include "bench/suite/sections.h"
#include "bench/suite/sides.h"
#include "bench/suite/writes_free.h"

namespace {

constexpr int kNames = 60000;

// Keeps a result alive without a memory access.
inline void keep(int64_t value) {
  asm volatile("" : : "r"(value));
}

struct FiveEmptyCalls {
  void begin(int, int) {}
  void call(int, int) {
    for (int i = 0; i < 5; i++) keep(kuvbench_empty(LOG_LEVEL_INFO, "bench", "C_Sign", 0));
  }
  void end(int, int) {}
};

// A traced call reads the wall clock twice (call start and leave).
struct TwoClockReadings {
  bool posix = true;  // clock_gettime, else gettimeofday
  void begin(int, int) {}
  void call(int, int) {
    for (int i = 0; i < 2; i++) {
      if (posix) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        keep(now.tv_nsec);
      } else {
        struct timeval now;
        gettimeofday(&now, nullptr);
        keep(now.tv_usec);
      }
    }
  }
  void end(int, int) {}
};

// "" when the free side's calls made no write system call, else what they made.
std::string writesLeft(const TracedSide &side) {
  if (side.writesPerCall() < 0.01) return "";
  return "the write calls were not made free: " + harnessFixed(side.writesPerCall(), 2) +
         " per call";
}

}  // namespace

int sectionOwn(const HarnessOptions &options) {
  TraceApi api;
  if (!sectionLoad("own work", SandboxSettings{}, &api)) return 1;
  HarnessOptions timed100 = options;
  timed100.callsPerSample = 100;

  TracedSide traced;
  traced.api = &api;
  traced.callsPerBatch = options.callsPerBatch;
  WritesFreeSide<TracedSide> free{&traced};
  FiveEmptyCalls empty;
  const Comparison own = harnessCompare(timed100, 1, free, 1, empty);
  const double ownP50 = harnessQuantile(own.ours.samples, 0.5);
  std::string notes = writesLeft(traced);
  if (notes.empty()) notes = "no write system call in the measured calls";
  harnessPrint(
      HarnessRow{"own work", "traced call, writes made free, 1 thread",
                 "enter + 2 numbers, leave + result", "5 calls of an empty exported function",
                 "p50 ≤ 100 ns", ownP50 <= 100, notes},
      own);

  // Of which the clock: the two readings the engine takes, beside the
  // microsecond clock it read before.
  TwoClockReadings posix, micro;
  micro.posix = false;
  const Comparison clocks = harnessCompare(timed100, 1, posix, 1, micro);
  harnessPrint(HarnessRow{"own work", "two wall-clock readings, 1 thread",
                          "2 × clock_gettime(CLOCK_REALTIME)", "2 × gettimeofday", "", -1,
                          "what the traced call's clock costs of its own work"},
               clocks);

  // Every name defined before the measurement, on the thread that measures
  // (worker 0 in every comparison), so that the rounds time look-ups only.
  std::vector<std::string> names;
  for (int i = 0; i < kNames; i++) {
    char name[32];
    snprintf(name, sizeof name, "C_Sign_%05d", i);
    names.push_back(name);
  }
  harnessRun(1, [&](int) {
    for (const std::string &name : names)
      api.enterPrepareEx(LOG_LEVEL_INFO, "bench", name.c_str(), 0);
  });
  TracedSide many, one;
  for (TracedSide *side : {&many, &one}) {
    side->api = &api;
    side->callsPerBatch = options.callsPerBatch;
  }
  many.callNames = &names;
  const Comparison real = harnessCompare(options, 1, many, 1, one);
  const double p50 = harnessQuantileRatio(real, 0.5);
  harnessPrint(HarnessRow{"own work", "60,000 distinct call names beside one, 1 thread",
                          "traced call, the next of 60,000 names", "traced call, one name",
                          "p50 ≤ 1.20", p50 <= 1.20, ""},
               real);

  TracedSide manyFree, oneFree;
  for (TracedSide *side : {&manyFree, &oneFree}) {
    side->api = &api;
    side->callsPerBatch = options.callsPerBatch;
  }
  manyFree.callNames = &names;
  WritesFreeSide<TracedSide> manyFreeSide{&manyFree}, oneFreeSide{&oneFree};
  const Comparison free60k = harnessCompare(timed100, 1, manyFreeSide, 1, oneFreeSide);
  harnessPrint(HarnessRow{"own work", "60,000 distinct call names beside one, writes made free",
                          "traced call, the next of 60,000 names", "traced call, one name", "", -1,
                          writesLeft(manyFree)},
               free60k);
  sandboxRemove();
  return traced.failed || many.failed ? 1 : 0;
}
