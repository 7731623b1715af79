// tests/scenario/engine_call_test.cc: traced calls through the real sandbox
// library: the bytes of a call in its file, and the library keeping itself
// loaded once it has traced a call, pinned by one extra load per process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/scenario/scenario.h"
#include "tests/trace_blocks.h"

using scenario::Library;
using scenario::report;

namespace {

std::atomic<int> noDeleteLoads{0};

}  // namespace

// Every dlopen of this process passes here (the program exports it), so the
// loads that pin a library with RTLD_NODELETE can be counted.
extern "C" void *dlopen(const char *file, int mode) {
  using Open = void *(*)(const char *, int);
  static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  if ((mode & RTLD_NODELETE) != 0 && file != nullptr && std::string(file) == Library::path()) {
    noDeleteLoads.fetch_add(1);
  }
  return next(file, mode);
}

namespace {

using Bytes = std::vector<uint8_t>;

scenario::Settings tracingOn() {
  scenario::Settings settings;
  settings.machine = "[Log]\nEnabled=1\n";
  return settings;
}

TEST(CallScenario, ACallThroughTheLibraryWritesItsBlocks) {
  scenario::Result r = scenario::run(tracingOn(), [] {
    Library lib;
    const int64_t h = lib.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "mod", "Fn", 0);
    report("handle", h);
    lib.api.vdLogNumber(h, "n", LOG_TYPE_HEX, 5);
    lib.api.vdLogEnterFunction_Execute(h);
    report("result", lib.api.vdLogLeaveFunction_Execute(h, 5));
    report("pid", getpid());
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("handle"), 2);
  EXPECT_EQ(r.number("result"), 5);
  ASSERT_EQ(r.traceFiles().size(), 1u);
  const std::string file = scenario::Result::bytes(r.traceFiles()[0]);
  std::vector<TraceBlock> blocks;
  ASSERT_TRUE(splitBlocks(file, &blocks));
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(file.substr(0, 4), std::string("\x01\x02\x00\x18", 4));
  EXPECT_EQ(file.substr(24, 4), std::string("\x06\x71\x38\x72", 4));
  const int64_t pid = r.number("pid");
  EXPECT_EQ(file.substr(16, 4), std::string(reinterpret_cast<const char *>(&pid), 4));
  EXPECT_EQ(file.substr(28, 4 + 3 + 5 + 7 + 4 + 1),
            std::string("\x11\x01\x00\x03mod\x25\x02\x00\x01\x07$0001Fn\x11\x03\x00\x01n", 24));
  // Enter: id 2, the number record as payload; leave: id 2, the result record.
  EXPECT_EQ(blocks[4].header & 0xF3, 0x31);
  EXPECT_EQ(blocks[4].id, 2u);
  EXPECT_EQ(blocks[4].payload, (Bytes{0x31, 0x03, 0x00, 0x05}));
  EXPECT_EQ(blocks[5].header & 0xF3, 0x51);
  EXPECT_EQ(blocks[5].id, 2u);
  EXPECT_EQ(blocks[5].payload, (Bytes{0x34, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}));
}

// Without a call start the library goes at dlclose; after one it stays, and
// a thread that traced before the dlclose still ends cleanly afterwards.
TEST(CallScenario, LibraryStaysLoadedAfterDlcloseOnceACallStarted) {
  scenario::Result messagesOnly = scenario::run(tracingOn(), [] {
    Library lib;
    lib.api.vdLogOutput_Execute(1, "no call");
    lib.unload();
    report("loaded", dlopen(Library::path(), RTLD_NOW | RTLD_NOLOAD) != nullptr);
  });
  ASSERT_TRUE(messagesOnly.ok()) << messagesOnly.failure;
  EXPECT_EQ(messagesOnly.number("loaded"), 0);

  scenario::Result pinned = scenario::run(tracingOn(), [] {
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    auto advance = [&](int next) {
      std::lock_guard<std::mutex> guard(lock);
      step = next;
      changed.notify_all();
    };
    auto await = [&](int wanted) {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return step >= wanted; });
    };
    auto *lib = new Library();
    const scenario::Api api = lib->api;
    std::thread other([&] {
      api.vdLogOutput_Execute(1, "before the dlclose");
      advance(1);
      await(2);
      // The library is still there, and so is the destructor of this thread's
      // context, which runs when the thread ends.
      api.vdLogOutput_Execute(1, "after the dlclose");
    });
    await(1);
    const int64_t h = api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "mod", "Fn", 0);
    SCENARIO_CHECK(h != 0);
    delete lib;
    report("loaded", dlopen(Library::path(), RTLD_NOW | RTLD_NOLOAD) != nullptr);
    advance(2);
    other.join();
    report("pins", noDeleteLoads.load());
  });
  ASSERT_TRUE(pinned.ok()) << pinned.failure;
  EXPECT_EQ(pinned.number("loaded"), 1);
  EXPECT_EQ(pinned.number("pins"), 1);
  ASSERT_EQ(pinned.traceFiles().size(), 2u);
  size_t messages = 0;
  for (const auto &path : pinned.traceFiles()) {
    std::vector<TraceBlock> blocks;
    EXPECT_TRUE(splitBlocks(scenario::Result::bytes(path), &blocks));
    for (const TraceBlock &block : blocks) messages += block.kind == BLOCK_OUTPUT ? 1 : 0;
  }
  EXPECT_EQ(messages, 2u);
}

TEST(CallScenario, ManyCallStartsOnManyThreadsPinOnce) {
  scenario::Result r = scenario::run(tracingOn(), [] {
    Library lib;
    for (int i = 0; i < 5; i++) lib.api.vdLogEnterFunction_Prepare("mod", "Fn", 0);
    std::thread([&lib] {
      for (int i = 0; i < 5; i++) lib.api.vdLogEnterFunction_Prepare("mod", "Fn", 0);
    }).join();
    report("pins", noDeleteLoads.load());
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("pins"), 1);
  EXPECT_EQ(r.traceFiles().size(), 2u);
}

}  // namespace
