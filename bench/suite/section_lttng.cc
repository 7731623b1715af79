// bench/suite/section_lttng.cc: the mapped writer beside LTTng-UST.
//
// LTTng's tracepoints with the same fields as the traced call, into the
// session that scripts/bench.sh made (a session daemon of its own, its
// consumer writing to the folder in $KUVBENCH_LTTNG_OUTPUT). LTTng keeps an
// event once its consumer daemon has copied it out of the shared buffers; the
// trace file keeps a block the moment the call returns. Bytes on disk per
// call are counted once the session is stopped.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bench/suite/lttng_tp.h"
#include "bench/suite/sections.h"
#include "bench/suite/sides.h"

namespace {

struct LttngSide {
  std::atomic<int64_t> calls{0};
  void begin(int, int) {}
  void call(int, int i) {
    lttng_ust_tracepoint(kuvbench, enter, "bench", "C_Sign", 0x2a000u + (uint32_t(i) & 0xffu),
                         256);
    lttng_ust_tracepoint(kuvbench, leave, "bench", "C_Sign", 0x150u);
  }
  int callsPerBatch = 0;
  void end(int, int) { calls += callsPerBatch; }
};

// The bytes of every file below `folder`.
int64_t bytesBelow(const std::string &folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  int64_t bytes = 0;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) bytes += int64_t(it->file_size(error));
  }
  return bytes;
}

// Stops the session (its consumer flushes) and returns what `lttng stop` said.
std::string stopSession() {
  FILE *out = popen("lttng stop 2>&1", "r");
  if (out == nullptr) return "";
  std::string said;
  char line[512];
  while (fgets(line, sizeof line, out) != nullptr) said += line;
  pclose(out);
  for (char &c : said)
    if (c == '\n' || c == '|') c = ' ';
  return said;
}

}  // namespace

int sectionLttng(const HarnessOptions &options) {
  const char *output = getenv("KUVBENCH_LTTNG_OUTPUT");
  if (output == nullptr || *output == 0) {
    sectionFailed("lttng", "no LTTng session (KUVBENCH_LTTNG_OUTPUT unset)");
    return 1;
  }
  SandboxSettings settings;
  settings.mapped = 1;
  TraceApi api;
  if (!sectionLoad("lttng", settings, &api)) return 1;
  TracedSide traced;
  traced.api = &api;
  traced.callsPerBatch = options.callsPerBatch;
  traced.mapped = true;
  LttngSide lttng;
  lttng.callsPerBatch = options.callsPerBatch;
  for (int threads : {1, 8}) {
    const Comparison c = harnessCompare(options, threads, traced, threads, lttng);
    if (traced.failed) break;
    const double p50 = harnessQuantileRatio(c, 0.5);
    harnessPrint(HarnessRow{"lttng",
                            std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                            "traced call, Mapped=1", "LTTng-UST tracepoints, same fields",
                            "p50 ≤ 1.0", p50 <= 1.0, "LTTng: session and consumer daemons"},
                 c);
  }
  const std::string said = stopSession();
  const int64_t lttngBytes = bytesBelow(output);
  const double perCall = lttng.calls > 0 ? double(lttngBytes) / double(lttng.calls) : 0;
  const double ours = traced.bytesPerCall();
  harnessPrintText(
      HarnessRow{"lttng", "bytes on disk per call", "trace file", "LTTng CTF trace", "", -1,
                 harnessFixed(ours, 1) + " B beside " + harnessFixed(perCall, 1) + " B" +
                     (said.empty() ? "" : "; lttng stop: " + said)},
      perCall > 0 ? harnessFixed(ours / perCall, 3) : "", "", "");
  if (traced.failed) sectionFailed("lttng", "the traced call made no trace file");
  sandboxRemove();
  return traced.failed ? 1 : 0;
}
