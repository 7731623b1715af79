// bench/suite/section_load.cc: what loading the library costs a process while
// tracing is off.
//
// Whole processes, one after the other in turn: one that loads the sandbox
// library with "Enabled=0" beside one that loads an empty shared library
// (kuvbench_load_probe does either). The ratio is the median over the pairs
// of each pair's ratio, so it holds while the machine's speed drifts.
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/suite/sections.h"

extern char **environ;

namespace {

// Wall nanoseconds of one run of the probe with `library`, and its exit
// status (-1 when it could not be started).
double runProbe(const char *library, int *status) {
  char *argv[] = {const_cast<char *>(KUVBENCH_LOAD_PROBE), const_cast<char *>(library), nullptr};
  const int64_t start = harnessNowNs();
  pid_t child;
  if (posix_spawn(&child, KUVBENCH_LOAD_PROBE, nullptr, nullptr, argv, environ) != 0) {
    *status = -1;
    return 0;
  }
  int wait = 0;
  while (waitpid(child, &wait, 0) < 0) {
  }
  const int64_t end = harnessNowNs();
  *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return double(end - start);
}

}  // namespace

int sectionLoadOff(const HarnessOptions &options) {
  namespace fs = std::filesystem;
  const char *base = getenv("TMPDIR");
  std::string folder =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kuvbench-load-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0 || mkdir("etc", 0755) != 0) {
    sectionFailed("load", "cannot make the folder for the settings");
    return 1;
  }
  std::ofstream("etc/Vandor.conf") << "[Log]\nEnabled=0\n";
  // Ten runs per round: 200 pairs at the default 20 rounds.
  const int pairs = std::max(10, options.rounds * 10);
  std::vector<double> ours, beside, ratios;
  int oursStatus = 0, besideStatus = 0;
  for (int i = -5; i < pairs && oursStatus == 0 && besideStatus == 0; i++) {
    // Alternating which goes first, so neither always runs on a warmer machine.
    double a, b;
    if (i % 2 == 0) {
      a = runProbe(KUVBENCH_SANDBOX_LIBRARY, &oursStatus);
      b = runProbe(KUVBENCH_EMPTY_LIBRARY, &besideStatus);
    } else {
      b = runProbe(KUVBENCH_EMPTY_LIBRARY, &besideStatus);
      a = runProbe(KUVBENCH_SANDBOX_LIBRARY, &oursStatus);
    }
    if (i < 0) continue;  // warm-up
    ours.push_back(a);
    beside.push_back(b);
    ratios.push_back(a / b);
  }
  std::error_code error;
  fs::remove_all(folder, error);
  if (oursStatus != 0 || besideStatus != 0) {
    sectionFailed("load", oursStatus == 3 ? "libcrypto is mapped with tracing off"
                                          : "a probe did not load its library");
    return 1;
  }
  const double ratio = harnessMedian(ratios);
  auto figures = [](const std::vector<double> &runs) {
    return harnessTime(harnessMedian(runs)) + " median, " +
           harnessTime(harnessQuantile(runs, 0.9)) + " p90";
  };
  harnessPrintText(
      HarnessRow{"load", "load with tracing off, whole process", "dlopen libKUVLog.so, Enabled=0",
                 "dlopen an empty shared library", "≤ 1.15, no libcrypto", ratio <= 1.15,
                 std::to_string(ours.size()) + " pairs, in turn; no libcrypto mapped"},
      harnessFixed(ratio, 3), figures(ours), figures(beside));
  return 0;
}
