// tests/reliability/workload.cc: the fault tests' traffic through the engine.
#include "tests/reliability/workload.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "KUVLog/log_internal.h"
#include "tests/reliability/fixture_secret.h"

namespace reliability {

namespace {

// Sends a repeatable mix of calls, messages and buffers through the engine and watches the
// thread's file size to notice rewrites. startEngine fills the engine's global settings and has to
// succeed before anything is traced. runWorkload then hands each iteration its index, from which
// alone the sizes, names and nesting follow, and runs the operations through one Step, which
// collects the errno verdict for the whole run.
constexpr int kErrnoSentinel = 4242;

struct Step {
  bool errnoKept = true;

  // Runs one trace operation and notes whether it touched errno.
  template <typename Operation>
  void operator()(Operation operation) {
    // Set anew before each operation, so a change is charged to the operation that made it. The
    // flag only ever goes from true to false.
    errno = kErrnoSentinel;
    operation();
    if (errno != kErrnoSentinel) errnoKept = false;
  }
};

void iteration(Step &traced, int i, const std::vector<uint8_t> &data) {
  static const char *const names[] = {"Open", "Read", "Write", "Close"};
  int64_t call = 0;
  traced([&] { call = vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "fixture", names[i % 4], 0); });
  traced([&] { vdLogNumber(call, "i", LOG_TYPE_DEC, static_cast<uint32_t>(i)); });
  // The length runs from 40 to 639 bytes: i = 7 gives 40 + 679 % 600 = 119.
  traced([&] { vdLogBuffer(call, "data", LOG_TYPE_BYTES, data.data(), 40 + (i * 97) % 600); });
  traced([&] { vdLogEnterFunction_Execute(call); });

  if (i % 3 == 0) {
    int64_t inner = 0;
    traced([&] { inner = vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "fixture", "Inner", 0); });
    traced([&] { vdLogEnterFunction_Execute(inner); });
    traced([&] { vdLogOutput_Execute(vdLogOutput_PrepareEx(LOG_LEVEL_INFO), "inner step"); });
    traced([&] { vdLogLeaveFunction_Execute(inner, 0); });
  }
  if (i % 10 == 5) {
    traced([&] {
      vdLogBuffer(call, "pin", LOG_TYPE_BYTES | LOG_TYPE_SECURE, kFixtureSecret,
                  static_cast<int32_t>(strlen(kFixtureSecret)));
    });
  }
  intptr_t gate = 0;
  traced([&] { gate = vdLogOutput_PrepareEx(LOG_LEVEL_INFO); });
  if (i % 25 == 12 || i % 25 == 24) {
    // Larger than the rewrite's copy buffer; the second kind larger than the
    // space a rewrite frees in front of it, too.
    const int32_t length = i % 25 == 12 ? 2000 : 4500;
    // All three buffers go on the same gate before it is executed, so one message carries 6000
    // bytes at i = 12 and 13500 at i = 24, out of a maximum file size of 24000.
    for (int k = 0; k < 3; k++)
      traced([&] { vdLogBuffer(gate, "bulk", LOG_TYPE_BYTES, data.data(), length); });
    traced([&] { vdLogOutput_Execute(gate, "bulk message"); });
  } else {
    traced([&] { vdLogNumber(gate, "step", LOG_TYPE_HEX, static_cast<uint32_t>(i * 7919)); });
    traced([&] { vdLogOutput_Execute(gate, ("message " + std::to_string(i % 40)).c_str()); });
  }
  traced([&] { vdLogLeaveFunction_Execute(call, static_cast<uint32_t>(i % 7)); });
}

}  // namespace

void useRunFolder(const std::string &folder) {
  snprintf(logFolder, sizeof logFolder, "%s", folder.c_str());
  logHoldRunFolder(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool startEngine(const std::string &folder, const char *processName) {
  // The static makes this run once per process, and a failure is remembered: later calls return
  // false too, before any setting is touched.
  static const bool started = init_openssl_crypto() != 0 && registerTls(thread_Final) == 0;
  if (!started) return false;
  useRunFolder(folder);
  snprintf(logProcessName, sizeof logProcessName, "%s", processName);
  logLevel = LOG_LEVEL_INFO;
  logMaxFileSize = kWorkloadMaxFileSize;
  logDeadLine = -1;
  // The writer of the fixtures: a test that runs them with the mapped writer
  // sets this in their environment (kMappedVariable).
  const char *mapped = getenv(kMappedVariable);
  logMapped = mapped != nullptr && strcmp(mapped, "1") == 0 ? 1 : 0;
  // Stored last, so that the folder, the name and the limits are in place before tracing is on.
  logEnabled.store(1);
  return true;
}

void openCalls(int count) {
  for (int i = 0; i < count; i++)
    vdLogEnterFunction_Execute(vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "fixture", "Outer", 0));
}

WorkloadRun runWorkload(int rewrites, int maxIterations) {
  std::vector<uint8_t> data(9000);
  for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(k * 13 + 7);
  Step traced;
  WorkloadRun run;
  int after = -1;
  int32_t lastSize = 0;
  // A last counted rewrite seen at iteration 300 sets `after` to 320, and the loop ends when
  // run.iterations gets there, or at maxIterations if that is smaller.
  for (; run.iterations < maxIterations && (after < 0 || run.iterations < after);
       run.iterations++) {
    iteration(traced, run.iterations, data);
    const LogThread *context = tlsGet();
    if (context == nullptr) continue;
    // A rewrite shows only as a file smaller than after the previous iteration, so one iteration
    // counts at most one. With `rewrites` 0 the comparison never holds, and the loop runs to
    // maxIterations.
    if (context->fileSize < lastSize && ++run.rewrites == rewrites) after = run.iterations + 20;
    lastSize = context->fileSize;
  }
  traced([] { vdLogOutput_Execute(1, kWorkloadLastMessage); });
  run.errnoKept = traced.errnoKept;
  return run;
}

}  // namespace reliability
