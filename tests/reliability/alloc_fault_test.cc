// tests/reliability/alloc_fault_test.cc: the counted-block allocator failing
// at the Nth allocation of the workload, once and from then on, for every N
// the workload reaches.
//
// Built with TOOL_MEM_FAULTS, which compiles the allocator's test hook into
// this program's own copy of TOOL/mem.cc (libTOOL.a never has it). Each run
// traces on a thread of its own into a folder of its own: no crash, errno
// kept, no counted block left once the thread has ended (and none for
// LeakSanitizer in the sanitizer build), every file whole blocks with no
// protected value readable, and tracing goes on once memory returns. With
// both writers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include "KUVLog/log_internal.h"
#include "tests/reliability/fixture_secret.h"
#include "tests/reliability/process_run.h"
#include "tests/reliability/trace_check.h"
#include "tests/reliability/workload.h"

namespace {

namespace fs = std::filesystem;

const char *const kResumed = "memory returned";

std::string makeFolder() {
  const char *base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/kuvlog-alloc-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

struct Outcome {
  bool errnoKept = false;
  int64_t allocations = 0;  // asked for while the faults were armed
};

// One run on a fresh thread: the workload with allocations from `from` on
// failing (`count` of them, -1 all), then one message with memory back.
Outcome runOnThread(const std::string &folder, int64_t from, int64_t count) {
  Outcome outcome;
  std::thread([&] {
    reliability::useRunFolder(folder);
    std_memFaultsArm(from, count);
    const reliability::WorkloadRun run = reliability::runWorkload(1, 200);
    outcome.allocations = std_memFaultsCounted();
    std_memFaultsArm(0, 0);
    errno = 4242;
    vdLogOutput_Execute(1, kResumed);
    outcome.errnoKept = run.errnoKept && errno == 4242;
  }).join();
  return outcome;
}

// "" when the run's files are sound, hold no readable secret, and the
// thread's file ends with the message traced once memory returned.
std::string judgeFiles(const std::string &folder) {
  const std::vector<std::string> files = reliability::traceFilesBelow(folder);
  if (files.size() != 1) return std::to_string(files.size()) + " trace files";
  const reliability::TraceSummary summary = reliability::summarize(files[0]);
  if (!summary.damage.empty()) return summary.damage;
  if (reliability::fileContains(files[0], kFixtureSecret)) return "the protected value is readable";
  if (summary.messages.empty() || summary.messages.back() != kResumed)
    return "tracing did not resume";
  return "";
}

using reliability::Writer;

class AllocationFailure : public ::testing::TestWithParam<std::tuple<bool, Writer>> {
 protected:
  void TearDown() override { logMapped = 0; }
};

TEST_P(AllocationFailure, EveryAllocationOfTheWorkload) {
  const bool once = std::get<0>(GetParam());
  const std::string base = makeFolder();
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(reliability::startEngine(base, "alloc_fault"));
  logMapped = std::get<1>(GetParam()) == Writer::Mapped ? 1 : 0;

  const std::string referenceFolder = base + "/reference";
  fs::create_directory(referenceFolder);
  const int64_t live = std_memFaultsLive();
  const Outcome reference = runOnThread(referenceFolder, 0, 0);
  ASSERT_TRUE(reference.errnoKept);
  ASSERT_EQ(judgeFiles(referenceFolder), "");
  ASSERT_GT(reference.allocations, 10);

  std::vector<std::string> failures;
  for (int64_t n = 1; n <= reference.allocations + 5; n++) {
    const std::string what = "allocation " + std::to_string(n) + (once ? "" : " on") + ": ";
    const std::string folder = base + "/" + std::to_string(n);
    fs::create_directory(folder);
    const Outcome outcome = runOnThread(folder, n, once ? 1 : -1);
    if (!outcome.errnoKept) failures.push_back(what + "errno changed");
    if (std_memFaultsLive() != live)
      failures.push_back(what + std::to_string(std_memFaultsLive() - live) + " blocks left");
    const std::string files = judgeFiles(folder);
    if (!files.empty()) failures.push_back(what + files);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  EXPECT_TRUE(failures.empty()) << failures.size() << " runs failed, first: " << failures.front();
}

INSTANTIATE_TEST_SUITE_P(Allocations, AllocationFailure,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(Writer::WritePath, Writer::Mapped)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Writer>> &info) {
                           return std::string(std::get<0>(info.param) ? "Once" : "FromThenOn") +
                                  reliability::writerName(std::get<1>(info.param));
                         });

}  // namespace
