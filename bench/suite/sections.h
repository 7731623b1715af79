// bench/suite/sections.h: the comparisons of the suite, one function each.
//
// Each runs in a process of its own (the trace library reads its settings
// once, at load) and prints its rows of the results table. Returns 0, or 1
// when it could not measure; the row then says why.
#ifndef KUVBENCH_SECTIONS_H
#define KUVBENCH_SECTIONS_H

#include <string>
#include <vector>

#include "bench/suite/harness.h"
#include "bench/suite/sandbox.h"

int sectionFloor(const HarnessOptions &options);
int sectionOwn(const HarnessOptions &options);
int sectionPeers(const HarnessOptions &options);
int sectionOffPath(const HarnessOptions &options);
int sectionScaling(const HarnessOptions &options);
int sectionSealed(const HarnessOptions &options);
int sectionRollover(const HarnessOptions &options, int maxFileSize);
// The mapped writer beside the write path's floor, 1 and 8 threads.
int sectionMapped(const HarnessOptions &options);
// The mapped writer beside an LTTng-UST tracepoint with the same fields, in
// kuvbench_lttng, whose session the benchmark script makes.
int sectionLttng(const HarnessOptions &options);
// Whole processes loading the library with tracing off, beside an empty one.
int sectionLoadOff(const HarnessOptions &options);
// Rows from a Google Benchmark JSON report: `pairs` holds triples of a label,
// our benchmark's run name and the one beside it; "--goal LIMIT" before a
// triple sets the ratio that it and the following triples must not exceed.
int sectionFold(const std::string &section, const std::string &path,
                const std::vector<std::string> &pairs);

// Loads the sandbox library; on failure prints a row for `section` saying why.
bool sectionLoad(const std::string &section, const SandboxSettings &settings, TraceApi *api);
// Prints a row for `section` that says it could not measure and why.
void sectionFailed(const std::string &section, const std::string &why);

#endif  // KUVBENCH_SECTIONS_H
