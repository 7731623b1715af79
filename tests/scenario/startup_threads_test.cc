// Shutdown seen from another thread: once the library's finaliser has run at
// process exit, that thread's trace operations do nothing and its file stays
// as it was. And a host that loads, uses and unloads the library in a loop:
// every thread that traces gets a file of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/scenario/scenario.h"

namespace fs = std::filesystem;
using scenario::Library;
using scenario::report;

namespace {

// Shared between the scenario's main thread, its exit handler and thread B.
struct Stage {
  std::mutex lock;
  std::condition_variable changed;
  int step = 0;  // 1: B traced once; 2: exit handlers reached; 3: B traced again
  scenario::Api api{};
  std::thread other;

  void advanceTo(int next) {
    std::lock_guard<std::mutex> guard(lock);
    step = next;
    changed.notify_all();
  }
  void awaitStep(int wanted) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return step >= wanted; });
  }
};
Stage stage;

uintmax_t traceBytes() {
  uintmax_t total = 0;
  std::error_code error;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator("trace", error)) {
    if (entry.path().extension() == ".trc") total += entry.file_size();
  }
  return total;
}

// Registered before the library is loaded, so it runs after the library's
// finaliser (exit handlers run in reverse order).
void afterFinaliser() {
  uintmax_t before = traceBytes();
  stage.advanceTo(2);
  stage.awaitStep(3);
  stage.other.join();
  report("main level", stage.api.vdLogLevel());
  report("main handle", stage.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "m", "late", 0));
  stage.api.vdLogOutput_Execute(1, "main thread, after the finaliser");
  report("grown", static_cast<int64_t>(traceBytes() - before));
  // The rest of the exit handlers belong to the test process this was forked from.
  _exit(0);
}

TEST(Shutdown, TraceOperationsAfterTheFinaliserDoNothing) {
  scenario::Settings setup;
  setup.machine = "[Log]\nEnabled=1\n";
  scenario::Result r = scenario::run(setup, [] {
    SCENARIO_CHECK(atexit(afterFinaliser) == 0);
    auto *lib = new Library();  // left loaded: exit runs its finaliser
    stage.api = lib->api;
    int64_t call = stage.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "m", "main", 0);
    SCENARIO_CHECK(call != 0);
    stage.api.vdLogEnterFunction_Execute(call);
    stage.other = std::thread([] {
      const scenario::Api &api = stage.api;
      api.vdLogOutput_Execute(1, "thread B, before exit");
      stage.advanceTo(1);
      stage.awaitStep(2);
      report("other level", api.vdLogLevel());
      report("other handle", api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "m", "late", 0));
      report("other enable", api.vdLogEnable(0, 0));
      api.vdLogOutput_Execute(1, "thread B, after the finaliser");
      stage.advanceTo(3);
    });
    stage.awaitStep(1);
    exit(0);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_TRUE(r.has("grown")) << "the exit handler did not run";
  EXPECT_EQ(r.number("other level"), 2147483647);
  EXPECT_EQ(r.number("other handle"), 0);
  EXPECT_EQ(r.number("other enable"), 0);
  EXPECT_EQ(r.number("main level"), 2147483647);
  EXPECT_EQ(r.number("main handle"), 0);
  EXPECT_EQ(r.number("grown"), 0);
  EXPECT_EQ(r.traceFiles().size(), 2u) << "the main thread and thread B traced before exit";
}

// Threads that start one after another get the same thread identifier, so
// within one second every one of them needs a name of its own: the plain one
// is the first thread's, the others take "_1", "_2", ... and a library loaded
// again starts its search for a free name without the last load's hint.
TEST(Reload, EveryThreadGetsAFileAcrossLoads) {
  constexpr int kLoads = 20, kThreads = 40;
  scenario::Settings setup;
  setup.machine = "[Log]\nEnabled=1\n";
  scenario::Result r = scenario::run(setup, [] {
    for (int load = 0; load < kLoads; load++) {
      Library lib;
      for (int t = 0; t < kThreads; t++) {
        // Messages only: a traced call would keep the library loaded.
        std::thread([&lib] { lib.api.vdLogOutput_Execute(1, "one message"); }).join();
      }
      lib.unload();
      SCENARIO_CHECK(dlopen(Library::path(), RTLD_NOW | RTLD_NOLOAD) == nullptr);
    }
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  const std::vector<fs::path> files = r.traceFiles();
  ASSERT_EQ(files.size(), static_cast<size_t>(kLoads * kThreads));
  // Each holds its label and the message's text, the same bytes in every
  // file but for the label's clocks and thread identifier, then the message.
  const std::string text = "one message";
  const std::string first = scenario::Result::bytes(files[0]);
  const size_t definitionEnd = first.find(text) + text.size();
  ASSERT_NE(first.find(text), std::string::npos);
  ASSERT_GT(first.size(), definitionEnd);
  for (const fs::path &file : files) {
    // Taken names are passed without leaving wide gaps: a suffix never
    // exceeds the number of files made.
    const std::string name = file.filename().string();
    const size_t underscore = name.rfind('_');
    if (underscore != std::string::npos && underscore > name.rfind(' ')) {
      EXPECT_LT(std::stoul(name.substr(underscore + 1)), files.size()) << name;
    }
    const std::string bytes = scenario::Result::bytes(file);
    EXPECT_GT(bytes.size(), definitionEnd) << file;
    EXPECT_EQ(bytes.substr(0, 2), first.substr(0, 2)) << file;
    EXPECT_EQ(bytes.substr(28, definitionEnd - 28), first.substr(28, definitionEnd - 28)) << file;
  }
}

}  // namespace
