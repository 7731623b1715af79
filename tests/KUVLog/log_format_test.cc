// tests/KUVLog/log_format_test.cc: block heads, size and length classes, the
// label and key-info blocks, byte for byte.
#include <string.h>
#include <unistd.h>

#include "engine_fixture.h"

namespace {

Bytes headOf(const BlockBuffer &block) {
  return Bytes(block.data, block.data + block.fill);
}

struct SizeRow {
  int32_t number;
  int32_t sizeClass;
  Bytes bytes;
};

const SizeRow kSizeRows[] = {
    {0, 0, {}},
    {1, 1, {0x01}},
    {127, 1, {0x7F}},
    {128, 1, {0x80}},
    {255, 1, {0xFF}},
    {256, 2, {0x00, 0x01}},
    {32767, 2, {0xFF, 0x7F}},
    {32768, 2, {0x00, 0x80}},
    {65535, 2, {0xFF, 0xFF}},
    {65536, 3, {0x00, 0x00, 0x01, 0x00}},
    {0x7FFFFFFF, 3, {0xFF, 0xFF, 0xFF, 0x7F}},
    // Every negative number is "less than 256": its low byte alone.
    {-1, 1, {0xFF}},
    {-128, 1, {0x80}},
    {-129, 1, {0x7F}},
    {-65536, 1, {0x00}},
    {INT32_MIN, 1, {0x00}},
};

TEST(BlockHead, FirstNumberInEverySizeClass) {
  for (const SizeRow &row : kSizeRows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(blockSizeClass(row.number), row.sizeClass);
    BlockBuffer block;
    blockInit(&block, BLOCK_OUTPUT, row.number, 0, 0x1234);
    const uint8_t header = static_cast<uint8_t>(0x40 | row.sizeClass << 2);
    EXPECT_EQ(headOf(block), cat({{header, 0x34, 0x12}, row.bytes}));
    EXPECT_EQ(blockHeadSize(row.number, 0), block.fill);
  }
}

TEST(BlockHead, PayloadLengthInEverySizeClass) {
  for (const SizeRow &row : kSizeRows) {
    SCOPED_TRACE(row.number);
    BlockBuffer block;
    blockInit(&block, BLOCK_STRING, 0, row.number, 7);
    const uint8_t header = static_cast<uint8_t>(0x10 | row.sizeClass);
    EXPECT_EQ(headOf(block), cat({{header, 0x07, 0x00}, row.bytes}));
    EXPECT_EQ(blockHeadSize(0, row.number), block.fill);
    // Written in place, the same head and nothing beyond it.
    uint8_t placed[16];
    memset(placed, 0xEE, sizeof placed);
    const int32_t length = blockWriteHead(placed, BLOCK_STRING, 0, row.number, 7);
    EXPECT_EQ(Bytes(placed, placed + length), headOf(block));
    EXPECT_EQ(placed[length], 0xEE);
  }
}

TEST(BlockHead, BothNumbersAndIdTakeTheirPlaces) {
  BlockBuffer block;
  blockInit(&block, BLOCK_LEAVE, 65536, 65536, 0xFFFF);
  EXPECT_EQ(headOf(block), (Bytes{0x5F, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 1, 0}));
  blockInit(&block, BLOCK_SUBSTRING, 1, 10, 2);
  EXPECT_EQ(headOf(block), (Bytes{0x25, 0x02, 0x00, 0x01, 0x0A}));
  // Only the low 16 bits of an id exist in the file.
  blockInit(&block, BLOCK_ENTER, 0, 0, 0x12345);
  EXPECT_EQ(headOf(block), (Bytes{0x30, 0x45, 0x23}));
}

TEST(BlockHead, OutParamAppendsLowBytesFirst) {
  BlockBuffer block;
  block.fill = 0;
  outParam(&block, 0, 0x11223344);
  outParam(&block, 1, 0x11223344);
  outParam(&block, 2, 0x11223344);
  outParam(&block, 3, 0x11223344);
  EXPECT_EQ(headOf(block), (Bytes{0x44, 0x44, 0x33, 0x44, 0x33, 0x22, 0x11}));
}

struct RecordRow {
  uint32_t type;
  int32_t length;
  Bytes head;
};

TEST(RecordHead, LengthClassesAtTheirBoundaries) {
  const RecordRow rows[] = {
      {LOG_TYPE_BYTES, 0, {0x90, 0x05, 0x01}},
      {LOG_TYPE_BYTES, 1, {0x91, 0x05, 0x01}},
      {LOG_TYPE_BYTES, 13, {0x9D, 0x05, 0x01}},
      {LOG_TYPE_BYTES, 14, {0x9E, 0x05, 0x01, 0x0E}},
      {LOG_TYPE_BYTES, 255, {0x9E, 0x05, 0x01, 0xFF}},
      {LOG_TYPE_BYTES, 256, {0x9F, 0x05, 0x01, 0x00, 0x01}},
      {LOG_TYPE_BYTES, 65535, {0x9F, 0x05, 0x01, 0xFF, 0xFF}},
      {LOG_TYPE_HEX, 4, {0x34, 0x05, 0x01}},
      // Type 0 never has a length, whatever was asked.
      {LOG_TYPE_NONE, 0, {0x00, 0x05, 0x01}},
      {LOG_TYPE_NONE, 300, {0x00, 0x05, 0x01}},
      // Only the low 4 bits of the type reach the header.
      {LOG_TYPE_SECURE | LOG_TYPE_CHARS, 2, {0x82, 0x05, 0x01}},
  };
  for (const RecordRow &row : rows) {
    SCOPED_TRACE(testing::Message() << row.type << "/" << row.length);
    uint8_t head[5];
    const int32_t length = blockRecordHead(head, 0x0105, row.type, row.length);
    EXPECT_EQ(Bytes(head, head + length), row.head);
    EXPECT_EQ(blockRecordHeadSize(row.type, row.length), length);
  }
}

TEST(LabelBlock, TwentyEightBytesWithTimesIdsAndSignature) {
  const uint32_t tid = static_cast<uint32_t>((uintptr_t)pthread_self());
  const int64_t localTimes[] = {0, 1234567, -1, 1767225600123LL};
  for (int64_t local : localTimes) {
    SCOPED_TRACE(local);
    BlockBuffer block;
    blockLabel(&block, local, 0x89ABCDEF);
    const Bytes expected = cat({{0x01, 0x02, 0x00, 0x18},
                                le(static_cast<uint64_t>(local * 10000), 8),
                                {0xEF, 0xCD, 0xAB, 0x89},
                                le(static_cast<uint32_t>(getpid()), 4),
                                le(tid, 4),
                                {0x06, 0x71, 0x38, 0x72}});
    EXPECT_EQ(headOf(block), expected);
    EXPECT_EQ(block.fill, LOG_LABEL_SIZE);
  }
}

class KeyInfoTest : public EngineTest {};

TEST_F(KeyInfoTest, WrittenWholeBehindWhatIsThere) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < LOG_WRAPPED_KEY_SIZE; i++) c->wrappedKey[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < LOG_COUNTER_BLOCK_SIZE; i++)
    c->initialCounter[i] = static_cast<uint8_t>(0xC0 + i);
  outKeyInfo(c);
  const Bytes expected =
      cat({{0x02, 0x03, 0x00, 0x10, 0x01},
           Bytes(c->wrappedKey, c->wrappedKey + LOG_WRAPPED_KEY_SIZE),
           Bytes(c->initialCounter, c->initialCounter + LOG_COUNTER_BLOCK_SIZE)});
  EXPECT_EQ(expected.size(), static_cast<size_t>(LOG_KEY_INFO_SIZE));
  EXPECT_EQ(afterLabel(), expected);
  EXPECT_EQ(c->fileSize, LOG_LABEL_SIZE + LOG_KEY_INFO_SIZE);
}

}  // namespace
