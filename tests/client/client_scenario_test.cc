// tests/client/client_scenario_test.cc: the binding against the real sandbox
// library, tracing on. The same traced call, once through the wrappers and
// once through the exported operations, each on a thread of its own, must give
// the same trace file bytes except for the clock readings.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "KUVLog/client/kuvLog.h"
#include "client_fixture.h"
#include "tests/scenario/scenario.h"
#include "tests/trace_blocks.h"

namespace {

const scenario::Api *api = nullptr;
const int kMember = -7;

void traceMembers(intptr_t gate, const void *structure, uint32_t) {
  api->vdLogNumber(gate, "member", LOG_TYPE_DEC, *static_cast<const uint32_t *>(structure));
}

const unsigned char kBytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
const void *const kPointer = reinterpret_cast<const void *>(uintptr_t{0x1234567890ABCDEF});

void throughWrappers() {
  int64_t hidden = kuvLogEnter_Pre_Verb_NoType("module", "Hidden");  // below level 0
  kuvLogNum_hex(hidden, "unseen", 1);
  int64_t h = kuvLogEnter_Pre_Info("module", "Fn", 0x1FF);
  kuvLogNum_hex(h, "handle", 0x1234);
  kuvLogNum_dec(h, "count", static_cast<uint32_t>(-5));
  kuvLogNum_ptr(h, "pointer", kPointer);
  kuvLogBuf_bytes(h, "data", kBytes, 4);
  kuvLogBuf_str(h, "text", "hello");
  kuvLogBuf_str(h, "none", nullptr);
  kuvLogBuf_strn(h, "cut", "abcdef", 3);
  kuvLogStruct_NoSize(h, "object", traceMembers, &kMember);
  kuvLogEnter_Exec(h);
  kuvLog_Exec_Info(1, "message");
  kuvLog_Exec_Verb(1, "verbose message");  // below level 0
  int64_t inner = kuvLogEnter_Pre_Err_NoType("module", "Inner");
  kuvLogEnter_Exec(inner);
  kuvLogLeave(inner, 0);
  kuvLogBuf_chars(h, "out", "xy", 2);
  kuvLogLeave(h, 0x80000005u);
  kuvLogLeave(hidden, 3);
}

void direct() {
  int64_t hidden = api->vdLogEnterFunction_PrepareEx(LOG_LEVEL_VERB, "module", "Hidden", 0);
  api->vdLogNumber(hidden, "unseen", LOG_TYPE_HEX, 1);
  int64_t h = api->vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "module", "Fn", 0xFF);
  api->vdLogNumber(h, "handle", LOG_TYPE_HEX, 0x1234);
  api->vdLogNumber(h, "count", LOG_TYPE_DEC, static_cast<uint32_t>(-5));
  api->vdLogNumber(h, "pointer", LOG_TYPE_PTR, 0x90ABCDEF);
  api->vdLogBuffer(h, "data", LOG_TYPE_BYTES, kBytes, 4);
  api->vdLogBuffer(h, "text", LOG_TYPE_CHARS, "hello", 5);
  api->vdLogBuffer(h, "none", LOG_TYPE_CHARS, nullptr, 0);
  api->vdLogBuffer(h, "cut", LOG_TYPE_CHARS, "abcdef", 3);
  api->vdLogStruct(h, "object", traceMembers, &kMember, 0);
  api->vdLogEnterFunction_Execute(h);
  api->vdLogOutput_Execute(1, "message");
  int64_t inner = api->vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "module", "Inner", 0);
  api->vdLogEnterFunction_Execute(inner);
  api->vdLogLeaveFunction_Execute(inner, 0);
  api->vdLogBuffer(h, "out", LOG_TYPE_CHARS, "xy", 2);
  api->vdLogLeaveFunction_Execute(h, 0x80000005u);
  api->vdLogLeaveFunction_Execute(hidden, 3);
}

// Runs the two sequences one after the other, each on a thread of its own,
// and reports the threads' ids, which name their trace files. Both threads
// live until both are done: a thread started after another ended may get the
// same id, and so the same file name.
void onTwoThreads() {
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  auto run = [&](const char *key, void (*sequence)(), int turn) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done == turn; });
    scenario::report(key, static_cast<int64_t>(static_cast<int32_t>(pthread_self())));
    sequence();
    ++done;
    changed.notify_all();
    changed.wait(lock, [&] { return done == 2; });
  };
  std::thread first(run, "wrapperThread", throughWrappers, 0);
  std::thread second(run, "directThread", direct, 1);
  first.join();
  second.join();
}

// The file's blocks with the label block left out and the time delta of
// enter, message and leave blocks dropped (size class 0); all else as it is.
std::string withoutClockReadings(const std::string &file) {
  const TraceSplit split = splitTrace(file);
  std::string out;
  for (const TraceBlock &block : split.blocks) {
    const std::string whole = file.substr(block.offset, block.size());
    if (block.kind >= BLOCK_ENTER) {
      out += char(block.header & 0xF3);
      out += whole.substr(1, 2);
      out += whole.substr(LOG_HEAD_MIN_SIZE + block.firstBytes);
    } else if (block.kind != BLOCK_CONTROL || block.id != CTRL_LABEL) {
      out += whole;
    }
  }
  switch (split.stop) {
    case TraceStop::End:
      return out;
    case TraceStop::CutHead:
      return out + "<cut head>";
    case TraceStop::CutPayload:
      return out + "<cut payload>";
    case TraceStop::UnknownKind:
      break;
  }
  return out + "<unknown kind>";
}

std::string fileOfThread(const scenario::Result &result, int64_t thread) {
  const std::string suffix = " T" + std::to_string(thread) + ".trc";
  for (const auto &file : result.traceFiles()) {
    const std::string name = file.filename().string();
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return scenario::Result::bytes(file);
  }
  return "";
}

TEST(ClientScenarioTest, WrappersWriteWhatTheOperationsWrite) {
  scenario::Settings settings;
  settings.machine = "[Log]\nEnabled=1\nLevel=0\n";
  scenario::Result result = scenario::run(settings, [] {
    scenario::Library library;
    api = &library.api;
    // Loaded already, the library is what the bare name finds.
    SCENARIO_CHECK(kuvLog_ver() == KUVLOG_STATE_BOUND);
    SCENARIO_CHECK(fileOf(reinterpret_cast<void *>(kuvLog_api.enterPrepareEx)) ==
                   canonicalPath(scenario::Library::path()));
    scenario::report("level", kuvLogLevel());
    onTwoThreads();
  });
  ASSERT_TRUE(result.ok()) << result.failure;
  EXPECT_EQ(result.number("level"), 0);
  ASSERT_NE(result.number("wrapperThread"), result.number("directThread"));
  ASSERT_EQ(result.traceFiles().size(), 2u);
  std::string wrapped = fileOfThread(result, result.number("wrapperThread"));
  std::string plain = fileOfThread(result, result.number("directThread"));
  ASSERT_FALSE(wrapped.empty());
  ASSERT_FALSE(plain.empty());
  std::string wrappedBlocks = withoutClockReadings(wrapped);
  EXPECT_NE(wrappedBlocks.find("$ffFn"), std::string::npos) << "the call was not traced";
  EXPECT_EQ(wrappedBlocks.find("Hidden"), std::string::npos);
  EXPECT_EQ(wrappedBlocks.find("verbose"), std::string::npos);
  EXPECT_EQ(wrappedBlocks, withoutClockReadings(plain));
}

}  // namespace
