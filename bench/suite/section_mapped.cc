// bench/suite/section_mapped.cc: the mapped writer (Mapped=1) beside the
// write system calls that the write path makes for the same blocks.
//
// The floor is the write path's floor: one write(2) per block of the bytes
// the mapped writer stored, to a sibling file. The write path's own traced
// call beside the same floor is the "floor" section's first row, so the two
// writers compare through it.
#include <stdio.h>

#include "bench/suite/sections.h"
#include "bench/suite/sides.h"

int sectionMapped(const HarnessOptions &options) {
  SandboxSettings settings;
  settings.mapped = 1;
  TraceApi api;
  if (!sectionLoad("mapped", settings, &api)) return 1;
  TracedSide traced;
  traced.api = &api;
  traced.callsPerBatch = options.callsPerBatch;
  traced.capture = true;
  traced.mapped = true;
  FloorSide floor;
  floor.traced = &traced;
  for (int threads : {1, 8}) {
    traced.bytesTotal = 0;
    traced.writesTotal = 0;
    traced.callsTotal = 0;
    const Comparison c = harnessCompare(options, threads, traced, threads, floor);
    if (traced.failed) break;
    const double p50 = harnessQuantileRatio(c, 0.5);
    const double writes = traced.writesPerCall();
    char notes[256];
    snprintf(notes, sizeof notes,
             "mapped: %.4f writes, %.1f B per call; floor: %.2f writes, %.1f B per call%s%s",
             writes, traced.bytesPerCall(), floor.writesPerCall(0), floor.bytesPerCall(0),
             floor.problem().empty() ? "" : "; ", floor.problem().c_str());
    harnessPrint(HarnessRow{"mapped",
                            "mapped traced call beside the write path's floor, " +
                                std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                            "enter + 2 numbers, leave + result, Mapped=1",
                            "write(2) of the same bytes, one per block",
                            "p50 ≤ 0.15, ≤ 0.05 writes per call", p50 <= 0.15 && writes <= 0.05,
                            notes},
                 c);
  }
  if (traced.failed) sectionFailed("mapped", "the traced call made no trace file");
  sandboxRemove();
  return traced.failed ? 1 : 0;
}
