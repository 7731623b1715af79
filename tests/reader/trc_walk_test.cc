// tests/reader/trc_walk_test.cc: framing blocks from literal bytes, from
// files read in small chunks, and from a file that is still growing.
#include "trc_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "trc_bytes.h"

namespace {

// Checks how a walker cuts bytes into blocks: from memory, from a file read in chunks, and from
// one that grows between calls. Two tables drive the memory tests, one of whole blocks with the
// head fields they must give, one of blocks that stop the walk. next() moves past a whole block
// and otherwise stays where it is, which lets a reader try again after more bytes arrive. The last
// test covers the running hash over block bytes.
struct FramingCase {
  const char *what;
  Bytes bytes;
  int kind;
  uint16_t id;
  // The parent id for a substring, the delta for enter, message and leave, and 0 where the head
  // has neither.
  uint32_t first;
  uint32_t length;
  uint32_t headSize;
};

// The head byte holds the kind in its upper half and two size classes in the lower: bits 2 and 3
// for the parent or delta, bits 0 and 1 for the length, where 0, 1, 2, 3 mean 0, 1, 2, 4 bytes.
// Thus 0x55 is kind 5 with one byte of each, and the head takes 1 + 2 + 1 + 1 = 5 bytes.
TEST(TrcWalk, FramesEveryKindAndSizeClass) {
  const FramingCase cases[] = {
      {"cycle mark", {0x00, 0x01, 0x00}, 0, 1, 0, 0, 3},
      {"string, length in 1 byte",
       {0x11, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
       1,
       1,
       0,
       5,
       4},
      {"substring, parent in 1 byte", {0x25, 0x02, 0x00, 0x01, 0x02, '$', '1'}, 2, 2, 1, 2, 5},
      {"enter, no delta, no payload", {0x30, 0xFF, 0xFF}, 3, 0xFFFF, 0, 0, 3},
      {"enter, delta in 2 bytes", {0x38, 0x02, 0x00, 0x00, 0x01}, 3, 2, 256, 0, 5},
      {"message, delta in 4 bytes", {0x4C, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00}, 4, 7, 65536, 0, 7},
      {"leave, delta 255, payload 7",
       {0x55, 0x02, 0x00, 0xFF, 0x07, 0x34, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},
       5,
       2,
       255,
       7,
       5},
  };
  for (const FramingCase &c : cases) {
    SCOPED_TRACE(c.what);
    TrcWalker w(c.bytes);
    TrcBlock b;
    ASSERT_EQ(w.next(b), TrcWalk::Block);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.id, c.id);
    EXPECT_EQ(b.first, c.first);
    EXPECT_EQ(b.length, c.length);
    EXPECT_EQ(b.headSize, c.headSize);
    EXPECT_EQ(w.next(b), TrcWalk::End);
    EXPECT_EQ(w.offset(), c.bytes.size());
  }
}

TEST(TrcWalk, PayloadLengthInTwoAndFourBytes) {
  Bytes big(300, 0xAB);
  Bytes huge(70000, 0xCD);
  Bytes data = block(4, 3, 0, big) + block(4, 4, 0, huge);
  ASSERT_EQ(data[0], 0x42);  // kind 4, length in two bytes
  TrcWalker w(data);
  TrcBlock b;
  ASSERT_EQ(w.next(b), TrcWalk::Block);
  EXPECT_EQ(b.length, 300u);
  EXPECT_EQ(b.payload[299], 0xAB);
  ASSERT_EQ(w.next(b), TrcWalk::Block);
  // The first head is 5 bytes: kind, id and a two-byte length, as a delta of 0 takes none.
  EXPECT_EQ(b.offset, 5u + 300u);
  EXPECT_EQ(b.headSize, 7u);
  EXPECT_EQ(b.length, 70000u);
  EXPECT_EQ(b.payload[69999], 0xCD);
  EXPECT_EQ(w.next(b), TrcWalk::End);
}

struct CutCase {
  const char *what;
  Bytes bytes;
  TrcWalk walk;
  // The first counts the bytes present of the cut block. The second is head plus payload once the
  // length is known, and 0 while the head itself is cut; it takes 64 bits because 0xFFFFFFFF + 7
  // overflows 32.
  uint64_t have, need;
};

TEST(TrcWalk, StopsAtCutAndUnknownBlocksWithoutConsuming) {
  const CutCase cases[] = {
      {"head cut before the id", {0x11, 0x01}, TrcWalk::Partial, 2, 0},
      {"head cut before the length", {0x15}, TrcWalk::Partial, 1, 0},
      {"payload cut", {0x11, 0x01, 0x00, 0x05, 'h', 'e'}, TrcWalk::Partial, 6, 9},
      // A damaged length that claims 4 GiB is a cut block, not an allocation.
      {"length beyond the data",
       {0x13, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'x'},
       TrcWalk::Partial,
       8,
       0xFFFFFFFFull + 7},
      {"kind 6", {0x60, 0x01, 0x00}, TrcWalk::Unknown, 0, 0},
      {"kind 15", {0xF3, 0x01, 0x00}, TrcWalk::Unknown, 0, 0},
  };
  for (const CutCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A whole block of 4 + 2 bytes goes first, so a walk that stops correctly stays at offset 6.
    Bytes data = str(1, "ok") + c.bytes;
    TrcWalker w(data);
    TrcBlock b;
    ASSERT_EQ(w.next(b), TrcWalk::Block);
    EXPECT_EQ(w.next(b), c.walk);
    EXPECT_EQ(w.offset(), 6u);
    EXPECT_EQ(w.partialHave(), c.have);
    EXPECT_EQ(w.partialNeed(), c.need);
    EXPECT_EQ(w.next(b), c.walk);  // and stays there
  }
}

class TrcWalkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kuvtrace-walk-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  void append(const Bytes &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  // A descriptor of its own has its own file position, so append() does not move the reading. The
  // caller closes it.
  int reader() { return open(path_.c_str(), O_RDONLY); }

  int fd_ = -1;
  std::string path_;
};

TEST_F(TrcWalkFile, BlocksAcrossReadChunksAndLargerThanAChunk) {
  Bytes data;
  // Lengths run from 0 to 39, so empty payloads occur too.
  for (int i = 1; i <= 3000; i++) data += str(static_cast<uint16_t>(i), std::string(i % 40, 'a'));
  data += block(4, 1, 0, Bytes(20000, 0x5A));  // larger than one chunk
  for (int i = 1; i <= 100; i++) data += enter(1, i);
  append(data);
  int fd = reader();
  TrcWalker w(fd, 4096);
  TrcBlock b;
  int blocks = 0;
  uint64_t expect = 0;
  while (w.next(b) == TrcWalk::Block) {
    // Each block must start where the last one ended, also across chunk borders.
    ASSERT_EQ(b.offset, expect);
    expect += b.headSize + b.length;
    if (blocks < 3000) {
      ASSERT_EQ(b.length, uint32_t((blocks + 1) % 40));
    } else if (blocks == 3000) {
      ASSERT_EQ(b.payload[19999], 0x5A);
    }
    blocks++;
  }
  EXPECT_EQ(blocks, 3101);
  EXPECT_EQ(expect, data.size());
  close(fd);
}

TEST_F(TrcWalkFile, PicksUpABlockThatWasStillBeingWritten) {
  Bytes whole = str(1, "growing text");
  append(Bytes(whole.begin(), whole.begin() + 5));
  int fd = reader();
  TrcWalker w(fd, 4096);
  TrcBlock b;
  EXPECT_EQ(w.next(b), TrcWalk::Partial);
  append(Bytes(whole.begin() + 5, whole.end()));
  ASSERT_EQ(w.next(b), TrcWalk::Block);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.payload), b.length), "growing text");
  // End is not final: the walker looks at the file again on the next call.
  EXPECT_EQ(w.next(b), TrcWalk::End);
  append(cycleMark());
  EXPECT_EQ(w.next(b), TrcWalk::Block);
  w.restart();
  ASSERT_EQ(w.next(b), TrcWalk::Block);
  EXPECT_EQ(b.offset, 0u);
  close(fd);
}

// The follower's hash of the blocks since a cycle mark is taken block by
// block and checked in large reads: the same bytes must give the same value
// however they are cut, and other bytes another.
TEST(TrcWalk, HashIsTheSameHoweverTheBytesAreCut) {
  Bytes data;
  for (int i = 0; i < 1000; i++) data.push_back(static_cast<uint8_t>(i * 7 + i / 13));
  TrcHash whole;
  whole.add(data.data(), data.size());
  // Pieces of 8 and 64 keep to eight-byte borders, the others cross them, and 999 leaves one byte
  // for the last call.
  for (size_t piece : {1, 3, 7, 8, 9, 64, 999}) {
    TrcHash cut;
    for (size_t at = 0; at < data.size(); at += piece)
      cut.add(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(cut.value(), whole.value()) << piece;
  }
  for (size_t changed : {0, 500, 999}) {
    Bytes other = data;
    other[changed] ^= 1;
    TrcHash h;
    h.add(other.data(), other.size());
    EXPECT_NE(h.value(), whole.value()) << changed;
  }
  TrcHash shorter;
  shorter.add(data.data(), data.size() - 1);
  EXPECT_NE(shorter.value(), whole.value());
}

}  // namespace
