// tests/KUVLog/log_call_test.cc: call handles, the enter and leave blocks,
// their deltas, records and results.
#include <errno.h>
#include <string.h>

#include "engine_fixture.h"

namespace {

using CallTest = EngineTest;

const Bytes kModFnDefinitions = cat({{0x11, 0x01, 0x00, 0x03},
                                     textBytes("mod"),
                                     {0x25, 0x02, 0x00, 0x01, 0x07},
                                     textBytes("$0001Fn")});

TEST_F(CallTest, StartDefinesBothNamesOnceAndReturnsTheSameHandle) {
  EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 2);
  EXPECT_EQ(afterLabel(), kModFnDefinitions);
  EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 2);
  EXPECT_EQ(afterLabel(), kModFnDefinitions);
  // Another tag is another call name under the same outer name.
  EXPECT_EQ(vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "mod", "Fn", 0x101), 3);
  EXPECT_EQ(afterLabel(),
            cat({kModFnDefinitions, {0x25, 0x03, 0x00, 0x01, 0x0A}, textBytes("$0001$01Fn")}));
}

TEST_F(CallTest, EnterAndLeaveCarryIdDeltaRecordsAndResult) {
  const int64_t h = vdLogEnterFunction_Prepare("mod", "Fn", 0);
  LogThread *c = tlsGet();
  ASSERT_NE(c, nullptr);
  const uint8_t in[2] = {0x11, 0x22};
  paramOutRecord(c, 0, LOG_TYPE_BYTES, in, 2);
  // The enter block's delta reaches up to its call start's clock reading.
  c->timeLast = c->timeNow - 300;
  const int64_t start = std_timer_ms();
  while (std_timer_ms() < start + 3) {
  }
  vdLogEnterFunction_Execute(h);
  EXPECT_EQ(c->depth, 1);
  const uint32_t enterTime = c->timeNow;
  EXPECT_EQ(c->timeLast, enterTime);

  c->timeLast = enterTime - 1000;
  EXPECT_EQ(vdLogLeaveFunction_Execute(h, 5), 5u);
  const uint32_t leaveDelta = c->timeNow - (enterTime - 1000);
  EXPECT_GE(leaveDelta, 1003u);
  EXPECT_EQ(c->depth, 0);
  const uint32_t aged = c->timeNow - 1000;
  c->timeLast = aged;
  EXPECT_EQ(vdLogLeaveFunction_Execute(h, 0), 0u);
  const uint32_t secondDelta = c->timeNow - aged;
  EXPECT_EQ(c->depth, -1);

  const Bytes after = afterLabel();
  const Bytes expectedStart = cat({kModFnDefinitions,
                                   {0x39, 0x02, 0x00},
                                   le(300, 2),
                                   {0x05, 0x92, 0x00, 0x00, 0x11, 0x22},
                                   {0x59, 0x02, 0x00},
                                   le(leaveDelta, 2),
                                   {0x07, 0x34, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}});
  ASSERT_GE(after.size(), expectedStart.size());
  EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<ptrdiff_t>(expectedStart.size())),
            expectedStart);
  // A result of 0 adds no record: a leave block with an empty payload.
  EXPECT_EQ(Bytes(after.begin() + static_cast<ptrdiff_t>(expectedStart.size()), after.end()),
            cat({{0x58, 0x02, 0x00}, le(secondDelta, 2)}));
}

TEST_F(CallTest, RecordsTracedBeforeAStartAreDropped) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  paramOutRecord(c, 0, LOG_TYPE_HEX, "\x01", 1);
  const int64_t h = vdLogEnterFunction_Prepare("mod", "Fn", 0);
  EXPECT_EQ(c->pendingSize, 0);
  c->timeLast = c->timeNow;
  vdLogEnterFunction_Execute(h);
  EXPECT_EQ(afterLabel(), cat({kModFnDefinitions, {0x30, 0x02, 0x00}}));
}

TEST_F(CallTest, HandleZeroDoesNothing) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  errno = 77;
  vdLogEnterFunction_Execute(0);
  // Only the low 32 bits are a handle.
  vdLogEnterFunction_Execute(INT64_C(0x100000000));
  EXPECT_EQ(vdLogLeaveFunction_Execute(0, 0xDEADBEEF), 0xDEADBEEFu);
  EXPECT_EQ(errno, 77);
  EXPECT_EQ(c->fileSize, LOG_LABEL_SIZE);
  EXPECT_EQ(c->depth, 0);
  EXPECT_EQ(vdLogLeaveFunction_Prepare(), 0);
}

TEST_F(CallTest, LevelBelowThresholdMakesNoContextNoFile) {
  logLevel = LOG_LEVEL_WARN;
  EXPECT_EQ(vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "mod", "Fn", 0), 0);
  EXPECT_EQ(tlsGet(), nullptr);
  EXPECT_TRUE(traceFiles().empty());
  EXPECT_EQ(vdLogEnterFunction_PrepareEx(LOG_LEVEL_WARN, "mod", "Fn", 0), 2);
  logEnabled.store(0);
  EXPECT_EQ(vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "mod", "Fn", 0), 0);
  EXPECT_EQ(vdLogLeaveFunction_Execute(2, 9), 9u);
}

TEST_F(CallTest, HandlesCarryTheCycleInTheirHighHalf) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  c->cycle = 1;
  registerString(c, 0, "first", 0);
  EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x00010003);
  c->cycle = 0x8000;
  const int64_t h = vdLogEnterFunction_Prepare("mod", "Fn", 0);
  EXPECT_LT(h, 0);
  EXPECT_EQ(static_cast<uint32_t>(h), 0x80000003u);
  c->cycle = 0xFFFF;
  EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), static_cast<int32_t>(0xFFFF0003u));
}

TEST_F(CallTest, HandleOfAnotherCycleIsStale) {
  const int64_t h = vdLogEnterFunction_Prepare("mod", "Fn", 0);
  LogThread *c = tlsGet();
  ASSERT_NE(c, nullptr);
  c->cycle = 1;
  const int32_t size = c->fileSize;
  c->timeLast = c->timeNow;
  vdLogEnterFunction_Execute(h);
  c->timeLast = static_cast<uint32_t>(std_timer_ms()) - 1000;
  const uint32_t aged = c->timeLast;
  vdLogLeaveFunction_Execute(h, 0);
  const Bytes file = contextBytes(c);
  EXPECT_EQ(Bytes(file.begin() + size, file.end()),
            cat({{0x30, 0xFF, 0xFF}, {0x58, 0xFF, 0xFF}, le(c->timeNow - aged, 2)}));
}

TEST_F(CallTest, FullTableInTheFirstCycleMeansNotTraced) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  char text[16];
  for (uint32_t i = 1; i < LOG_MAX_STRING_ID; i++) {
    snprintf(text, sizeof text, "s%u", i);
    ASSERT_EQ(registerString(c, 0, text, 0), i);
  }
  // The outer name takes the last id; the call name gets none.
  EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0);
  c->cycle = 3;
  EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x30000);
}

// A call start that repeats the last one skips the string table: what counts
// is the texts' content, not the buffers holding them, and every text is still
// defined exactly once, with the id the table gives it.
TEST_F(CallTest, RepeatedStartFollowsTheTextsNotTheirBuffers) {
  char outer[8] = "mod", call[8] = "Fn";
  const std::string longName(100, 'L');
  struct Step {
    const char *outer, *call;
    uint32_t tag;
    int64_t handle;
  } steps[] = {
      {outer, call, 0, 2},
      {outer, call, 0, 2},
      {"mod", "Gn", 0, 3},
      {outer, "Gn", 0, 3},
      {"lib", "Gn", 0, 5},
      {"mod", "Fn", 1, 6},
      {"mod", "Fn", 0, 2},
      {"mod", longName.c_str(), 0, 7},
      {"mod", longName.c_str(), 0, 7},
  };
  for (const Step &step : steps) {
    EXPECT_EQ(vdLogEnterFunction_Prepare(step.outer, step.call, step.tag), step.handle)
        << step.outer << " " << step.call << " " << step.tag;
  }
  // The same buffer, new content.
  strcpy(call, "Gn");
  EXPECT_EQ(vdLogEnterFunction_Prepare(outer, call, 0), 3);
  strcpy(outer, "lib");
  EXPECT_EQ(vdLogEnterFunction_Prepare(outer, call, 0), 5);
  EXPECT_EQ(vdLogEnterFunction_Prepare(outer, call, 0), 5);
  strcpy(call, "Fn");
  EXPECT_EQ(vdLogEnterFunction_Prepare(outer, call, 0), 8);  // a new name under lib

  std::vector<TraceBlock> blocks;
  ASSERT_TRUE(splitBlocks(afterLabel(), &blocks));
  const std::vector<std::pair<uint32_t, std::string>> defined = {
      {1, "mod"},
      {2, "$0001Fn"},
      {3, "$0001Gn"},
      {4, "lib"},
      {5, "$0004Gn"},
      {6, "$0001$01Fn"},
      {7, "$0001" + longName.substr(0, 74)},
      {8, "$0004Fn"},
  };
  ASSERT_EQ(blocks.size(), defined.size());
  for (size_t i = 0; i < blocks.size(); i++) {
    EXPECT_EQ(blocks[i].id, defined[i].first);
    EXPECT_EQ(blocks[i].payload, textBytes(defined[i].second));
  }
}

TEST_F(CallTest, NullNamesAreEmptyNames) {
  EXPECT_EQ(vdLogEnterFunction_Prepare(nullptr, nullptr, 0), 2);
  EXPECT_EQ(afterLabel(),
            cat({{0x10, 0x01, 0x00}, {0x25, 0x02, 0x00, 0x01, 0x05}, textBytes("$0001")}));
}

}  // namespace
