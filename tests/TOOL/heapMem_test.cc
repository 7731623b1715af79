// In-buffer heap: the fixed cases of a 992-byte heap, frees that must be
// refused, and a long random sequence checked step by step against a plain
// model of the block chain, with payload contents kept intact.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "TOOL/Tool.h"

namespace {

// The bytes are copied out with memcpy because an area may start at any address, where a direct
// int32_t load could be misaligned.
int32_t header(const uint8_t *area, int64_t offset) {
  int32_t h;
  memcpy(&h, area + offset, sizeof h);
  return h;
}

// One block of the model: where it starts, its payload, whether it is free.
struct Block {
  // The offset is that of the 4-byte header, counted from the start of the area. The payload
  // begins 4 bytes later, and its length leaves the header out.
  int64_t offset;
  int64_t payload;
  bool free;
  // Lets ASSERT_EQ compare two whole chains as vectors.
  bool operator==(const Block &) const = default;
};

// The chain as the area holds it, walked header by header.
std::vector<Block> chainOf(const uint8_t *area, int64_t usable) {
  std::vector<Block> chain;
  // A step is the header plus its payload, so the walk relies on a sound chain. expectSound runs
  // heapMemCheck first for that reason.
  for (int64_t offset = 0; offset < usable;) {
    int32_t h = header(area, offset);
    // The sign of a header holds the state, negative for free, and its magnitude is the payload
    // length. Widening before the negation keeps INT32_MIN from overflowing.
    int64_t payload = h < 0 ? -int64_t{h} : h;
    chain.push_back({offset, payload, h < 0});
    offset += 4 + payload;
  }
  return chain;
}

// First fit with splitting and merging, written as plainly as possible.
struct Model {
  std::vector<Block> blocks;
  // The heap starts as one free block that loses only its own header: 992 usable bytes give a
  // payload of 988.
  explicit Model(int64_t usable) { blocks.push_back({0, usable - 4, true}); }

  int64_t alloc(int32_t requested) {
    // Header and request together are rounded up to a multiple of 16, then the header is taken off
    // again. A request of 12 gives 31 / 16 = 1, so 12 bytes; 13 gives 32 / 16 = 2, so 28. The
    // 64-bit sum keeps requests near INT32_MAX from wrapping.
    int64_t payload = ((int64_t{requested} + 19) / 16) * 16 - 4;
    for (size_t i = 0; i < blocks.size(); i++) {
      if (!blocks[i].free || blocks[i].payload < payload) continue;
      // Taken before the block is overwritten. Both payloads are 4 short of a multiple of 16, so
      // the rest is either 0 or at least 16, enough for a header and 12 bytes. Taking 12 from 988
      // leaves 976, which becomes a free block of 972.
      int64_t rest = blocks[i].payload - payload;
      blocks[i] = {blocks[i].offset, payload, false};
      if (rest > 0)
        blocks.insert(blocks.begin() + i + 1, {blocks[i].offset + 4 + payload, rest - 4, true});
      return blocks[i].offset + 4;
    }
    // Stands for the null pointer of heapMemAlloc. It can't be mistaken for a result, since the
    // lowest payload offset is 4.
    return -1;
  }

  // Takes the payload offset that alloc returned. An offset that starts no block, or starts one
  // already free, is refused with the chain unchanged.
  bool release(int64_t address) {
    for (size_t i = 0; i < blocks.size(); i++) {
      if (blocks[i].offset + 4 != address) continue;
      if (blocks[i].free) return false;
      blocks[i].free = true;
      // The block behind is absorbed first, so that index i still names the released block when
      // the one in front is looked at. A merge also gains the header that disappears: 12 and 12
      // become 28.
      if (i + 1 < blocks.size() && blocks[i + 1].free) {
        blocks[i].payload += 4 + blocks[i + 1].payload;
        blocks.erase(blocks.begin() + i + 1);
      }
      if (i > 0 && blocks[i - 1].free) {
        blocks[i - 1].payload += 4 + blocks[i].payload;
        blocks.erase(blocks.begin() + i);
      }
      return true;
    }
    return false;
  }

  // Counts payload bytes only, so a split lowers the total by one more header and a merge wins it
  // back.
  int64_t freeMem() const {
    int64_t total = 0;
    for (const Block &b : blocks) total += b.free ? b.payload : 0;
    return total;
  }
  int64_t largest() const {
    int64_t most = 0;
    for (const Block &b : blocks) most = b.free ? std::max(most, b.payload) : most;
    return most;
  }
};

// The invariants of the block format, then agreement with the model.
void expectSound(const uint8_t *area, int32_t size, const Model &model) {
  // Only whole 16-byte units belong to the heap; of 1000 bytes the last 8 are left out.
  int64_t usable = size & ~15;
  // Must come before chainOf, which trusts the headers. A failed ASSERT leaves only this helper,
  // so the caller wraps the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(heapMemCheck(area, size), 1);
  std::vector<Block> chain = chainOf(area, usable);
  for (size_t i = 0; i < chain.size(); i++) {
    ASSERT_EQ((chain[i].payload + 4) % 16, 0) << "block " << i;
    if (i > 0) {
      // Two free blocks side by side would mean a missed merge, and a request that fits their
      // joint space could be refused.
      ASSERT_FALSE(chain[i].free && chain[i - 1].free) << "free neighbours at " << i;
    }
  }
  ASSERT_EQ(chain, model.blocks);
  ASSERT_EQ(heapMemGetFreeMem(area, size), model.freeMem());
  ASSERT_EQ(heapMemGetLargestFreeBlock(area, size), model.largest());
  ASSERT_EQ(heapMemIsEmpty(area, size), model.blocks.size() == 1 && model.blocks[0].free);
}

TEST(HeapMem, EmptyHeapOf1000Bytes) {
  alignas(16) uint8_t area[1000 + 16];
  // The fill pattern makes any byte that heapMemInit writes beyond the header visible.
  memset(area, 0xEE, sizeof area);
  heapMemInit(area, 1000);
  EXPECT_EQ(header(area, 0), -988);
  EXPECT_EQ(area[4], 0xEE);  // only the header is written
  EXPECT_EQ(heapMemGetFreeMem(area, 1000), 988);
  EXPECT_EQ(heapMemGetLargestFreeBlock(area, 1000), 988);
  EXPECT_EQ(heapMemCheck(area, 1000), 1);
  EXPECT_EQ(heapMemIsEmpty(area, 1000), 1);
  // 1000 and 992 both round to 992 usable bytes, so the same header describes either heap. With
  // 1008 the single block ends 16 bytes early and no longer spans the area.
  EXPECT_EQ(heapMemIsEmpty(area, 992), 1);
  EXPECT_EQ(heapMemIsEmpty(area, 1008), 0);
}

TEST(HeapMem, RequestSizes) {
  alignas(16) uint8_t area[992];
  struct {
    int32_t requested;
    // The rows sit on both sides of the rounding steps: 12 still fits a 16-byte block, 13 needs 32
    // bytes, 29 needs 48, and 988 takes the whole heap.
    int32_t payload;
  } rows[] = {{1, 12}, {12, 12}, {13, 28}, {28, 28}, {29, 44}, {988, 988}};
  for (const auto &r : rows) {
    heapMemInit(area, 992);
    uint8_t *p = static_cast<uint8_t *>(heapMemAlloc(area, 992, r.requested));
    ASSERT_EQ(p, area + 4) << r.requested;
    EXPECT_EQ(header(area, 0), r.payload) << r.requested;
    // Splitting costs a second header: a 12-byte payload leaves 988 - 12 - 4 = 972. A request for
    // all 988 leaves no remainder and so no header to subtract.
    EXPECT_EQ(heapMemGetFreeMem(area, 992), r.payload == 988 ? 0 : 988 - r.payload - 4);
  }
  heapMemInit(area, 992);
  // 989 is one byte more than the heap can give. The two largest values would overflow if they
  // were rounded up in 32 bits. A refused request must also leave the heap as it was.
  for (int32_t requested : {0, -1, 989, INT32_MAX, INT32_MAX - 15}) {
    EXPECT_EQ(heapMemAlloc(area, 992, requested), nullptr) << requested;
    EXPECT_EQ(heapMemIsEmpty(area, 992), 1);
  }
}

TEST(HeapMem, WholeAreaWithoutSplit) {
  alignas(16) uint8_t area[992];
  heapMemInit(area, 992);
  void *all = heapMemAlloc(area, 992, 988);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(heapMemGetFreeMem(area, 992), 0);
  // With no remainder there is no free block at all, which is still a sound chain.
  EXPECT_EQ(heapMemGetLargestFreeBlock(area, 992), 0);
  EXPECT_EQ(heapMemCheck(area, 992), 1);
  EXPECT_EQ(heapMemAlloc(area, 992, 1), nullptr);
  EXPECT_EQ(heapMemFree(area, 992, all), 1);
  EXPECT_EQ(heapMemIsEmpty(area, 992), 1);
}

TEST(HeapMem, MergingInBothDirections) {
  alignas(16) uint8_t area[992];
  heapMemInit(area, 992);
  uint8_t *a = static_cast<uint8_t *>(heapMemAlloc(area, 992, 12));
  uint8_t *b = static_cast<uint8_t *>(heapMemAlloc(area, 992, 12));
  uint8_t *c = static_cast<uint8_t *>(heapMemAlloc(area, 992, 12));
  EXPECT_EQ(a, area + 4);
  // A 12-byte payload and the next header make 16 bytes.
  EXPECT_EQ(b - a, 16);
  EXPECT_EQ(c - b, 16);
  EXPECT_EQ(heapMemFree(area, 992, b), 1);
  EXPECT_EQ(header(area, 16), -12);  // one free block between A and C
  EXPECT_EQ(heapMemFree(area, 992, a), 1);
  EXPECT_EQ(header(area, 0), -28);  // A merged with B behind it
  // The header of C is untouched, because merging stops at a used block.
  EXPECT_EQ(header(area, 32), 12);
  // 28 in front, 12 here and 940 behind, plus the two headers that vanish, give 988 again.
  EXPECT_EQ(heapMemFree(area, 992, c), 1);  // merged with both neighbours
  EXPECT_EQ(heapMemIsEmpty(area, 992), 1);
  EXPECT_EQ(heapMemGetLargestFreeBlock(area, 992), 988);
}

TEST(HeapMem, RefusedFreesChangeNothing) {
  // The extra 32 bytes keep area + 1000 inside the array, so forming that pointer is valid.
  alignas(16) uint8_t area[992 + 32];
  heapMemInit(area, 992);
  uint8_t *a = static_cast<uint8_t *>(heapMemAlloc(area, 992, 40));
  uint8_t *b = static_cast<uint8_t *>(heapMemAlloc(area, 992, 12));
  ASSERT_NE(b, nullptr);
  uint8_t before[992];
  memcpy(before, area, 992);
  uint8_t elsewhere[16];
  // The addresses cover an interior byte, a header, the end of the heap and beyond, and another
  // array. The last, b + 16, is where the payload of the free remainder starts: a real block, but
  // not an allocated one.
  for (void *address :
       {static_cast<void *>(a + 4), static_cast<void *>(a - 4), static_cast<void *>(area),
        static_cast<void *>(area + 992), static_cast<void *>(area + 1000),
        static_cast<void *>(elsewhere), static_cast<void *>(b + 16)}) {
    EXPECT_EQ(heapMemFree(area, 992, address), 0);
    EXPECT_EQ(memcmp(before, area, 992), 0);
  }
  // Null counts as a successful free that does nothing.
  EXPECT_EQ(heapMemFree(area, 992, nullptr), 1);
  EXPECT_EQ(heapMemFree(area, 992, a), 1);
  EXPECT_EQ(heapMemFree(area, 992, a), 0);  // the second time
  // The successful free changed the chain, so a new snapshot is needed to show that the refused
  // one changes nothing.
  memcpy(before, area, 992);
  EXPECT_EQ(heapMemFree(area, 992, a), 0);
  EXPECT_EQ(memcmp(before, area, 992), 0);
}

TEST(HeapMem, TinyAreasAreNeverWritten) {
  uint8_t area[16];
  // None of these sizes holds one 16-byte unit, so there is no block, and a chain without blocks
  // passes as both sound and empty.
  for (int32_t size : {0, 1, 15, -16}) {
    memset(area, 0xEE, sizeof area);
    heapMemInit(area, size);
    EXPECT_EQ(area[0], 0xEE) << size;
    EXPECT_EQ(heapMemAlloc(area, size, 1), nullptr) << size;
    EXPECT_EQ(heapMemGetFreeMem(area, size), 0) << size;
    EXPECT_EQ(heapMemGetLargestFreeBlock(area, size), 0) << size;
    EXPECT_EQ(heapMemCheck(area, size), 1) << size;
    EXPECT_EQ(heapMemIsEmpty(area, size), 1) << size;
  }
  // The smallest real heap: one block with a 12-byte payload.
  heapMemInit(area, 16);
  EXPECT_EQ(header(area, 0), -12);
  EXPECT_EQ(heapMemAlloc(area, 16, 12), area + 4);
  EXPECT_EQ(heapMemGetFreeMem(area, 16), 0);
}

TEST(HeapMem, InconsistentChainsAreReported) {
  alignas(16) uint8_t area[256];
  heapMemInit(area, 256);
  // Puts a used block in front, so that the free remainder has its header at offset 16, where the
  // test then damages it.
  ASSERT_NE(heapMemAlloc(area, 256, 12), nullptr);
  int32_t broken = -1000;  // carries the walk past the area
  memcpy(area + 16, &broken, 4);
  EXPECT_EQ(heapMemCheck(area, 256), 0);
  // On a broken chain the answer is 0, not a partial sum.
  EXPECT_EQ(heapMemGetFreeMem(area, 256), 0);
  EXPECT_EQ(heapMemGetLargestFreeBlock(area, 256), 0);
  EXPECT_EQ(heapMemAlloc(area, 256, 12), nullptr);
  EXPECT_EQ(heapMemFree(area, 256, area + 4), 0);  // its successor is bad
  // This value has no positive counterpart in 32 bits, so taking its magnitude needs special care.
  broken = INT32_MIN;
  memcpy(area + 16, &broken, 4);
  EXPECT_EQ(heapMemCheck(area, 256), 0);
  EXPECT_EQ(heapMemAlloc(area, 256, 12), nullptr);
  broken = -220;  // ends 16 bytes short of the usable size
  memcpy(area + 16, &broken, 4);
  EXPECT_EQ(heapMemCheck(area, 256), 0);
}

// A copy of the area is a heap of its own, at any alignment.
TEST(HeapMem, CopiesAreHeapsOfTheirOwn) {
  uint8_t first[512 + 3];
  uint8_t *area = first + 3;  // headers need not be aligned
  heapMemInit(area, 512);
  uint8_t *a = static_cast<uint8_t *>(heapMemAlloc(area, 512, 20));
  uint8_t *b = static_cast<uint8_t *>(heapMemAlloc(area, 512, 50));
  ASSERT_NE(b, nullptr);
  uint8_t copy[512];
  memcpy(copy, area, 512);
  // Only the offset of the block carries over. The chain stores lengths and no addresses, so it
  // stays valid wherever the bytes are copied.
  EXPECT_EQ(heapMemFree(copy, 512, copy + (a - area)), 1);
  EXPECT_EQ(heapMemFree(copy, 512, copy + (b - area)), 1);
  EXPECT_EQ(heapMemIsEmpty(copy, 512), 1);
  // The original still holds both blocks, since the frees above touched only the copy.
  EXPECT_EQ(heapMemIsEmpty(area, 512), 0);
  EXPECT_EQ(heapMemFree(area, 512, b), 1);
  EXPECT_EQ(heapMemFree(area, 512, a), 1);
  EXPECT_EQ(heapMemIsEmpty(area, 512), 1);
}

TEST(HeapMem, RandomSequenceAgainstTheModel) {
  // The first two sizes are not multiples of 16 and so leave unused bytes at the end; the last is
  // used in full.
  for (int32_t size : {1000, 4096 + 7, 65536}) {
    std::vector<uint8_t> area(static_cast<size_t>(size));
    heapMemInit(area.data(), size);
    Model model(size & ~15);
    struct Live {
      int64_t address;
      int32_t requested;
      uint8_t fill;
    };
    std::vector<Live> live;
    // A fixed seed for each size makes a failing step repeatable.
    std::mt19937 random(static_cast<uint32_t>(size));
    int refusals = 0;
    for (int step = 0; step < 20000; step++) {
      // Slightly more allocations than frees let the heap fill up until requests are refused.
      bool allocate = live.empty() || random() % 100 < 55;
      if (allocate) {
        // About one request in eight may take up to half the area; the others ask for 1 to 100
        // bytes.
        int32_t requested = random() % 8 == 0 ? static_cast<int32_t>(random() % (size / 2)) + 1
                                              : static_cast<int32_t>(random() % 100) + 1;
        void *p = heapMemAlloc(area.data(), size, requested);
        int64_t expected = model.alloc(requested);
        if (expected < 0) {
          ASSERT_EQ(p, nullptr) << "step " << step;
          refusals++;
        } else {
          // First fit fixes the exact address, so comparing it also catches a valid block taken
          // from the wrong place.
          ASSERT_EQ(static_cast<uint8_t *>(p) - area.data(), expected) << "step " << step;
          uint8_t fill = static_cast<uint8_t>(step);
          memset(p, fill, static_cast<size_t>(requested));
          live.push_back({expected, requested, fill});
        }
      } else {
        size_t pick = random() % live.size();
        // A copy, because the entry is needed until the block is freed and is then erased from the
        // vector.
        Live victim = live[pick];
        // Now and then an interior address or a double free first.
        if (random() % 10 == 0) {
          // A payload has at least 12 bytes, so 4 bytes in is still inside the block and never a
          // block start.
          ASSERT_EQ(heapMemFree(area.data(), size, area.data() + victim.address + 4), 0);
        }
        ASSERT_EQ(heapMemFree(area.data(), size, area.data() + victim.address), 1);
        ASSERT_TRUE(model.release(victim.address));
        // The released block may have merged with the one in front, so the address is now either a
        // free block or no block start. Both must be refused.
        if (random() % 10 == 0) {
          ASSERT_EQ(heapMemFree(area.data(), size, area.data() + victim.address), 0);
        }
        live.erase(live.begin() + static_cast<long>(pick));
      }
      ASSERT_NO_FATAL_FAILURE(expectSound(area.data(), size, model)) << "step " << step;
      // A header written into a live payload would show here even if the chain itself still looked
      // right.
      for (const Live &l : live) {
        const uint8_t *p = area.data() + l.address;
        ASSERT_TRUE(std::all_of(p, p + l.requested, [&](uint8_t b) { return b == l.fill; }))
            << "payload overwritten, step " << step;
      }
    }
    // Without a refusal the null result would never have been compared with the model.
    EXPECT_GT(refusals, 0) << "the sequence never exhausted the heap";
    // Draining every block leaves the empty heap.
    for (const Live &l : live)
      ASSERT_EQ(heapMemFree(area.data(), size, area.data() + l.address), 1);
    EXPECT_EQ(heapMemIsEmpty(area.data(), size), 1);
  }
}

TEST(HeapMem, ExhaustionWithSmallBlocks) {
  alignas(16) uint8_t area[992];
  heapMemInit(area, 992);
  std::vector<void *> blocks;
  while (void *p = heapMemAlloc(area, 992, 12)) blocks.push_back(p);
  EXPECT_EQ(blocks.size(), 62u);  // 992 / 16
  EXPECT_EQ(heapMemGetFreeMem(area, 992), 0);
  // Every other block freed: plenty of free bytes, none 13 bytes long.
  for (size_t i = 0; i < blocks.size(); i += 2) ASSERT_EQ(heapMemFree(area, 992, blocks[i]), 1);
  // The even indexes 0 to 60 are freed, 31 blocks. Each has a used block behind it, the last one
  // index 61, so nothing merges.
  EXPECT_EQ(heapMemGetFreeMem(area, 992), 31 * 12);
  EXPECT_EQ(heapMemGetLargestFreeBlock(area, 992), 12);
  EXPECT_EQ(heapMemAlloc(area, 992, 13), nullptr);
  // Freeing one more between two free blocks makes room for 44 bytes.
  ASSERT_EQ(heapMemFree(area, 992, blocks[1]), 1);
  // Blocks 0, 1 and 2 join: three payloads of 12 and the two inner headers.
  EXPECT_EQ(heapMemGetLargestFreeBlock(area, 992), 44);
  EXPECT_EQ(heapMemAlloc(area, 992, 44), blocks[0]);
}

}  // namespace
