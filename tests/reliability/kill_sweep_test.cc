// tests/reliability/kill_sweep_test.cc: the fault fixture killed with SIGKILL
// at its Nth call of each file system call it makes, for every N it reaches.
//
// The trace file must then hold exactly what the completed calls wrote (as
// strace's log has it), read from its label to its end as whole blocks
// (`kuvtrace check`), and never the protected value. The fixture's two
// rewrites are killed at every one of their steps as well.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "tests/reliability/fixture_secret.h"
#include "tests/reliability/strace_run.h"
#include "tests/reliability/trace_check.h"

namespace {

using reliability::Traced;
using reliability::Verdict;

Verdict judgeKill(const Traced &run, int status) {
  Verdict verdict;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return verdict;
  verdict.met = true;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    verdict.failure =
        "not killed (status " + std::to_string(status) + "): " + reliability::fileBytes(run.output);
    return verdict;
  }
  const reliability::Replay expected = reliability::replay(reliability::readStraceLog(run.log));
  const std::vector<std::string> files = reliability::traceFilesBelow(run.folder);
  if (!expected.named) {
    if (!files.empty()) verdict.failure = "a trace file before its name was given";
    return verdict;
  }
  if (files.size() != 1) {
    verdict.failure = std::to_string(files.size()) + " trace files";
    return verdict;
  }
  const std::string &file = files[0];
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
  if (size != expected.size) {
    verdict.failure = "the file holds " + std::to_string(size) +
                      " bytes, the completed calls wrote " + std::to_string(expected.size);
  } else if (reliability::fileContains(file, kFixtureSecret)) {
    verdict.failure = "the protected value is readable";
  } else {
    const std::string out = run.folder + ".check";
    const int checked =
        reliability::waitStatus(reliability::spawnInto({KUVTRACE, "check", file}, out));
    if (!WIFEXITED(checked) || WEXITSTATUS(checked) != 0)
      verdict.failure = "kuvtrace check: " + reliability::fileBytes(out);
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
  }
  return verdict;
}

using reliability::Writer;

struct KillCase {
  Writer writer;
  const char *call;
};

class KillSweep : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override { reliability::useWriter(GetParam().writer); }
  void TearDown() override { reliability::useWriter(Writer::WritePath); }
};

TEST_P(KillSweep, EveryKillLeavesTheCompletedBlocksWhole) {
  if (!reliability::straceWorks()) GTEST_SKIP() << "strace cannot trace here (ptrace not allowed?)";
  const std::string call = GetParam().call;
  const reliability::Reach reach = reliability::reach(call);
  ASSERT_GE(reach.last, reach.first) << "the engine never calls " << call;

  // Timing changes the fixture's blocks a little from run to run, so the
  // sweep goes on until the fixture finishes before its Nth call.
  int64_t killed = 0;
  const std::vector<std::string> failures = reliability::sweep(
      reach.first, reach.last + 40,
      [&](int64_t n) { return call + ":signal=KILL:when=" + std::to_string(n); }, judgeKill,
      &killed);
  EXPECT_GE(killed, reach.last - reach.first - 5) << "kill points reached";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << killed
                                << " kills, first: " << failures.front();
}

// The mapped writer makes no pwritev (its blocks are stores); it reserves
// with fallocate, writes the first cover's head with pwrite and moves the
// file's end with ftruncate, and its rewrites run on the descriptor.
INSTANTIATE_TEST_SUITE_P(
    Calls, KillSweep,
    ::testing::Values(KillCase{Writer::WritePath, "pwritev"}, KillCase{Writer::WritePath, "pwrite64"},
                      KillCase{Writer::WritePath, "pread64"},
                      KillCase{Writer::WritePath, "ftruncate"},
                      KillCase{Writer::WritePath, "linkat"}, KillCase{Writer::Mapped, "pwrite64"},
                      KillCase{Writer::Mapped, "pread64"}, KillCase{Writer::Mapped, "ftruncate"},
                      KillCase{Writer::Mapped, "fallocate"}, KillCase{Writer::Mapped, "linkat"}),
    [](const ::testing::TestParamInfo<KillCase> &info) {
      return std::string(reliability::writerName(info.param.writer)) + "_" + info.param.call;
    });

}  // namespace
