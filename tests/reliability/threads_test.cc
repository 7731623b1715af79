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
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "tests/reliability/process_run.h"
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

// What one thread of the many saw of its own file.
struct ThreadRun {
  std::string path;  // its file, "" while none was found
  int iterations = 0;
  int rewrites = 0;     // times its file was seen to shrink
  int64_t largest = 0;  // the largest size seen
};

// Why a thread saw fewer rewrites than it should, "" when nothing explains it.
std::string shortfall(const ThreadRun &t, int64_t maximum, int64_t freeBytes) {
  if (t.path.empty())
    return "no file of its own was found (made under another name, or never made)";
  if (t.largest <= maximum)
    return "its file stopped at " + std::to_string(t.largest) + " bytes after " +
           std::to_string(t.iterations) + " iterations: its writes did not land (" +
           std::to_string(freeBytes) + " bytes free where the traces are)";
  return "";
}

using reliability::Writer;

class ManyThreads : public ::testing::TestWithParam<Writer> {};

TEST_P(ManyThreads, SmallestMaximumThroughSeveralRewrites) {
  const bool mapped = GetParam() == Writer::Mapped;
  const int threads = threadsWanted();
  constexpr int kRewrites = 3;
  constexpr int32_t kBlock = 60000;
  constexpr int64_t kMaximum = 20000000;
  // Less room than this for the files of all threads explains writes that
  // did not land.
  const int64_t kRoomNeeded = static_cast<int64_t>(threads) * (kMaximum + 2 * kBlock);
  scenario::Settings settings;
  settings.machine = mapped ? "[Log]\nEnabled=1\nMaxFileSize=20000000\nMapped=1\n"
                           : "[Log]\nEnabled=1\nMaxFileSize=20000000\n";
  scenario::Result r = scenario::run(settings, [&] {
    traceRootInMemory();
    scenario::Library lib;
    std::vector<ThreadRun> runs(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        std::vector<uint8_t> data(kBlock, static_cast<uint8_t>(t));
        ThreadRun &run = runs[static_cast<size_t>(t)];
        int64_t last = -1;
        for (; run.rewrites < kRewrites && run.iterations < 5000; run.iterations++) {
          const int i = run.iterations;
          int64_t call = lib.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "many", "Bulk", 0);
          lib.api.vdLogNumber(call, "i", LOG_TYPE_DEC, static_cast<uint32_t>(i));
          lib.api.vdLogBuffer(call, "bulk", LOG_TYPE_BYTES, data.data(), kBlock);
          lib.api.vdLogEnterFunction_Execute(call);
          lib.api.vdLogLeaveFunction_Execute(call, 0);
          // A file not found yet has no size to compare.
          const int64_t size = ownFileSize(&run.path);
          if (size < 0) continue;
          if (size < last) run.rewrites++;
          last = size;
          run.largest = std::max(run.largest, size);
        }
        lib.api.vdLogOutput_Execute(1, "done");
      });
    }
    for (std::thread &thread : pool) thread.join();
    struct statvfs space;
    const int64_t freeBytes =
        statvfs("trace", &space) == 0 ? static_cast<int64_t>(space.f_bavail) * space.f_frsize : -1;
    int fewest = kRewrites;
    int64_t largest = 0;
    std::string explained, unexplained;
    for (const ThreadRun &t : runs) {
      largest = std::max(largest, t.largest);
      if (t.rewrites >= kRewrites) continue;
      fewest = std::min(fewest, t.rewrites);
      const std::string why = shortfall(t, kMaximum, freeBytes);
      // Writes that did not land while there was room are the engine's fault.
      const bool roomWasThere = freeBytes < 0 || freeBytes >= kRoomNeeded;
      std::string &into =
          why.empty() || (!t.path.empty() && roomWasThere) ? unexplained : explained;
      into += t.path + ": " + std::to_string(t.rewrites) + " rewrites, " +
              (why.empty() ? "its file passed the maximum and was not rewritten" : why) + "; ";
    }
    report("fewest rewrites", fewest);
    report("short, explained", explained);
    report("short, unexplained", unexplained);
    report("largest file", largest);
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
  // A thread that fell short says why: the machine may be out of room.
  EXPECT_EQ(r.value("short, unexplained"), "");
  if (r.number("fewest rewrites") < kRewrites)
    std::cout << "[ NOTE     ] fewer rewrites than " << kRewrites << ": "
              << r.value("short, explained") << "\n";
  // Rewritten at the maximum, with at most the block that passed it over (and
  // the mapped writer's space reserved ahead: a step and the least cover).
  const int64_t reserved = mapped ? (1 << 20) + 65536 + 7 : 0;
  EXPECT_LE(r.number("largest file"), 20000000 + 2 * kBlock + reserved);
}

INSTANTIATE_TEST_SUITE_P(Writers, ManyThreads, ::testing::Values(Writer::WritePath, Writer::Mapped),
                         [](const ::testing::TestParamInfo<Writer> &info) {
                           return reliability::writerName(info.param);
                         });

}  // namespace
