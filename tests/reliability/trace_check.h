// tests/reliability/trace_check.h: what the fault tests ask of the trace files
// a process left behind, answered by the reader's own decoder.
//
// A file is sound when the decoder walks it from its label to its end without
// any damage: whole blocks, whole records, one mark at most, and at most a
// last block cut by the end of the file, which a kill inside a write leaves.
// This is what `kuvtrace check` accepts; the tests that kill processes run
// that command too.
#ifndef KUVLOG_TESTS_RELIABILITY_TRACE_CHECK_H
#define KUVLOG_TESTS_RELIABILITY_TRACE_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

namespace reliability {

// What the decoder found in one file.
struct TraceSummary {
  std::string damage;   // the first damage ("offset N: reason"), "" when sound
  uint64_t blocks = 0;  // blocks walked
  bool cutEnd = false;  // the last block is cut by the end of the file
  bool cover = false;   // the file ends in the mapped writer's cover
  uint32_t cycleMarks = 0;
  std::vector<std::string> messages;                  // the message texts, in file order
  std::vector<std::vector<uint8_t>> initialCounters;  // of each key-info block
  uint32_t labelPid = 0;
  uint32_t labelTid = 0;
};

TraceSummary summarize(const std::string &path);

// The trace files ("*.trc") anywhere below `folder`, sorted.
std::vector<std::string> traceFilesBelow(const std::string &folder);

// The whole content of a file ("" when it cannot be read).
std::string fileBytes(const std::string &path);

// True when `needle` occurs anywhere in the file.
bool fileContains(const std::string &path, const std::string &needle);

}  // namespace reliability

#endif  // KUVLOG_TESTS_RELIABILITY_TRACE_CHECK_H
