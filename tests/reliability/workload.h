// tests/reliability/workload.h: the traffic the fault tests drive through the
// engine, linked in directly, on the calling thread.
//
// Calls (some nested), messages, number and byte parameters, protected
// buffers and, now and then, a block larger than the rewrite's copy buffer and
// than the space a rewrite frees, with a maximum file size of 24000 bytes so
// that a few hundred writes reach two rewrites.
#ifndef KUVLOG_TESTS_RELIABILITY_WORKLOAD_H
#define KUVLOG_TESTS_RELIABILITY_WORKLOAD_H

#include <string>

namespace reliability {

constexpr int kWorkloadMaxFileSize = 24000;
// The message that ends every run of the workload.
constexpr const char *kWorkloadLastMessage = "workload done";

// The environment variable that makes startEngine choose the mapped writer
// ("1"); the fixtures' tests run each sweep with both writers through it.
constexpr const char *kMappedVariable = "KUVLOG_TEST_MAPPED";

// Sets the engine's state as start-up would: tracing on without a window,
// the run folder, the process name, the small maximum, and the storage key
// (once per process). False when the cryptographic library cannot be loaded.
bool startEngine(const std::string &folder, const char *processName);
// Makes `folder` the run folder as start-up does: named by logFolder and held
// open, since trace files are made only through the folder held.
void useRunFolder(const std::string &folder);

struct WorkloadRun {
  int rewrites = 0;  // times the calling thread's file shrank
  int iterations = 0;
  bool errnoKept = true;  // no trace operation changed errno
};

// Starts `count` calls on the calling thread, one inside the other, and
// leaves them open: a rewrite then writes as many placeholders.
void openCalls(int count);

// Traces until the calling thread's file has been rewritten `rewrites` times
// and 20 iterations more, or `maxIterations` have passed, then writes
// kWorkloadLastMessage. The thread's context stays.
WorkloadRun runWorkload(int rewrites, int maxIterations);

}  // namespace reliability

#endif  // KUVLOG_TESTS_RELIABILITY_WORKLOAD_H
