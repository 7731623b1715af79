// tests/reliability/descriptors_test.cc: the host keeps its descriptors while
// many of its threads trace, with the sandbox library in fresh processes.
//
// Under the usual soft RLIMIT_NOFILE of 1024 a host of more threads than
// descriptors can still open files of its own; the library's descriptors
// take the numbers the host's own open() and select() reach last; a thread
// refused for want of descriptors tries again only once a second has passed,
// also where /proc (the listing of open descriptors) is missing, and makes no
// system call in that second (strace attached to it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/reliability/trace_check.h"
#include "tests/scenario/scenario.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using scenario::report;

const char *const kEnabled = "[Log]\nEnabled=1\n";

// Sets the soft limit of open descriptors, raising the hard one if need be
// (the scenarios run as root); false when that is not allowed.
bool setOpenLimit(rlim_t soft) {
  struct rlimit limit;
  SCENARIO_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
  limit.rlim_cur = soft;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft) limit.rlim_max = soft;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The numbers of the descriptors this process holds on trace files, and on
// folders under ./trace (the run folder).
struct Held {
  std::vector<int> traces;
  std::vector<int> folders;
};
Held heldByTheLibrary() {
  Held held;
  const std::string root = (fs::current_path() / "trace").string() + "/";
  std::error_code error;
  for (auto entry = fs::directory_iterator("/proc/self/fd", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry->path(), linkError);
    if (linkError || target.string().rfind(root, 0) != 0) continue;
    const int number = std::stoi(entry->path().filename().string());
    (target.extension() == ".trc" ? held.traces : held.folders).push_back(number);
  }
  return held;
}

// Threads that each trace one message and then stay alive until released, so
// that all of them hold their trace contexts at once; again() has each trace
// one more.
class Holders {
 public:
  Holders(const scenario::Api &api, int count) : count_(count) {
    for (int i = 0; i < count; i++) {
      threads_.emplace_back([this, &api] {
        std::unique_lock<std::mutex> guard(lock_);
        for (int round = 1;; round++) {
          changed_.wait(guard, [this, round] { return released_ || round_ >= round; });
          if (released_) return;
          guard.unlock();
          api.vdLogOutput_Execute(1, "holding");
          guard.lock();
          traced_++;
          changed_.notify_all();
        }
      });
    }
    again();
  }
  // Returns once every thread has traced one more message.
  void again() {
    std::unique_lock<std::mutex> guard(lock_);
    round_++;
    changed_.notify_all();
    changed_.wait(guard, [this] { return traced_ == round_ * count_; });
  }
  ~Holders() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      released_ = true;
      changed_.notify_all();
    }
    for (std::thread &thread : threads_) thread.join();
  }

 private:
  const int count_;
  std::mutex lock_;
  std::condition_variable changed_;
  int round_ = 0;
  int traced_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

TEST(DescriptorReserve, HostOfMoreThreadsThanDescriptorsStillOpensItsOwnFiles) {
  constexpr int kThreads = 1100;
  constexpr int kOwnFiles = 64;
  scenario::Settings settings;
  settings.machine = kEnabled;
  scenario::Result r = scenario::run(settings, [] {
    SCENARIO_CHECK(setOpenLimit(1024));
    scenario::Library lib;
    Holders holders(lib.api, kThreads);
    report("after the first message", static_cast<int64_t>(heldByTheLibrary().traces.size()));
    // Threads refused at their first message try again once the second is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    holders.again();
    std::vector<int> own;
    for (int i = 0; i < kOwnFiles; i++) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        report("open failed", strerror(errno));
        break;
      }
      own.push_back(fd);
    }
    report("own files", static_cast<int64_t>(own.size()));
    const Held held = heldByTheLibrary();
    report("trace descriptors", static_cast<int64_t>(held.traces.size()));
    if (!held.traces.empty() && !own.empty()) {
      report("lowest trace descriptor", *std::min_element(held.traces.begin(), held.traces.end()));
      report("highest own descriptor", *std::max_element(own.begin(), own.end()));
    }
    for (int fd : own) close(fd);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.value("open failed"), "");
  EXPECT_EQ(r.number("own files"), kOwnFiles);
  // Never into the reserve of 128. Threads that start together count each
  // other's creations under way, and a refusal holds for a second, so the
  // first message leaves room that the second fills.
  EXPECT_LE(r.number("trace descriptors"), 1024 - 128);
  EXPECT_GE(r.number("after the first message"), 600);
  EXPECT_GE(r.number("trace descriptors"), r.number("after the first message"));
  EXPECT_GE(r.number("trace descriptors"), 1024 - 128 - 64);
  // The host's new files took the low numbers, the library's the high ones.
  EXPECT_GT(r.number("lowest trace descriptor"), r.number("highest own descriptor"));
  // Every thread that got a file wrote its message into it whole.
  const std::vector<fs::path> files = r.traceFiles();
  EXPECT_EQ(static_cast<int64_t>(files.size()), r.number("trace descriptors"));
  for (const fs::path &file : files) {
    const reliability::TraceSummary s = reliability::summarize(file);
    ASSERT_EQ(s.damage, "") << file;
    ASSERT_FALSE(s.messages.empty()) << file;
    ASSERT_LE(s.messages.size(), 2u) << file;
    ASSERT_EQ(s.messages.back(), "holding") << file;
  }
}

TEST(DescriptorReserve, LibraryDescriptorsTakeTheNumbersTheHostReachesLast) {
  constexpr int kThreads = 100;
  struct Row {
    const char *what;
    rlim_t limit;
    int lowestHeld;  // no descriptor of the library below this
  };
  const Row rows[] = {
      {"a server's limit: at 1024 and above, out of select()'s reach", 8192, 1024},
      // The run folder and 100 trace files, packed right under the limit.
      {"the usual limit: right under it", 1024, 1024 - 1 - kThreads},
  };
  for (const Row &row : rows) {
    scenario::Settings settings;
    settings.machine = kEnabled;
    scenario::Result r = scenario::run(settings, [&row] {
      if (!setOpenLimit(row.limit)) {
        report("skip", std::string("cannot raise the descriptor limit: ") + strerror(errno));
        return;
      }
      scenario::Library lib;
      Holders holders(lib.api, kThreads);
      const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
      report("next open", next);
      close(next);
      const Held held = heldByTheLibrary();
      report("trace descriptors", static_cast<int64_t>(held.traces.size()));
      report("folder descriptors", static_cast<int64_t>(held.folders.size()));
      std::vector<int> all = held.traces;
      all.insert(all.end(), held.folders.begin(), held.folders.end());
      if (!all.empty()) report("lowest held", *std::min_element(all.begin(), all.end()));
    });
    if (r.has("skip")) GTEST_SKIP() << r.value("skip");
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("trace descriptors"), kThreads) << row.what;
    EXPECT_EQ(r.number("folder descriptors"), 1) << row.what;
    EXPECT_GE(r.number("next open"), 0) << row.what;
    EXPECT_LT(r.number("next open"), kThreads) << row.what;
    EXPECT_GE(r.number("lowest held"), row.lowestHeld) << row.what;
  }
}

// In the scenario's process: an empty tmpfs over /proc, in a mount namespace
// of its own. False (with the reason reported as "skip") where that is not
// allowed.
bool hideProc() {
  if (unshare(CLONE_NEWNS) != 0) {
    report("skip", std::string("no mount namespace: ") + strerror(errno));
    return false;
  }
  SCENARIO_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
  if (mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) {
    report("skip", std::string("cannot cover /proc: ") + strerror(errno));
    return false;
  }
  return true;
}

int64_t traceFileCount() {
  return static_cast<int64_t>(reliability::traceFilesBelow("trace").size());
}

TEST(DescriptorReserve, RefusedThreadTriesAgainOnceASecondHasPassed) {
  // Under a limit of 256 the reserve is 64; the host leaves 60 free.
  constexpr rlim_t kLimit = 256;
  constexpr int kLeftFree = 60;
  struct Row {
    const char *what;
    bool hide;
  };
  const Row rows[] = {
      {"open descriptors listed in /proc", false},
      {"without /proc: counted with poll()", true},
  };
  for (const Row &row : rows) {
    scenario::Settings settings;
    settings.machine = kEnabled;
    scenario::Result r = scenario::run(settings, [&row] {
      if (row.hide && !hideProc()) return;
      SCENARIO_CHECK(setOpenLimit(kLimit));
      scenario::Library lib;
      std::vector<int> own;
      for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        own.push_back(fd);
      }
      SCENARIO_CHECK(errno == EMFILE);
      for (int i = 0; i < kLeftFree; i++) {
        close(own.back());
        own.pop_back();
      }
      std::thread([&] {
        using Clock = std::chrono::steady_clock;
        lib.api.vdLogOutput_Execute(1, "refused");
        const Clock::time_point refused = Clock::now();
        report("files while short", traceFileCount());
        // Room returns at once, but the refusal holds for its second.
        for (int i = 0; i < 100; i++) {
          close(own.back());
          own.pop_back();
        }
        for (int i = 0; i < 100; i++) lib.api.vdLogOutput_Execute(1, "within the second");
        report("files within the second", traceFileCount());
        // The premise: all of that within the second (a stalled machine may miss it).
        report("within", Clock::now() - refused < std::chrono::milliseconds(900) ? 1 : 0);
        std::this_thread::sleep_until(refused + std::chrono::milliseconds(1100));
        lib.api.vdLogOutput_Execute(1, "after the second");
        report("files after the second", traceFileCount());
      }).join();
      for (int fd : own) close(fd);
    });
    if (r.has("skip")) GTEST_SKIP() << r.value("skip");
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("files while short"), 0) << row.what;
    if (r.number("within") == 1) {
      EXPECT_EQ(r.number("files within the second"), 0) << row.what;
    }
    EXPECT_EQ(r.number("files after the second"), 1) << row.what;
    const std::vector<fs::path> files = r.traceFiles();
    ASSERT_EQ(files.size(), 1u) << row.what;
    const reliability::TraceSummary s = reliability::summarize(files[0]);
    EXPECT_EQ(s.damage, "") << row.what;
    EXPECT_EQ(s.messages, std::vector<std::string>{"after the second"}) << row.what;
  }
}

// The system calls of thread `tid` between `release()` and `finished()`, as
// strace sees them: the lines strace writes before the thread's end mark,
// getppid(). -1 when strace could not be attached (reported as "skip").
#ifdef KUVLOG_STRACE
int64_t systemCallsOf(pid_t tid, const std::function<void()> &release,
                      const std::function<bool()> &finished) {
  const std::string log = (fs::current_path() / "strace.txt").string();
  const std::string target = std::to_string(tid);
  char *argv[] = {const_cast<char *>(KUVLOG_STRACE),
                  const_cast<char *>("-qq"),
                  const_cast<char *>("-o"),
                  const_cast<char *>(log.c_str()),
                  const_cast<char *>("-p"),
                  const_cast<char *>(target.c_str()),
                  nullptr};
  pid_t tracer;
  if (posix_spawn(&tracer, KUVLOG_STRACE, nullptr, nullptr, argv, environ) != 0) {
    report("skip", "strace cannot be started");
    return -1;
  }
  // Attached once the thread shows a tracer.
  const std::string status = "/proc/self/task/" + target + "/status";
  bool attached = false;
  for (int i = 0; i < 1000 && !attached; i++) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("TracerPid:", 0) == 0) attached = std::stol(line.substr(10)) != 0;
    }
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (attached) {
    // strace writes a line once the call returns: give it a moment after it.
    release();
    while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kill(tracer, SIGINT);
  int wait = 0;
  waitpid(tracer, &wait, 0);
  if (!attached) {
    report("skip", "strace did not attach");
    release();
    return -1;
  }
  int64_t calls = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("getppid(", 0) == 0) return calls;
    if (line.empty() || line[0] == '-' || line[0] == '+') continue;
    // The engine takes no lock; ThreadSanitizer's runtime does, around the
    // atomics this thread and the waiting one share.
    if (line.rfind("futex(", 0) == 0) continue;
    if (calls++ == 0) report("first call", line);
  }
  report("skip", "the end mark is missing from strace's log");
  return -1;
}

TEST(DescriptorReserve, RefusedThreadMakesNoSystemCallWithinItsSecond) {
  scenario::Settings settings;
  settings.machine = kEnabled;
  scenario::Result r = scenario::run(settings, [] {
    SCENARIO_CHECK(setOpenLimit(256));
    scenario::Library lib;
    std::vector<int> own;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) own.push_back(fd);
    for (int i = 0; i < 60; i++) {
      close(own.back());
      own.pop_back();
    }
    using Clock = std::chrono::steady_clock;
    std::atomic<int> stage{0};
    std::atomic<pid_t> tid{0};
    Clock::time_point refused;
    std::atomic<int64_t> elapsedMs{0};
    std::thread worker([&] {
      lib.api.vdLogOutput_Execute(1, "refused");
      refused = Clock::now();
      tid = gettid();
      stage = 1;
      // Waiting without a system call, so that strace sees only the work below.
      while (stage.load() != 2) {
      }
      for (int i = 0; i < 1000; i++) {
        const int64_t call = lib.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "m", "f", 0);
        lib.api.vdLogNumber(call, "i", LOG_TYPE_DEC, static_cast<uint32_t>(i));
        lib.api.vdLogEnterFunction_Execute(call);
        lib.api.vdLogLeaveFunction_Execute(call, 0);
        lib.api.vdLogOutput_Execute(1, "within the second");
      }
      elapsedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refused).count();
      syscall(SYS_getppid);
      stage = 3;
    });
    while (stage.load() != 1) std::this_thread::yield();
    const int64_t calls = systemCallsOf(
        tid.load(), [&] { stage = 2; }, [&] { return stage.load() == 3; });
    worker.join();
    for (int fd : own) close(fd);
    if (calls < 0) return;
    report("calls", calls);
    report("elapsed ms", elapsedMs.load());
  });
  if (r.has("skip")) GTEST_SKIP() << r.value("skip");
  ASSERT_TRUE(r.ok()) << r.failure;
  if (r.number("elapsed ms") >= 1000) GTEST_SKIP() << "the work took longer than the second";
  EXPECT_EQ(r.number("calls"), 0) << "5,000 trace operations of a refused thread, the first: "
                                  << r.value("first call");
  EXPECT_TRUE(r.traceFiles().empty());
}
#endif

}  // namespace
