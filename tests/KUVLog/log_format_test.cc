// tests/KUVLog/log_format_test.cc: block heads, size and length classes, the
// label, cycle mark, placeholder and key-info blocks, byte for byte, and the
// reading of block heads back.
#include <string.h>
#include <unistd.h>

#include "engine_fixture.h"

namespace {

// Copies only the filled part of the block, so comparing the result with expected bytes checks the
// length as well as the content.
Bytes headOf(const BlockBuffer &block) {
  return Bytes(block.data, block.data + block.fill);
}

// One number with its size class and the bytes a head stores for it. Classes 0, 1, 2 and 3 take 0,
// 1, 2 and 4 bytes, low byte first, so 65536 is class 3 and becomes 00 00 01 00.
struct SizeRow {
  int32_t number;
  int32_t sizeClass;
  Bytes bytes;
};

// Shared by the tests of the first number, the payload length and the reading back, so a row added
// here runs in all three. The rows sit on both sides of each class boundary.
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
    // The kind fills the high four bits, the first number's class bits 2 and 3, and the length's
    // class bits 0 and 1. For 256, class 2, this gives 0x40 | 0x08 = 0x48.
    const uint8_t header = static_cast<uint8_t>(0x40 | row.sizeClass << 2);
    EXPECT_EQ(headOf(block), cat({{header, 0x34, 0x12}, row.bytes}));
    // The size computed in advance must match what blockInit really wrote.
    EXPECT_EQ(blockHeadSize(row.number, 0), block.fill);
  }
}

TEST(BlockHead, PayloadLengthInEverySizeClass) {
  for (const SizeRow &row : kSizeRows) {
    SCOPED_TRACE(row.number);
    BlockBuffer block;
    blockInit(&block, BLOCK_STRING, 0, row.number, 7);
    // The first number is 0 and adds neither bits nor bytes, so the class lands in the low two
    // bits: a length of 65536 gives 0x13.
    const uint8_t header = static_cast<uint8_t>(0x10 | row.sizeClass);
    EXPECT_EQ(headOf(block), cat({{header, 0x07, 0x00}, row.bytes}));
    EXPECT_EQ(blockHeadSize(0, row.number), block.fill);
    // Written in place, the same head and nothing beyond it.
    uint8_t placed[16];
    // The fill value makes any byte written past the head visible; the longest head here is 3 + 4
    // = 7 bytes, well inside the 16.
    memset(placed, 0xEE, sizeof placed);
    const int32_t length = blockWriteHead(placed, BLOCK_STRING, 0, row.number, 7);
    EXPECT_EQ(Bytes(placed, placed + length), headOf(block));
    EXPECT_EQ(placed[length], 0xEE);
  }
}

TEST(BlockHead, BothNumbersAndIdTakeTheirPlaces) {
  BlockBuffer block;
  blockInit(&block, BLOCK_LEAVE, 65536, 65536, 0xFFFF);
  // 0x5F is kind 5 with class 3 for both numbers. Then come the id, the first number and the
  // length, 1 + 2 + 4 + 4 = 11 bytes.
  EXPECT_EQ(headOf(block), (Bytes{0x5F, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 1, 0}));
  blockInit(&block, BLOCK_SUBSTRING, 1, 10, 2);
  EXPECT_EQ(headOf(block), (Bytes{0x25, 0x02, 0x00, 0x01, 0x0A}));
  // Only the low 16 bits of an id exist in the file.
  blockInit(&block, BLOCK_ENTER, 0, 0, 0x12345);
  EXPECT_EQ(headOf(block), (Bytes{0x30, 0x45, 0x23}));
}

TEST(BlockHead, OutParamAppendsLowBytesFirst) {
  BlockBuffer block;
  // outParam appends at fill, so a block that has not been through blockInit needs its fill set to
  // zero first.
  block.fill = 0;
  outParam(&block, 0, 0x11223344);
  outParam(&block, 1, 0x11223344);
  outParam(&block, 2, 0x11223344);
  outParam(&block, 3, 0x11223344);
  // Class 0 adds nothing, class 1 adds 44, class 2 adds 44 33, and class 3 adds all four bytes.
  EXPECT_EQ(headOf(block), (Bytes{0x44, 0x44, 0x33, 0x44, 0x33, 0x22, 0x11}));
}

// The header holds the type in its high four bits and the length in its low four. Lengths up to 13
// stand there directly; 14 announces one length byte after the id and 15 announces two.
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
    // Five bytes hold the longest record head: header, two id bytes and two length bytes.
    uint8_t head[5];
    const int32_t length = blockRecordHead(head, 0x0105, row.type, row.length);
    EXPECT_EQ(Bytes(head, head + length), row.head);
    EXPECT_EQ(blockRecordHeadSize(row.type, row.length), length);
  }
}

TEST(LabelBlock, TwentyEightBytesWithTimesIdsAndSignature) {
  // The label keeps 32 bits of the thread handle, so the expected value is cut the same way.
  const uint32_t tid = static_cast<uint32_t>((uintptr_t)pthread_self());
  const int64_t localTimes[] = {0, 1234567, -1, 1767225600123LL};
  for (int64_t local : localTimes) {
    SCOPED_TRACE(local);
    BlockBuffer block;
    blockLabel(&block, local, 0x89ABCDEF);
    // The length byte 0x18 is 24: eight bytes of time, then four each for the second argument,
    // process id, thread id and signature. The time is the argument times 10000, so -1 is stored
    // as -10000 in two's complement.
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

TEST(ControlBlocks, CycleMarkAndPlaceholdersByteForByte) {
  BlockBuffer mark;
  blockCycleMark(&mark);
  EXPECT_EQ(headOf(mark), (Bytes{0x00, 0x01, 0x00}));
  EXPECT_EQ(mark.fill, LOG_CYCLE_MARK_SIZE);
  for (int32_t count : {0, 1, 5}) {
    SCOPED_TRACE(count);
    // One byte more than asked for, which must stay as it was.
    Bytes out(static_cast<size_t>(count) * 3 + 1, 0xAA);
    // A count of 0 must write nothing, which leaves the extra byte as the whole buffer.
    blockPlaceholders(out.data(), count);
    Bytes expected;
    for (int32_t i = 0; i < count; i++) expected = cat({expected, {0x30, 0xFF, 0xFF}});
    EXPECT_EQ(out, cat({expected, {0xAA}}));
  }
}

// The format's constants that stand for bytes, as those bytes.
TEST(FormatConstants, StandForTheBytesOfTheFormat) {
  EXPECT_EQ(Bytes(LOG_PLACEHOLDER, LOG_PLACEHOLDER + LOG_PLACEHOLDER_SIZE),
            (Bytes{0x30, 0xFF, 0xFF}));
  EXPECT_EQ(LOG_COVER_HEADER, 0x13);
  // The arguments are kind, first number's class and length's class, in that order; the next
  // check, with 0 and 1, would give 0x04 if the last two were swapped.
  EXPECT_EQ(logHeaderByte(BLOCK_LEAVE, 3, 3), 0x5F);
  EXPECT_EQ(logHeaderByte(BLOCK_CONTROL, 0, 1), 0x01);
  EXPECT_EQ(Bytes(LOG_LABEL_SIGNATURE, LOG_LABEL_SIGNATURE + 4), (Bytes{0x06, 0x71, 0x38, 0x72}));
  EXPECT_EQ(LOG_LABEL_SIZE, 28);
  EXPECT_EQ(LOG_KEY_INFO_SIZE, 277);
  EXPECT_EQ(LOG_KEY_INFO_PAYLOAD_SIZE, 272);
}

// The expected reading of one run of bytes. Rows that are refused carry zeros in the number
// fields, which are not compared.
struct ReadHeadRow {
  const char *name;
  Bytes bytes;
  bool whole;
  int32_t kind;
  uint32_t id;
  int32_t headSize;
  // Head and payload together, not the payload alone. It needs 64 bits because a stored length is
  // read as unsigned: 7 + 4294967295 does not fit in 32.
  int64_t length;
};

TEST(BlockReadHead, ReadsWhatAHeadSaysAndRefusesWhatIsNoHead) {
  const ReadHeadRow rows[] = {
      {"cycle mark", {0x00, 0x01, 0x00}, true, 0, 1, 3, 3},
      {"label head", {0x01, 0x02, 0x00, 0x18}, true, 0, 2, 4, 28},
      {"first number passed over", {0x25, 0x02, 0x00, 0x01, 0x0A}, true, 2, 2, 5, 15},
      {"both numbers in four bytes",
       {0x5F, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 1, 0},
       true,
       5,
       0xFFFF,
       11,
       11 + 65536},
      {"length above INT32_MAX",
       {0x13, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       true,
       1,
       0xFFFE,
       7,
       7 + 4294967295LL},
      {"bytes behind the head not looked at", {0x30, 0xFF, 0xFF, 0x99}, true, 3, 0xFFFF, 3, 3},
      {"two bytes", {0x30, 0xFF}, false, 0, 0, 0, 0},
      {"head cut in its numbers", {0x5F, 0xFF, 0xFF, 0, 0, 1, 0, 0}, false, 0, 0, 0, 0},
      {"kind 6", {0x60, 0x00, 0x00}, false, 0, 0, 0, 0},
      {"kind 15", {0xF0, 0x00, 0x00}, false, 0, 0, 0, 0},
  };
  for (const ReadHeadRow &row : rows) {
    SCOPED_TRACE(row.name);
    BlockHead head{};
    ASSERT_EQ(blockReadHead(row.bytes.data(), static_cast<int64_t>(row.bytes.size()), &head),
              row.whole);
    if (!row.whole) continue;
    EXPECT_EQ(head.kind, row.kind);
    EXPECT_EQ(head.id, row.id);
    EXPECT_EQ(head.headSize, row.headSize);
    EXPECT_EQ(head.length, row.length);
  }
}

// Pairs each first number with each non-negative length, so a class read from the wrong bits or a
// number skipped by the wrong size shows up.
TEST(BlockReadHead, ReadsBackEveryHeadBlockInitBuilds) {
  for (const SizeRow &first : kSizeRows) {
    for (const SizeRow &length : kSizeRows) {
      if (length.number < 0) continue;  // a payload length is never negative
      SCOPED_TRACE(testing::Message() << first.number << "/" << length.number);
      BlockBuffer block;
      blockInit(&block, BLOCK_LEAVE, first.number, length.number, 0x0203);
      BlockHead head{};
      ASSERT_TRUE(blockReadHead(block.data, block.fill, &head));
      EXPECT_EQ(head.kind, BLOCK_LEAVE);
      EXPECT_EQ(head.id, 0x0203u);
      EXPECT_EQ(head.headSize, block.fill);
      EXPECT_EQ(head.length, block.fill + static_cast<int64_t>(length.number));
      // One byte short of the head must be refused, even for the smallest head of three bytes.
      EXPECT_FALSE(blockReadHead(block.data, block.fill - 1, &head));
    }
  }
}

class KeyInfoTest : public EngineTest {};

TEST_F(KeyInfoTest, WrittenWholeBehindWhatIsThere) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  // The two fields get different patterns, so swapped or shifted fields would change the bytes
  // compared below.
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
  // The file size counts the label too: 28 + 277 = 305.
  EXPECT_EQ(c->fileSize, LOG_LABEL_SIZE + LOG_KEY_INFO_SIZE);
}

}  // namespace
