// Counted blocks: lengths, zero fill, moves on resize, refusal of bad lengths.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "TOOL/Tool.h"

namespace {

// Takes blocks from std_malloc, std_calloc and std_realloc, checks contents, alignment and the
// length that std_blockLength reports, and hands them back through std_free. A refused request
// shows as nullptr, so the tests assert the pointer before they read through it. std_realloc takes
// over the block it is given: after a successful call just the returned pointer may be used or
// freed.
TEST(CountedBlock, RefusesLengthsThatAreNotPositive) {
  EXPECT_EQ(std_malloc(0), nullptr);
  EXPECT_EQ(std_malloc(-5), nullptr);
  EXPECT_EQ(std_calloc(0, 8), nullptr);
  EXPECT_EQ(std_calloc(8, 0), nullptr);
}

TEST(CountedBlock, CallocRefusesProductsBeyondA32BitLength) {
  // 0x100000001 * 1 would be a 1-byte block if the product were cut to 32 bits.
  EXPECT_EQ(std_calloc(0x100000001ull, 1), nullptr);
  // 65536 * 65536 is 2^32, which would become 0 if cut to 32 bits.
  EXPECT_EQ(std_calloc(65536, 65536), nullptr);
  // 0x80000000 is one more than INT32_MAX, so it does not fit a signed 32-bit length.
  EXPECT_EQ(std_calloc(1, 0x80000000ull), nullptr);
}

TEST(CountedBlock, CallocZeroFillsAndRecordsTheLength) {
  auto *block = static_cast<unsigned char *>(std_calloc(3, 5));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std_blockLength(block), 15);
  for (int i = 0; i < 15; i++) EXPECT_EQ(block[i], 0) << i;
  std_free(block);
}

TEST(CountedBlock, UsableBytesAreSixteenByteAligned) {
  for (int32_t length : {1, 3, 17, 4096}) {
    void *block = std_malloc(length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << length;
    std_free(block);
  }
}

TEST(CountedBlock, ReallocKeepsThePrefixAndMoves) {
  EXPECT_EQ(std_realloc(nullptr, 0), nullptr);
  auto *fresh = static_cast<unsigned char *>(std_realloc(nullptr, 10));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(std_blockLength(fresh), 10);
  std_free(fresh);

  auto *block = static_cast<unsigned char *>(std_malloc(4));
  ASSERT_NE(block, nullptr);
  const unsigned char start[] = {1, 2, 3, 4};
  memcpy(block, start, 4);
  auto *grown = static_cast<unsigned char *>(std_realloc(block, 8));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std_blockLength(grown), 8);
  EXPECT_EQ(memcmp(grown, start, 4), 0);
  // Shrinking from 8 to 2 keeps the bytes 1 and 2. Bytes 4 to 7 of the grown block are not
  // compared, since nothing here has set them.
  auto *shrunk = static_cast<unsigned char *>(std_realloc(grown, 2));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std_blockLength(shrunk), 2);
  EXPECT_EQ(shrunk[0], 1);
  EXPECT_EQ(shrunk[1], 2);
  EXPECT_EQ(std_realloc(shrunk, 0), nullptr);  // released
}

TEST(CountedBlock, FreeOfNullAndZeroMemOfNothingAreHarmless) {
  std_free(nullptr);
  std_free_ex(nullptr, 1);
  unsigned char byte = 0xAA;
  std_zeroMem(&byte, 0);
  EXPECT_EQ(byte, 0xAA);
  unsigned char key[24];
  memset(key, 0x5C, sizeof key);
  std_zeroMem(key, sizeof key);
  for (unsigned char b : key) EXPECT_EQ(b, 0);
}

}  // namespace
