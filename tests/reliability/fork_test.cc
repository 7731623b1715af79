// tests/reliability/fork_test.cc: a process that has traced forks, and parent
// and child both go on tracing, in fresh processes with the sandbox library.
//
// Each writes only its own file (the child one named by its own process id,
// with a label of its own), both files read as whole blocks, the child draws
// a trace key of its own, and no trace descriptor outlives an exec. With both
// writers: the mapped writer's window is not inherited at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/reliability/process_run.h"
#include "tests/reliability/trace_check.h"
#include "tests/scenario/scenario.h"

namespace {

namespace fs = std::filesystem;
using scenario::report;

const char *const kSecret = "fork-test-secret-value";

void traceWithSecret(const scenario::Api &api, const char *message) {
  int64_t call = api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "fork", "Call", 0);
  api.vdLogBuffer(call, "pin", LOG_TYPE_CHARS | LOG_TYPE_SECURE, kSecret,
                  static_cast<int32_t>(strlen(kSecret)));
  api.vdLogEnterFunction_Execute(call);
  api.vdLogOutput_Execute(1, message);
  api.vdLogLeaveFunction_Execute(call, 0);
}

// Forks; the child traces and ends, the parent waits for it and traces on.
void forkAndTrace(const scenario::Api &api) {
  traceWithSecret(api, "parent before");
  pid_t child = fork();
  if (child == 0) {
    report("child pid", getpid());
    traceWithSecret(api, "child");
    _exit(0);
  }
  SCENARIO_CHECK(child > 0);
  int status = 0;
  SCENARIO_CHECK(waitpid(child, &status, 0) == child);
  SCENARIO_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  traceWithSecret(api, "parent after");
}

// The descriptors of this process that lead into the trace root, and whether
// each is closed on exec.
void reportTraceDescriptors() {
  const fs::path root = fs::absolute("trace");
  int64_t descriptors = 0, inherited = 0;
  for (const fs::directory_entry &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target.string().rfind(root.string(), 0) != 0) continue;
    descriptors++;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) inherited++;
  }
  report("trace descriptors", descriptors);
  report("inherited by exec", inherited);
  // And what a program run from here finds open.
  pid_t lister = fork();
  if (lister == 0) {
    const int out = open("exec-fds.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  SCENARIO_CHECK(waitpid(lister, &status, 0) == lister && WIFEXITED(status));
}

using reliability::Writer;

struct ForkCase {
  const char *what;
  bool fromOtherThread;
  Writer writer = Writer::WritePath;
};

class Fork : public ::testing::TestWithParam<ForkCase> {};

TEST_P(Fork, ParentAndChildEachTraceIntoTheirOwnFile) {
  const ForkCase c = GetParam();
  scenario::Settings settings;
  settings.machine =
      c.writer == Writer::Mapped ? "[Log]\nEnabled=1\nMapped=1\n" : "[Log]\nEnabled=1\n";
  scenario::Result r = scenario::run(settings, [&] {
    scenario::Library lib;
    report("parent pid", getpid());
    lib.api.vdLogOutput_Execute(1, "main thread");
    if (c.fromOtherThread) {
      std::thread([&] { forkAndTrace(lib.api); }).join();
    } else {
      forkAndTrace(lib.api);
    }
    reportTraceDescriptors();
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  const uint32_t parent = static_cast<uint32_t>(r.number("parent pid"));
  const uint32_t child = static_cast<uint32_t>(r.number("child pid"));
  ASSERT_NE(child, 0u);

  std::vector<uint8_t> parentCounter, childCounter;
  int parentFiles = 0, childFiles = 0;
  for (const fs::path &file : r.traceFiles()) {
    SCOPED_TRACE(file.string());
    const reliability::TraceSummary s = reliability::summarize(file);
    EXPECT_EQ(s.damage, "");
    EXPECT_FALSE(reliability::fileContains(file, kSecret));
    const auto has = [&](const char *m) {
      return std::find(s.messages.begin(), s.messages.end(), m) != s.messages.end();
    };
    if (s.labelPid == child) {
      childFiles++;
      EXPECT_NE(file.filename().string().find(" P" + std::to_string(child) + " "),
                std::string::npos);
      EXPECT_EQ(s.messages, std::vector<std::string>{"child"});
      ASSERT_EQ(s.initialCounters.size(), 1u);
      childCounter = s.initialCounters[0];
    } else {
      EXPECT_EQ(s.labelPid, parent);
      parentFiles++;
      EXPECT_FALSE(has("child"));
      if (has("parent before")) {
        EXPECT_TRUE(has("parent after"));
        ASSERT_EQ(s.initialCounters.size(), 1u);
        parentCounter = s.initialCounters[0];
      }
    }
  }
  EXPECT_EQ(childFiles, 1);
  EXPECT_EQ(parentFiles, c.fromOtherThread ? 2 : 1);
  EXPECT_FALSE(childCounter.empty());
  EXPECT_NE(childCounter, parentCounter) << "the child traced under its parent's key";

  EXPECT_GT(r.number("trace descriptors"), 0);
  EXPECT_EQ(r.number("inherited by exec"), 0);
  const std::string listing = reliability::fileBytes(r.folder / "exec-fds.txt");
  EXPECT_FALSE(listing.empty());
  EXPECT_EQ(listing.find((r.folder / "trace").string()), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(Forks, Fork,
                         ::testing::Values(ForkCase{"MainThread", false},
                                           ForkCase{"OtherThread", true},
                                           ForkCase{"MainThread", false, Writer::Mapped},
                                           ForkCase{"OtherThread", true, Writer::Mapped}),
                         [](const ::testing::TestParamInfo<ForkCase> &info) {
                           return std::string(info.param.what) +
                                  reliability::writerName(info.param.writer);
                         });

}  // namespace
