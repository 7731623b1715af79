// tests/reliability/io_error_test.cc: the fault fixture's file system calls
// failing with EIO, once at the Nth call and from the Nth call on, for every
// N it reaches.
//
// The process keeps running with errno untouched (the fixture checks it at
// every trace operation), the file holds exactly what the calls that worked
// wrote, walks as whole blocks, and a block after a failed one lands behind
// the last whole block: after a single failure the last message is there.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "tests/reliability/fixture_secret.h"
#include "tests/reliability/strace_run.h"
#include "tests/reliability/trace_check.h"
#include "tests/reliability/workload.h"

namespace {

using reliability::Traced;
using reliability::Verdict;

// The writes that came after the first failed call.
int64_t writesAfterFailure(const std::vector<reliability::Call> &calls) {
  int64_t after = -1;
  for (const reliability::Call &c : calls) {
    if (after < 0 && c.result < 0) after = 0;
    if (after >= 0 && c.result >= 0 && (c.name == "pwrite64" || c.name == "pwritev")) after++;
  }
  return after;
}

Verdict judgeError(const Traced &run, int status, bool once) {
  Verdict verdict;
  const std::vector<reliability::Call> calls = reliability::readStraceLog(run.log);
  verdict.met = std::any_of(calls.begin(), calls.end(),
                            [](const reliability::Call &c) { return c.result < 0; });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    verdict.failure = "the process ended with status " + std::to_string(status) +
                      (WIFEXITED(status) && WEXITSTATUS(status) == 3 ? " (errno changed)" : "");
    return verdict;
  }
  const reliability::Replay expected = reliability::replay(calls);
  const std::vector<std::string> files = reliability::traceFilesBelow(run.folder);
  if (files.size() != (expected.named ? 1u : 0u)) {
    verdict.failure = std::to_string(files.size()) + " trace files";
    return verdict;
  }
  if (files.empty()) return verdict;
  const std::string &file = files[0];
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
  const reliability::TraceSummary summary = reliability::summarize(file);
  if (size != expected.size) {
    verdict.failure = "the file holds " + std::to_string(size) +
                      " bytes, the calls that worked wrote " + std::to_string(expected.size);
  } else if (!summary.damage.empty()) {
    verdict.failure = summary.damage;
  } else if (reliability::fileContains(file, kFixtureSecret)) {
    verdict.failure = "the protected value is readable";
  } else if (once && writesAfterFailure(calls) >= 2 &&
             (summary.messages.empty() ||
              summary.messages.back() != reliability::kWorkloadLastMessage)) {
    // The last message goes in two writes, its text's definition and its
    // block; a failure before those leaves both in the file.
    verdict.failure = "the blocks after the failure are missing";
  }
  return verdict;
}

using reliability::Writer;

struct ErrorCase {
  const char *call;
  bool once;  // false: every call from the Nth on fails
  Writer writer = Writer::WritePath;
};

class IoErrorSweep : public ::testing::TestWithParam<ErrorCase> {
 protected:
  void SetUp() override { reliability::useWriter(GetParam().writer); }
  void TearDown() override { reliability::useWriter(Writer::WritePath); }
};

TEST_P(IoErrorSweep, HostRunsOnAndTheFileStaysWhole) {
  if (!reliability::straceWorks()) GTEST_SKIP() << "strace cannot trace here (ptrace not allowed?)";
  const ErrorCase c = GetParam();
  const reliability::Reach reach = reliability::reach(c.call);
  ASSERT_GE(reach.last, reach.first) << "the engine never calls " << c.call;
  int64_t failed = 0;
  const std::vector<std::string> failures = reliability::sweep(
      reach.first, reach.last + 40,
      [&](int64_t n) {
        return std::string(c.call) + ":error=EIO:when=" + std::to_string(n) + (c.once ? "" : "+");
      },
      [&](const Traced &run, int status) { return judgeError(run, status, c.once); }, &failed);
  EXPECT_GE(failed, reach.last - reach.first - 5) << "failure points reached";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << failed
                                << " runs, first: " << failures.front();
}

INSTANTIATE_TEST_SUITE_P(Calls, IoErrorSweep,
                         ::testing::Values(ErrorCase{"pwrite64", true},
                                           ErrorCase{"pwrite64", false}, ErrorCase{"pwritev", true},
                                           ErrorCase{"pwritev", false}, ErrorCase{"pread64", true},
                                           ErrorCase{"ftruncate", true}, ErrorCase{"linkat", true},
                                           ErrorCase{"pwrite64", true, Writer::Mapped},
                                           ErrorCase{"pwrite64", false, Writer::Mapped},
                                           ErrorCase{"ftruncate", true, Writer::Mapped},
                                           ErrorCase{"ftruncate", false, Writer::Mapped},
                                           ErrorCase{"fallocate", true, Writer::Mapped},
                                           ErrorCase{"fallocate", false, Writer::Mapped},
                                           ErrorCase{"pread64", true, Writer::Mapped}),
                         [](const ::testing::TestParamInfo<ErrorCase> &info) {
                           return std::string(reliability::writerName(info.param.writer)) + "_" +
                                  info.param.call + (info.param.once ? "Once" : "FromThenOn");
                         });

}  // namespace
