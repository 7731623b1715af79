// tests/reliability/threads_test.cc: short-lived threads in a tight loop, and
// many threads through several rewrites at the smallest maximum size, with the
// sandbox library in fresh processes.
//
// The thread library hands an ended thread's identifier to the next thread,
// and a trace file's name holds only the second, the process and that
// identifier: every thread must still get a file of its own (a suffix on a
// taken name), which the reader accepts. Many threads that cycle their files
// at once stay apart: every file reads whole at the end. Both run under
// ThreadSanitizer in CI, and the second under valgrind as well
// (many_threads_valgrind).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/reliability/trace_check.h"
#include "tests/scenario/scenario.h"
#include "trc_files.h"

namespace {

namespace fs = std::filesystem;
using scenario::report;

TEST(ShortLivedThreads, EveryThreadGetsAFileOfItsOwn) {
  constexpr int kThreads = 300;
  scenario::Settings settings;
  settings.machine = "[Log]\nEnabled=1\n";
  scenario::Result r = scenario::run(settings, [] {
    scenario::Library lib;
    for (int i = 0; i < kThreads; i++) {
      std::thread([&, i] {
        lib.api.vdLogOutput_Execute(1, ("thread " + std::to_string(i)).c_str());
      }).join();
    }
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  const std::vector<fs::path> files = r.traceFiles();
  EXPECT_EQ(files.size(), static_cast<size_t>(kThreads));
  std::set<std::string> messages;
  int suffixed = 0;
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.string());
    const reliability::TraceSummary s = reliability::summarize(file);
    EXPECT_EQ(s.damage, "");
    ASSERT_EQ(s.messages.size(), 1u);
    messages.insert(s.messages[0]);
    const TrcFileName name = trcParseFileName(file.string());
    EXPECT_TRUE(name.parsed);
    EXPECT_EQ(static_cast<uint32_t>(name.tid), s.labelTid);
    if (!name.suffix.empty()) {
      EXPECT_TRUE(name.suffix.size() >= 2 && name.suffix[0] == '_' && name.suffix[1] != '0' &&
                  name.suffix.find_first_not_of("0123456789", 1) == std::string::npos)
          << name.suffix;
      suffixed++;
    }
  }
  EXPECT_EQ(messages.size(), static_cast<size_t>(kThreads));
  // The loop ends threads faster than seconds pass: names were taken.
  EXPECT_GT(suffixed, 0);
  // And `kuvtrace check` reads the folder with every one of them.
  const std::string out = (r.folder / "check.txt").string();
  const std::string command =
      std::string(KUVTRACE) + " check '" + r.runFolders()[0].string() + "' > '" + out + "' 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << reliability::fileBytes(out);
  const std::string listing = reliability::fileBytes(out);
  EXPECT_EQ(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')), files.size());
}

// In the scenario's process: a private tmpfs on ./trace, so that gigabytes of
// rewrites stay in memory; where that is not allowed the traces go to disk.
void traceRootInMemory() {
  if (unshare(CLONE_NEWNS) != 0) return;
  // "none": the kernel ignores both names here, valgrind wants them readable.
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return;
  SCENARIO_CHECK(mkdir("trace", 0777) == 0);
  mount("tmpfs", "trace", "tmpfs", 0, "size=3g,mode=1777");
}

// The size of the file this thread traces into, found by the thread
// identifier in its name; -1 while there is none.
int64_t ownFileSize(std::string *path) {
  if (path->empty()) {
    const std::string tag =
        " T" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(pthread_self()))) + ".trc";
    for (const std::string &file : reliability::traceFilesBelow("trace")) {
      if (file.size() > tag.size() && file.compare(file.size() - tag.size(), tag.size(), tag) == 0)
        *path = file;
    }
    if (path->empty()) return -1;
  }
  struct stat status;
  return stat(path->c_str(), &status) == 0 ? status.st_size : -1;
}

int threadsWanted() {
  const char *wanted = getenv("KUVLOG_MANY_THREADS");
  return wanted != nullptr && atoi(wanted) > 0 ? atoi(wanted) : 64;
}

TEST(ManyThreads, SmallestMaximumThroughSeveralRewrites) {
  const int threads = threadsWanted();
  constexpr int kRewrites = 3;
  constexpr int32_t kBlock = 60000;
  scenario::Settings settings;
  settings.machine = "[Log]\nEnabled=1\nMaxFileSize=20000000\n";
  scenario::Result r = scenario::run(settings, [&] {
    traceRootInMemory();
    scenario::Library lib;
    std::atomic<int> fewest{1 << 30};
    std::atomic<int64_t> largest{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        std::vector<uint8_t> data(kBlock, static_cast<uint8_t>(t));
        std::string path;
        int rewrites = 0;
        int64_t last = 0;
        for (int i = 0; rewrites < kRewrites && i < 5000; i++) {
          int64_t call = lib.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "many", "Bulk", 0);
          lib.api.vdLogNumber(call, "i", LOG_TYPE_DEC, static_cast<uint32_t>(i));
          lib.api.vdLogBuffer(call, "bulk", LOG_TYPE_BYTES, data.data(), kBlock);
          lib.api.vdLogEnterFunction_Execute(call);
          lib.api.vdLogLeaveFunction_Execute(call, 0);
          const int64_t size = ownFileSize(&path);
          if (size < last) rewrites++;
          last = size;
          int64_t seen = largest.load();
          while (size > seen && !largest.compare_exchange_weak(seen, size)) {
          }
        }
        lib.api.vdLogOutput_Execute(1, "done");
        int seen = fewest.load();
        while (rewrites < seen && !fewest.compare_exchange_weak(seen, rewrites)) {
        }
      });
    }
    for (std::thread &thread : pool) thread.join();
    report("fewest rewrites", fewest.load());
    report("largest file", largest.load());
    // The files go with the tmpfs: each is read back here.
    int64_t sound = 0, done = 0;
    for (const std::string &file : reliability::traceFilesBelow("trace")) {
      const reliability::TraceSummary s = reliability::summarize(file);
      if (s.damage.empty()) sound++;
      if (!s.messages.empty() && s.messages.back() == "done") done++;
      if (!s.damage.empty()) report("damage", file + ": " + s.damage);
    }
    report("sound files", sound);
    report("finished files", done);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.value("damage"), "");
  EXPECT_EQ(r.number("sound files"), threads);
  EXPECT_EQ(r.number("finished files"), threads);
  EXPECT_GE(r.number("fewest rewrites"), kRewrites);
  // Rewritten at the maximum, with at most the block that passed it over.
  EXPECT_LE(r.number("largest file"), 20000000 + 2 * kBlock);
}

}  // namespace
