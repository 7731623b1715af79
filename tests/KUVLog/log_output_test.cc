// tests/KUVLog/log_output_test.cc: messages, the level query and gate, the
// per-thread switch, and errno across every exported operation.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "engine_fixture.h"

namespace {

using OutputTest = EngineTest;

// A message block whose delta takes two bytes (see ageClock).
Bytes messageHead(uint32_t id, uint32_t delta, int32_t payload) {
  if (payload == 0)
    return cat({{0x48, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}, le(delta, 2)});
  return cat({{0x49, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)},
              le(delta, 2),
              {static_cast<uint8_t>(payload)}});
}

TEST_F(OutputTest, SameTextTwiceIsDefinedOnceAndNamedTwice) {
  const uint32_t first = ageClock();
  vdLogOutput_Execute(1, "hello");
  const uint32_t firstDelta = tlsGet()->timeNow - first;
  const uint32_t second = ageClock();
  vdLogOutput_Execute(1, "hello");
  const uint32_t secondDelta = tlsGet()->timeNow - second;
  EXPECT_EQ(afterLabel(), cat({{0x11, 0x01, 0x00, 0x05},
                               textBytes("hello"),
                               messageHead(1, firstDelta, 0),
                               messageHead(1, secondDelta, 0)}));
  EXPECT_EQ(tlsGet()->timeLast, tlsGet()->timeNow);
}

TEST_F(OutputTest, MessageCarriesThePendingRecordsAndEmptiesThem) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  const uint8_t value[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_NE(paramOutRecord(c, 0, LOG_TYPE_BYTES, value, 3), nullptr);
  ASSERT_NE(paramOutRecord(c, 0, LOG_TYPE_NONE, nullptr, 0), nullptr);
  const uint32_t aged = ageClock();
  vdLogOutput_Execute(1, "with records");
  EXPECT_EQ(afterLabel(), cat({{0x11, 0x01, 0x00, 0x0C},
                               textBytes("with records"),
                               messageHead(1, c->timeNow - aged, 9),
                               {0x93, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(c->pendingSize, 0);
}

TEST_F(OutputTest, NullTextIsTheEmptyText) {
  const uint32_t aged = ageClock();
  vdLogOutput_Execute(1, nullptr);
  EXPECT_EQ(afterLabel(), cat({{0x10, 0x01, 0x00}, messageHead(1, tlsGet()->timeNow - aged, 0)}));
}

TEST_F(OutputTest, ZeroGateWritesNothingAndMakesNoContext) {
  vdLogOutput_Execute(0, "ignored");
  EXPECT_EQ(tlsGet(), nullptr);
  EXPECT_TRUE(traceFiles().empty());
}

TEST_F(OutputTest, LevelThresholdAndGate) {
  struct Row {
    int32_t enabled;
    int32_t level;
    int32_t asked;
    int32_t passes;
  } rows[] = {
      {1, 0, LOG_LEVEL_VERB, 0}, {1, 0, LOG_LEVEL_INFO, 1}, {1, 0, LOG_LEVEL_ERR, 1},
      {1, 1, LOG_LEVEL_INFO, 0}, {1, 1, LOG_LEVEL_WARN, 1}, {1, -1, LOG_LEVEL_VERB, 1},
      {1, 2, INT32_MIN, 0},      {0, 0, LOG_LEVEL_ERR, 0},  {0, 0, LOG_LEVEL_NONE, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.enabled << " " << row.level << " " << row.asked);
    logEnabled.store(row.enabled);
    logLevel = row.level;
    EXPECT_EQ(vdLogLevel(), row.enabled != 0 ? row.level : LOG_LEVEL_NONE);
    EXPECT_EQ(vdLogOutput_PrepareEx(row.asked), row.passes);
  }
  vdLogOutput_Prepare();
  EXPECT_TRUE(traceFiles().empty());
}

TEST_F(OutputTest, SwitchStopsAndResumesTheThread) {
  EXPECT_EQ(vdLogEnable(0, 0), 1);  // makes the context, with its file
  ASSERT_EQ(traceFiles().size(), 1u);
  LogThread *c = tlsGet();
  ASSERT_NE(c, nullptr);
  vdLogOutput_Execute(1, "while off");
  EXPECT_EQ(vdLogEnterFunction_Prepare("m", "f", 0), 0);
  EXPECT_EQ(c->fileSize, LOG_LABEL_SIZE);
  EXPECT_EQ(vdLogEnable(0, 7), 0);
  vdLogOutput_Execute(1, "on");
  EXPECT_GT(c->fileSize, LOG_LABEL_SIZE);
  EXPECT_EQ(vdLogEnable(0, 1), 7);
}

TEST_F(OutputTest, SwitchDoesNothingWhileTracingIsOff) {
  logEnabled.store(0);
  EXPECT_EQ(vdLogEnable(0, 0), 0);
  EXPECT_EQ(tlsGet(), nullptr);
  EXPECT_TRUE(traceFiles().empty());
}

void countMembers(intptr_t gate, const void *, uint32_t) {
  vdLogNumber(gate, "member", LOG_TYPE_DEC, 1);
}

// Every exported operation but vdLogEnable, on paths that trace and paths that
// stop early, including one where the file cannot be made (open fails).
using Operation = std::pair<const char *, std::function<void()>>;

// Every exported operation, each with arguments that trace when it can.
std::vector<Operation> everyOperation() {
  static const uint8_t data[20] = {1, 2, 3};
  return {
      {"EnterPrepare", [] { vdLogEnterFunction_Prepare("m", "f", 0); }},
      {"EnterPrepareEx", [] { vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "m", "f", 1); }},
      {"EnterExecute", [] { vdLogEnterFunction_Execute(2); }},
      {"LeavePrepare", [] { vdLogLeaveFunction_Prepare(); }},
      {"LeaveExecute", [] { vdLogLeaveFunction_Execute(2, 5); }},
      {"OutputPrepare", [] { vdLogOutput_Prepare(); }},
      {"OutputPrepareEx", [] { vdLogOutput_PrepareEx(LOG_LEVEL_ERR); }},
      {"OutputExecute", [] { vdLogOutput_Execute(1, "text"); }},
      {"Level", [] { vdLogLevel(); }},
      {"Number", [] { vdLogNumber(1, "n", LOG_TYPE_HEX, 0x1234); }},
      {"Number64", [] { vdLogNumber64(1, "n64", LOG_TYPE_DEC, 1); }},
      {"Struct", [] { vdLogStruct(1, "s", countMembers, "x", 1); }},
      {"Buffer", [] { vdLogBuffer(1, "b", LOG_TYPE_BYTES, data, 20); }},
      {"SecureBuffer", [] { vdLogBuffer(1, "sb", LOG_TYPE_BYTES | LOG_TYPE_SECURE, data, 20); }},
  };
}

TEST_F(OutputTest, ErrnoSurvivesEveryOperationOnEveryPath) {
  const std::vector<Operation> operations = everyOperation();
  const std::pair<const char *, std::function<void()>> paths[] = {
      {"traced", [] {}},
      {"tracing off", [] { logEnabled.store(0); }},
      {"thread off", [] { vdLogEnable(0, 0); }},
      {"no file",
       [this] {
         releaseContext();
         logHoldRunFolder(-1);
       }},
  };
  for (const auto &path : paths) {
    for (const auto &operation : operations) {
      SCOPED_TRACE(testing::Message() << path.first << ": " << operation.first);
      logEnabled.store(1);
      useRunFolder(folder);
      if (tlsGet() != nullptr) vdLogEnable(0, 1);
      path.second();
      errno = 4242;
      operation.second();
      EXPECT_EQ(errno, 4242);
    }
  }
}

// The errno an operation puts back is its own thread's: a write that fails
// inside an operation on a second thread (after this one has traced) sets the
// second thread's errno, which the operation restores; this thread's stays.
TEST_F(OutputTest, EachThreadGetsItsOwnErrnoBack) {
  vdLogOutput_Execute(1, "first on this thread");
  ASSERT_NE(tlsGet(), nullptr);
  errno = 1111;
  int seen = 0;
  bool writeFailed = false;
  std::thread([&] {
    vdLogOutput_Execute(1, "first on that thread");
    LogThread *c = tlsGet();
    ASSERT_NE(c, nullptr);
    const int writable = c->fd;
    const int readOnly = open(contextPath(c).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GT(readOnly, 0);
    c->fd = readOnly;
    const int32_t size = c->fileSize;
    errno = 4242;
    vdLogOutput_Execute(1, "first on that thread");
    seen = errno;
    writeFailed = c->fileSize == size;
    c->fd = writable;
    close(readOnly);
  }).join();
  EXPECT_TRUE(writeFailed);
  EXPECT_EQ(seen, 4242);
  EXPECT_EQ(errno, 1111);
}

// An operation entered while another runs on the same thread (from a signal
// handler) must not touch the context the other is changing: it does
// nothing, errno included; the thread traces again once the other is done.
TEST_F(OutputTest, AnOperationInsideAnotherOnTheThreadDoesNothing) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  for (const Operation &operation : everyOperation()) operation.second();  // names defined
  const uint8_t value[2] = {7, 8};
  ASSERT_NE(paramOutRecord(c, 0, LOG_TYPE_BYTES, value, 2), nullptr);
  const Bytes file = fileBytes();
  const Bytes pending(c->pending, c->pending + c->pendingSize);
  {
    LogErrnoGuard interrupted;  // the operation a signal interrupted
    for (const Operation &operation : everyOperation()) {
      SCOPED_TRACE(operation.first);
      errno = 4242;
      operation.second();
      EXPECT_EQ(errno, 4242);
    }
    EXPECT_EQ(vdLogEnable(0, 0), 0);
    EXPECT_EQ(c->enabled, 1);
    EXPECT_EQ(fileBytes(), file);
    EXPECT_EQ(Bytes(c->pending, c->pending + c->pendingSize), pending);
  }
  vdLogOutput_Execute(1, "text");
  EXPECT_GT(fileBytes().size(), file.size());
  EXPECT_EQ(c->pendingSize, 0);
}

}  // namespace
