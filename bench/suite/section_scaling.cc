// bench/suite/section_scaling.cc: the traced call on 1 to 8 threads.
//
// Each thread writes its own file, so nothing is shared but the machine: the
// traced call at N threads is set beside itself on one thread, and the floor
// (the same writes without the library) likewise, which shows how far the
// kernel and the file system themselves scale here.
#include <stdio.h>

#include "bench/suite/sections.h"
#include "bench/suite/sides.h"

static std::string throughput(const SideResult &side) {
  const double wall = harnessMedian(side.roundWallNs);
  return wall > 0 ? harnessFixed(double(side.callsPerRound) / wall * 1e6, 0) + "k calls/s" : "";
}

int sectionScaling(const HarnessOptions &options) {
  TraceApi api;
  if (!sectionLoad("scaling", SandboxSettings{}, &api)) return 1;
  TracedSide traced;
  traced.api = &api;
  traced.callsPerBatch = options.callsPerBatch;
  traced.capture = true;
  FloorSide floor;
  floor.traced = &traced;
  for (int threads : {2, 4, 8}) {
    const Comparison c = harnessCompare(options, threads, traced, 1, traced);
    // The typical call, not the cost at full load: on a shared machine that
    // is set by how often one of the threads is preempted.
    const double p50 = harnessQuantileRatio(c, 0.5);
    const bool goal = threads == 8;
    harnessPrint(
        HarnessRow{"scaling", std::to_string(threads) + " threads beside 1, per call",
                   "traced call, " + std::to_string(threads) + " threads", "traced call, 1 thread",
                   goal ? "p50 ≤ 1.05" : "", goal ? p50 <= 1.05 : -1,
                   throughput(c.ours) + " beside " + throughput(c.beside)},
        c);
  }
  for (int threads : {2, 4, 8}) {
    const Comparison c = harnessCompare(options, threads, floor, 1, floor);
    harnessPrint(HarnessRow{"scaling", std::to_string(threads) + " threads beside 1, per call",
                            "floor, " + std::to_string(threads) + " threads", "floor, 1 thread", "",
                            -1, throughput(c.ours) + " beside " + throughput(c.beside)},
                 c);
  }
  for (int threads : {8}) {
    const Comparison c = harnessCompare(options, threads, traced, threads, floor);
    const double p50 = harnessQuantileRatio(c, 0.5), p99 = harnessQuantileRatio(c, 0.99);
    harnessPrint(HarnessRow{"scaling", std::to_string(threads) + " threads, each its own file",
                            "traced call", "its write calls (floor)", "p50 ≤ 1.10, p99 ≤ 1.25",
                            p50 <= 1.10 && p99 <= 1.25, floor.problem()},
                 c);
  }
  if (traced.failed) sectionFailed("scaling", "a thread's traced call made no trace file");
  sandboxRemove();
  return traced.failed ? 1 : 0;
}
