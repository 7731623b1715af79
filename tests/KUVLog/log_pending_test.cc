// tests/KUVLog/log_pending_test.cc: the pending parameter bytes: whole
// records in, nothing out of bounds, and short writes that leave no fragment.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine_fixture.h"

namespace {

using PendingTest = EngineTest;

TEST_F(PendingTest, RecordsQueueInOrderAcrossGrowth) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  Bytes expected;
  for (int i = 0; i < 40; i++) {
    const Bytes value(static_cast<size_t>(i * 7), static_cast<uint8_t>(i));
    uint8_t *at = paramOutRecord(c, static_cast<uint32_t>(i), LOG_TYPE_BYTES, value.data(),
                                 static_cast<int32_t>(value.size()));
    ASSERT_NE(at, nullptr);
    uint8_t head[5];
    const int32_t headLength = blockRecordHead(head, static_cast<uint32_t>(i), LOG_TYPE_BYTES,
                                               static_cast<int32_t>(value.size()));
    expected.insert(expected.end(), head, head + headLength);
    EXPECT_EQ(at, c->pending + expected.size());
    expected.insert(expected.end(), value.begin(), value.end());
  }
  ASSERT_EQ(c->pendingSize, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(Bytes(c->pending, c->pending + c->pendingSize), expected);
}

TEST_F(PendingTest, RecordsOutsideTheFormatAreRefusedWhole) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  static uint8_t big[65536];
  EXPECT_EQ(paramOutRecord(c, 1, LOG_TYPE_BYTES, big, 65536), nullptr);
  EXPECT_EQ(paramOutRecord(c, 1, LOG_TYPE_BYTES, big, -1), nullptr);
  EXPECT_EQ(c->pendingSize, 0);
  uint8_t *at = paramOutRecord(c, 1, LOG_TYPE_BYTES, nullptr, 65535);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(c->pendingSize, 5 + 65535);
  EXPECT_EQ(Bytes(c->pending, c->pending + 5), (Bytes{0x9F, 0x01, 0x00, 0xFF, 0xFF}));
  // A type-0 record drops its length and value whatever was asked.
  ASSERT_NE(paramOutRecord(c, 2, LOG_TYPE_NONE, big, 300), nullptr);
  EXPECT_EQ(c->pendingSize, 5 + 65535 + 3);
}

TEST_F(PendingTest, OutBufferedAppendsOrLeavesAlone) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(outBuffered(c, nullptr, 0), nullptr);
  EXPECT_EQ(outBuffered(c, "ab", -1), nullptr);
  uint8_t *at = outBuffered(c, "abc", 3);
  ASSERT_EQ(at, c->pending);
  EXPECT_EQ(outBuffered(c, "x", INT32_MAX), nullptr);
  EXPECT_EQ(Bytes(c->pending, c->pending + c->pendingSize), textBytes("abc"));
  paramOutBuffered(c, 0x0203, LOG_TYPE_HEX, 2);
  EXPECT_EQ(Bytes(c->pending, c->pending + c->pendingSize),
            cat({textBytes("abc"), {0x32, 0x03, 0x02}}));
}

// The pending block outlives its block, so that a call costs no allocation:
// the next block carries its own records alone. One grown by a large value is
// given back.
TEST_F(PendingTest, SmallBlockIsKeptEmptiedLargeOneReleased) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  const uint8_t first[3] = {1, 2, 3}, second[1] = {9};
  ASSERT_NE(paramOutRecord(c, 0, LOG_TYPE_BYTES, first, 3), nullptr);
  vdLogOutput_Execute(1, "m");
  const uint8_t *kept = c->pending;
  EXPECT_NE(kept, nullptr);
  EXPECT_EQ(c->pendingSize, 0);
  ASSERT_NE(paramOutRecord(c, 0, LOG_TYPE_BYTES, second, 1), nullptr);
  EXPECT_EQ(c->pending, kept);
  vdLogOutput_Execute(1, "m");
  std::vector<TraceBlock> blocks;
  ASSERT_TRUE(splitBlocks(contextBytes(c), &blocks));
  uint8_t head[5];
  const int32_t headLength = blockRecordHead(head, 0, LOG_TYPE_BYTES, 1);
  EXPECT_EQ(blocks.back().payload, cat({Bytes(head, head + headLength), {9}}));

  static const uint8_t large[5000] = {};
  ASSERT_NE(paramOutRecord(c, 0, LOG_TYPE_BYTES, large, 5000), nullptr);
  vdLogOutput_Execute(1, "m");
  EXPECT_EQ(c->pending, nullptr);
  EXPECT_EQ(c->pendingSize, 0);
}

// A file size limit makes the kernel take only part of a block: the part is
// cut off again, so the file ends on a whole block and fileSize says so. Large
// blocks go out in pieces, small ones gathered; both are covered.
TEST_F(PendingTest, ShortWriteLeavesNoPartOfTheBlock) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  vdLogOutput_Execute(1, "fits");
  const int32_t size = c->fileSize;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(size) + 300;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);

  static const uint8_t value[1000] = {};
  paramOutRecord(c, 0, LOG_TYPE_BYTES, value, 1000);
  vdLogOutput_Execute(1, "fits");  // a known text: only the message block is new
  const int32_t afterLarge = c->fileSize;
  const bool largeEmptied = c->pendingSize == 0;
  paramOutRecord(c, 0, LOG_TYPE_BYTES, value, 490);
  vdLogOutput_Execute(1, "fits");
  const int32_t afterGathered = c->fileSize;
  paramOutRecord(c, 0, LOG_TYPE_BYTES, value, 40);
  vdLogOutput_Execute(1, "fits");
  const int32_t afterSmall = c->fileSize;
  const uint32_t lostId = registerString(c, 0, std::string(700, 'x').c_str(), 0);
  const int32_t afterDefinition = c->fileSize;

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(afterLarge, size);
  EXPECT_TRUE(largeEmptied);
  EXPECT_EQ(afterGathered, size);
  EXPECT_GT(afterSmall, size + 40);
  EXPECT_EQ(lostId, 0u);
  EXPECT_EQ(afterDefinition, afterSmall);
  const Bytes file = contextBytes(c);
  EXPECT_EQ(file.size(), static_cast<size_t>(afterSmall));
  std::vector<TraceBlock> blocks;
  ASSERT_TRUE(splitBlocks(file, &blocks));
  EXPECT_EQ(blocks.back().kind, BLOCK_OUTPUT);
  EXPECT_EQ(blocks.back().payload.size(), 44u);

  vdLogOutput_Execute(1, "after");
  blocks.clear();
  EXPECT_TRUE(splitBlocks(contextBytes(c), &blocks));
  EXPECT_EQ(blocks.back().kind, BLOCK_OUTPUT);
}

}  // namespace
