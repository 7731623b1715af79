// bench/suite/section_floor.cc: the traced call beside its system-call floor.
//
// The floor writes exactly the bytes the traced call wrote, in as many write
// system calls, to a sibling file in the same folder: what durability costs
// whatever the library does.
#include <stdio.h>

#include "bench/suite/sections.h"
#include "bench/suite/sides.h"

bool sectionLoad(const std::string &section, const SandboxSettings &settings, TraceApi *api) {
  const std::string why = sandboxLoad(settings, api);
  if (why.empty()) return true;
  sectionFailed(section, why);
  return false;
}

void sectionFailed(const std::string &section, const std::string &why) {
  harnessPrintText(HarnessRow{section, "not measured: " + why, "", "", "", -1, ""}, "", "", "");
}

int sectionFloor(const HarnessOptions &options) {
  TraceApi api;
  if (!sectionLoad("floor", SandboxSettings{}, &api)) return 1;
  TracedSide traced;
  traced.api = &api;
  traced.callsPerBatch = options.callsPerBatch;
  traced.capture = true;
  FloorSide floor;
  floor.traced = &traced;
  const Comparison c = harnessCompare(options, 1, traced, 1, floor);
  if (traced.failed) {
    sectionFailed("floor", "the traced call made no trace file");
    sandboxRemove();
    return 1;
  }
  const double p50 = harnessQuantileRatio(c, 0.5), p99 = harnessQuantileRatio(c, 0.99);
  char notes[256];
  snprintf(notes, sizeof notes,
           "traced: %.2f writes, %.1f B per call; floor: %.2f writes, %.1f B%s%s",
           traced.writesPerCall(), traced.bytesPerCall(), floor.writesPerCall(0),
           floor.bytesPerCall(0), floor.problem().empty() ? "" : "; ", floor.problem().c_str());
  harnessPrint(HarnessRow{"floor", "traced call beside its write calls, 1 thread",
                          "enter + 2 numbers, leave + result", "write(2) of the same bytes",
                          "p50 ≤ 1.10, p99 ≤ 1.25", p50 <= 1.10 && p99 <= 1.25, notes},
               c);

  // Where the difference lies: the library's own work beside the same
  // bytes in positioned writes (the engine's form), the position beside the
  // floor, and a block's head and payload as two pieces beside one buffer.
  FloorSide positioned, pieces;
  positioned.traced = pieces.traced = &traced;
  positioned.form = FloorSide::Form::Pwrite;
  pieces.form = FloorSide::Form::Pwritev;
  const Comparison own = harnessCompare(options, 1, traced, 1, positioned);
  harnessPrint(HarnessRow{"floor", "the library's own work, 1 thread", "traced call",
                          "pwrite(2) of the same bytes", "", -1, positioned.problem()},
               own);
  const Comparison position = harnessCompare(options, 1, positioned, 1, floor);
  harnessPrint(
      HarnessRow{"floor", "a positioned write, 1 thread", "pwrite(2)", "write(2)", "", -1, ""},
      position);
  const Comparison gather = harnessCompare(options, 1, pieces, 1, positioned);
  harnessPrint(HarnessRow{"floor", "a block in two pieces, 1 thread",
                          "pwritev(2), head and payload", "pwrite(2), one buffer", "", -1, ""},
               gather);
  sandboxRemove();
  return 0;
}
