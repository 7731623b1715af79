// tests/reliability/soak_test.cc: real kills. The fault fixture traces on 16
// threads at once, through rewrite after rewrite (its maximum file size is
// 24000 bytes), and is killed with SIGKILL at a random moment, again and
// again: every file it leaves must walk whole from its label to its end (a
// last block cut by the end of the file, or the mapped writer's cover,
// aside) and pass `kuvtrace check`. With both writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/reliability/process_run.h"
#include "tests/reliability/trace_check.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 16;
constexpr int kRuns = 24;
constexpr int kAtOnce = 4;

using reliability::Writer;

class Soak : public ::testing::TestWithParam<Writer> {
 protected:
  void SetUp() override { reliability::useWriter(GetParam()); }
  void TearDown() override { reliability::useWriter(Writer::WritePath); }
};

TEST_P(Soak, KilledAtRandomEveryFileReadsWhole) {
  const char *base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/kuvlog-soak-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Started, then killed between 20 ms and 0.5 s later: some while the
  // threads make their files, most in the middle of rewrites.
  std::uniform_int_distribution<int> delayMs(20, 500);
  int files = 0, cut = 0, covered = 0;
  for (int batch = 0; batch < kRuns / kAtOnce; batch++) {
    std::vector<std::pair<pid_t, fs::path>> running;
    for (int i = 0; i < kAtOnce; i++) {
      const fs::path folder = root / std::to_string(batch * kAtOnce + i);
      fs::create_directory(folder);
      running.emplace_back(
          reliability::spawnInto({FAULT_FIXTURE, folder.string(), std::to_string(kThreads)},
                                 (folder / "out").string()),
          folder);
    }
    for (auto &[pid, folder] : running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
      kill(pid, SIGKILL);
      const int status = reliability::waitStatus(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << status << ": " << reliability::fileBytes(folder / "out");
      const std::vector<std::string> made = reliability::traceFilesBelow(folder);
      for (const std::string &file : made) {
        SCOPED_TRACE(file);
        const reliability::TraceSummary s = reliability::summarize(file);
        EXPECT_EQ(s.damage, "");
        EXPECT_GT(s.blocks, 0u);
        files++;
        cut += s.cutEnd ? 1 : 0;
        covered += s.cover ? 1 : 0;
      }
      // A run killed before any thread made its file leaves nothing to check
      // (on a loaded machine, and under the sanitizers, it happens).
      if (made.empty()) continue;
      const std::string out = (folder / "check").string();
      const int checked = reliability::waitStatus(
          reliability::spawnInto({KUVTRACE, "check", folder.string()}, out));
      EXPECT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) == 0) << reliability::fileBytes(out);
    }
  }
  // Most runs had all their threads tracing when they were killed.
  EXPECT_GT(files, kRuns * kThreads / 2);
  RecordProperty("files", files);
  RecordProperty("cut_last_blocks", cut);
  RecordProperty("covers", covered);
  // Many of the mapped writer's files were killed while mapped, and end in
  // their cover (the rest between a cut back and the next block: the small
  // maximum file size makes the threads rewrite every few iterations).
  if (GetParam() == Writer::Mapped) {
    EXPECT_GT(covered, files / 8);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

INSTANTIATE_TEST_SUITE_P(Writers, Soak, ::testing::Values(Writer::WritePath, Writer::Mapped),
                         [](const ::testing::TestParamInfo<Writer> &info) {
                           return reliability::writerName(info.param);
                         });

}  // namespace
