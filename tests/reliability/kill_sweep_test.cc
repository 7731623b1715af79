// tests/reliability/kill_sweep_test.cc: the fault fixture killed with SIGKILL
// at its Nth call of each file system call it makes, for every N it reaches.
//
// strace stops the process as it enters the call, so the calls before it are
// complete and this one never runs. What they wrote is read back from strace's
// own log: the trace file must hold exactly that, read from its label to its
// end as whole blocks (`kuvtrace check`), and never the protected value. The
// two rewrites of the fixture are killed at every one of their steps too.
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/reliability/fixture_secret.h"
#include "tests/reliability/trace_check.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const char *const kTracedCalls = "trace=pwritev,pwrite64,pread64,ftruncate,linkat";
constexpr int kWorkers = 3;

// One finished system call as strace logged it.
struct Call {
  std::string name;
  int64_t last = 0;  // the last argument: the offset (writes, reads) or the length (ftruncate)
  int64_t result = 0;
};

std::vector<Call> readLog(const std::string &path) {
  static const std::regex line(R"(^(\w+)\((.*)\) += (-?\d+)( .*)?$)");
  std::vector<Call> calls;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const std::string arguments = m[2];
    const size_t comma = arguments.rfind(", ");
    Call call;
    call.name = m[1];
    const std::string last = comma == std::string::npos ? "" : arguments.substr(comma + 2);
    call.last =
        !last.empty() && isdigit(static_cast<unsigned char>(last[0])) ? std::stoll(last) : 0;
    call.result = std::stoll(m[3]);
    calls.push_back(call);
  }
  return calls;
}

// The trace file's length after the calls of the log, and whether it has a
// name yet (the file is made unnamed, labelled, then linked).
struct Replay {
  int64_t size = 0;
  bool named = false;
};

Replay replay(const std::vector<Call> &calls) {
  Replay r;
  for (const Call &call : calls) {
    if (call.result < 0) continue;
    if (call.name == "pwritev" || call.name == "pwrite64") {
      r.size = std::max(r.size, call.last + call.result);
    } else if (call.name == "ftruncate") {
      r.size = call.last;
    } else if (call.name == "linkat") {
      r.named = true;
    }
  }
  return r;
}

struct Process {
  pid_t pid = -1;
  std::string folder;
  std::string log;
  std::string what;
};

std::string makeFolder() {
  const char *base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/kuvlog-kill-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

pid_t spawn(const std::vector<std::string> &arguments, const std::string &output) {
  std::vector<char *> argv;
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Starts the fixture under strace in a fresh folder; `inject` is strace's
// injection ("" for none).
Process start(const std::string &inject, const std::string &what) {
  Process run;
  run.what = what;
  run.folder = makeFolder();
  run.log = run.folder + ".strace";
  std::vector<std::string> arguments = {KUVLOG_STRACE, "-qq", "-o", run.log,
                                        "-s",          "0",   "-e", kTracedCalls};
  if (!inject.empty()) {
    arguments.push_back("-e");
    arguments.push_back("inject=" + inject);
  }
  arguments.push_back(FAULT_FIXTURE);
  arguments.push_back(run.folder);
  run.pid = spawn(arguments, run.folder + ".out");
  return run;
}

void removeRun(const Process &run) {
  std::error_code ignored;
  fs::remove_all(run.folder, ignored);
  fs::remove(run.log, ignored);
  fs::remove(run.folder + ".out", ignored);
}

// The checks after one kill; "" when all hold.
std::string checkKilled(const Process &run, int status) {
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return "not killed (status " + std::to_string(status) +
           "): " + reliability::fileBytes(run.folder + ".out");
  }
  const Replay expected = replay(readLog(run.log));
  const std::vector<std::string> files = reliability::traceFilesBelow(run.folder);
  if (!expected.named) return files.empty() ? "" : "a file before its name was given";
  if (files.size() != 1) return std::to_string(files.size()) + " trace files";
  const std::string &file = files[0];
  const int64_t size = static_cast<int64_t>(fs::file_size(file));
  if (size != expected.size) {
    return "the file holds " + std::to_string(size) + " bytes, the completed calls wrote " +
           std::to_string(expected.size);
  }
  if (reliability::fileContains(file, kFixtureSecret)) return "the protected value is readable";
  const std::string out = run.folder + ".check";
  const int checked = waitFor(spawn({KUVTRACE, "check", file}, out));
  if (!WIFEXITED(checked) || WEXITSTATUS(checked) != 0) {
    return "kuvtrace check: " + reliability::fileBytes(out);
  }
  fs::remove(out);
  return "";
}

bool straceWorks() {
  Process probe = start("", "probe");
  const int status = waitFor(probe.pid);
  removeRun(probe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class KillSweep : public ::testing::TestWithParam<const char *> {};

TEST_P(KillSweep, EveryKillLeavesTheCompletedBlocksWhole) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here (ptrace not allowed?)";
  const std::string call = GetParam();

  Process reference = start("", "reference");
  ASSERT_TRUE(WIFEXITED(waitFor(reference.pid)));
  const std::vector<Call> calls = readLog(reference.log);
  const std::string summary = reliability::fileBytes(reference.folder + ".out");
  removeRun(reference);
  ASSERT_NE(summary.find("rewrites 2"), std::string::npos) << summary;
  int64_t reached = 0;
  for (const Call &c : calls) reached += c.name == call ? 1 : 0;
  ASSERT_GT(reached, 0) << "the fixture never calls " << call;

  // Timing changes the fixture's blocks a little from run to run; a kill
  // point past its last call lets it finish, and the sweep ends there.
  std::vector<Process> running;
  std::vector<std::string> failures;
  int64_t killed = 0;
  bool finished = false;
  auto reap = [&](Process &run) {
    const int status = waitFor(run.pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      finished = true;
    } else {
      killed++;
      const std::string failure = checkKilled(run, status);
      if (!failure.empty()) failures.push_back(run.what + ": " + failure);
    }
    removeRun(run);
  };
  for (int64_t n = 1; !finished && n <= reached + 40; n++) {
    running.push_back(
        start(call + ":signal=KILL:when=" + std::to_string(n), call + " #" + std::to_string(n)));
    ASSERT_GT(running.back().pid, 0);
    if (running.size() == kWorkers) {
      reap(running.front());
      running.erase(running.begin());
    }
  }
  for (Process &run : running) reap(run);
  EXPECT_GE(killed, reached - 5) << "kill points reached";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << killed
                                << " kills, first: " << failures.front();
}

INSTANTIATE_TEST_SUITE_P(Calls, KillSweep,
                         ::testing::Values("pwritev", "pwrite64", "pread64", "ftruncate",
                                           "linkat"));

}  // namespace
