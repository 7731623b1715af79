// Big-endian number fields, big-number equality, byte reversal and ATR
// matching under a mask: tables with the powers of 256 plus and minus one.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "TOOL/Tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the byte helpers with tables of inputs and expected results. The number tests tie
// ee_Size, ee_Save, ee_Read and ee_BufSize together: a saved value must read back unchanged when
// the field is wide enough, and leading zeros do not count towards size or equality. The mask
// tests pin which bytes of an ATR must be present and which bits must agree. Zero, negative and
// null arguments are covered along the way.
TEST(BigEndian, SizeAtEveryByteBoundary) {
  struct {
    uint32_t value;
    int32_t size;
  } rows[] = {{0, 0},          {1, 1},          {0xFF, 1},     {0x100, 2},
              {0xFFFF, 2},     {0x10000, 3},    {0xFFFFFF, 3}, {0x1000000, 4},
              {0xFFFFFFFF, 4}, {0x7FFFFFFF, 4}, {0x80, 1}};
  for (const auto &r : rows) EXPECT_EQ(ee_Size(r.value), r.size) << std::hex << r.value;
}

TEST(BigEndian, SaveWritesTheWholeFieldRightAligned) {
  struct {
    uint32_t value;
    int32_t width;
    Bytes field;
  } rows[] = {
      {0x1234, 4, {0x00, 0x00, 0x12, 0x34}},
      {0, 4, {0, 0, 0, 0}},
      {0xFF, 1, {0xFF}},
      {0x01000000, 4, {0x01, 0, 0, 0}},
      {0xDEADBEEF, 6, {0, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
      // Narrower than the value: its low bytes, nothing written in front.
      {0x123456, 2, {0x34, 0x56}},
      {0xDEADBEEF, 1, {0xEF}},
  };
  for (const auto &r : rows) {
    uint8_t buffer[12];
    // The field starts two bytes in, so the 0xEE filler on both sides reveals a write outside it.
    // The widest row, 6 bytes, ends well within the 12.
    memset(buffer, 0xEE, sizeof buffer);
    ee_Save(buffer + 2, r.width, r.value);
    EXPECT_EQ(Bytes(buffer + 2, buffer + 2 + r.width), r.field) << std::hex << r.value;
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_EQ(buffer[2 + r.width], 0xEE);
    // A field narrower than the value keeps only its low bytes and cannot be read back whole:
    // 0x123456 saved in 2 bytes leaves 0x3456.
    if (r.width >= ee_Size(r.value)) {
      EXPECT_EQ(ee_Read(buffer + 2, r.width), r.value) << std::hex << r.value;
    }
  }
  uint8_t untouched = 0xEE;
  ee_Save(&untouched, 0, 5);
  ee_Save(&untouched, -3, 5);
  EXPECT_EQ(untouched, 0xEE);
}

// ee_Read accepts any number of leading zeros as long as at most four significant bytes follow, so
// the eight-byte row still yields 0x12345678. Its 0 may mean zero or too large; ee_BufSize tells
// them apart, giving 0 for the first and 5 for the five-byte row.
TEST(BigEndian, ReadAndSignificantSize) {
  struct {
    Bytes bytes;
    uint32_t value;
    int32_t significant;
  } rows[] = {
      {{0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}, 0x12345678, 4},
      {{0x01, 0, 0, 0, 0}, 0, 5},  // five significant bytes: no value
      {{0, 0, 0}, 0, 0},
      {{0x80}, 0x80, 1},
      {{0, 0xFF, 0xFF}, 0xFFFF, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 4},
      {{}, 0, 0},
  };
  for (const auto &r : rows) {
    int32_t count = static_cast<int32_t>(r.bytes.size());
    EXPECT_EQ(ee_Read(r.bytes.data(), count), r.value) << testing::PrintToString(r.bytes);
    EXPECT_EQ(ee_BufSize(r.bytes.data(), count), r.significant) << testing::PrintToString(r.bytes);
  }
  const uint8_t one = 1;
  EXPECT_EQ(ee_BufSize(&one, -4), -4);  // returned unchanged
  EXPECT_EQ(ee_Read(&one, -4), 0u);
}

TEST(BigEndian, EqualityIgnoresLeadingZeros) {
  const uint8_t a[] = {0, 0, 5};
  const uint8_t b[] = {5};
  const uint8_t zeros[] = {0, 0};
  const uint8_t c[] = {5, 0};
  const uint8_t d[] = {0, 6};
  EXPECT_EQ(equBigInt(a, 3, b, 1), 1);
  EXPECT_EQ(equBigInt(b, 1, a, 3), 1);
  // A length of 0 with a valid pointer counts as the number zero.
  EXPECT_EQ(equBigInt(b, 0, zeros, 2), 1);  // empty equals zero
  EXPECT_EQ(equBigInt(zeros, 2, zeros, 1), 1);
  EXPECT_EQ(equBigInt(b, 1, c, 2), 0);
  EXPECT_EQ(equBigInt(a, 3, d, 2), 0);
  // A null pointer equals nothing, not even zero, although its length is 0 as well.
  EXPECT_EQ(equBigInt(nullptr, 0, zeros, 2), 0);
  EXPECT_EQ(equBigInt(zeros, 2, nullptr, 0), 0);
  // A negative length is unequal even when both sides are the same buffer.
  EXPECT_EQ(equBigInt(b, -1, b, -1), 0);
}

TEST(BigEndian, Reverse) {
  // Covers empty, odd and even lengths; with an odd one the middle byte stays in place.
  for (int n = 0; n <= 5; n++) {
    Bytes bytes;
    for (int i = 0; i < n; i++) bytes.push_back(static_cast<uint8_t>(i + 1));
    Bytes expected(bytes.rbegin(), bytes.rend());
    bufReverse(bytes.data(), n);
    EXPECT_EQ(bytes, expected) << n;
  }
  Bytes two = {1, 2};
  bufReverse(two.data(), -2);
  EXPECT_EQ(two, (Bytes{1, 2}));
  // Passes if the call returns without touching the null pointer.
  bufReverse(nullptr, 4);
}

// Trailing zero mask bytes make the matching ATR bytes optional. This mask ends in two, so lengths
// 2 to 4 can match; a single byte is too short and five are too long, whatever their values.
TEST(Atr, MaskTable) {
  const uint8_t reference[] = {0x3B, 0x10, 0x00, 0x00};
  const uint8_t mask[] = {0xFF, 0xFF, 0x00, 0x00};
  struct {
    Bytes atr;
    int32_t match;
  } rows[] = {
      {{0x3B, 0x10}, 1},
      {{0x3B, 0x10, 0x77}, 1},
      {{0x3B, 0x10, 0x77, 0x88}, 1},
      {{0x3B}, 0},
      {{0x3B, 0x10, 0x77, 0x88, 0x99}, 0},
      {{0x3B, 0x11}, 0},
      {{0x3A, 0x10, 0x00}, 0},
      {{}, 0},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(
        compareATRwithMASK(reference, mask, 4, r.atr.data(), static_cast<int32_t>(r.atr.size())),
        r.match)
        << testing::PrintToString(r.atr);
  }
}

TEST(Atr, PartialMasksAndTheFirstByte) {
  // Bits outside the mask may differ; a zero first mask byte never makes
  // the first byte optional.
  const uint8_t reference[] = {0x3B, 0xF0, 0x12};
  // 0xF7 and 0xF0 agree in the high nibble and match, while 0xE0 differs there. The last mask byte
  // is not zero, so all three bytes are required and the two-byte ATR fails.
  const uint8_t nibbleMask[] = {0xFF, 0xF0, 0xFF};
  EXPECT_EQ(compareATRwithMASK(reference, nibbleMask, 3, Bytes{0x3B, 0xF7, 0x12}.data(), 3), 1);
  EXPECT_EQ(compareATRwithMASK(reference, nibbleMask, 3, Bytes{0x3B, 0xE0, 0x12}.data(), 3), 0);
  EXPECT_EQ(compareATRwithMASK(reference, nibbleMask, 3, Bytes{0x3B, 0xF0}.data(), 2), 0);

  const uint8_t zeroMask[] = {0x00, 0x00, 0x00};
  // With every mask bit clear any value passes, yet one byte must still be there.
  EXPECT_EQ(compareATRwithMASK(reference, zeroMask, 3, Bytes{0x99}.data(), 1), 1);
  EXPECT_EQ(compareATRwithMASK(reference, zeroMask, 3, Bytes{}.data(), 0), 0);
  // A zero inside the mask is no trailing zero.
  const uint8_t holeMask[] = {0xFF, 0x00, 0xFF};
  // The middle byte may hold anything, here 0x00 against 0xF0, but it cannot be left out because a
  // checked byte follows it.
  EXPECT_EQ(compareATRwithMASK(reference, holeMask, 3, Bytes{0x3B, 0x00, 0x12}.data(), 3), 1);
  EXPECT_EQ(compareATRwithMASK(reference, holeMask, 3, Bytes{0x3B, 0x00}.data(), 2), 0);
}

}  // namespace
