// Handle dictionary: the id counter and its wrap, the reserved id band, ids
// never handed out twice for a type name while stored, the key rules, and
// eight threads inserting, finding and removing at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TOOL/Tool.h"

namespace {

class Dictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    dictionaryInit();
    setCounter(0);
  }
  void TearDown() override { EXPECT_EQ(dictionaryFree(), 0); }

  // The id counter is private to the tool library: ids drawn without a type
  // name carry it in their low half, so drawing until it reads `value` sets it.
  static void setCounter(uint16_t value) {
    while ((dictionaryGetNextId(nullptr) & 0xFFFF) != value) {
    }
  }

  // The first rand() value after srand(seed), as the dictionary will draw it.
  static uint32_t firstDraw(unsigned seed) {
    srand(seed);
    return static_cast<uint32_t>(rand());
  }
  // A seed whose first two draws have the given low 16 bits and a second one
  // that cannot fall into the reserved band.
  static unsigned seedWithFirstHigh(uint32_t high) {
    for (unsigned seed = 1;; seed++) {
      srand(seed);
      uint32_t first = static_cast<uint32_t>(rand()) & 0xFFFF;
      uint32_t second = static_cast<uint32_t>(rand()) & 0xFFFF;
      if (first == high && second != 0 && second != 0xFFFF) return seed;
    }
  }
};

TEST_F(Dictionary, FirstIdHasLowHalfOneAndTheCounterWraps) {
  uint32_t draw = firstDraw(7);
  srand(7);
  uint32_t id = dictionaryGetNextId(nullptr);
  EXPECT_EQ(id, (draw << 16) | 0x0001);

  setCounter(0xFFFE);
  EXPECT_EQ(dictionaryGetNextId(nullptr) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(dictionaryGetNextId(nullptr) & 0xFFFF, 0x0000u);
  EXPECT_EQ(dictionaryGetNextId(nullptr) & 0xFFFF, 0x0001u);
}

TEST_F(Dictionary, ReservedBandIsSkippedAndTheCounterAdvancesForIt) {
  struct Row {
    uint32_t high;           // low 16 bits of the first draw
    uint16_t counterBefore;  // the candidate's low half is this + 1
    bool rejected;
  };
  const Row rows[] = {
      {0x0000, 0x0000, true},   // 1
      {0x0000, 0x00FD, true},   // 254
      {0x0000, 0x00FE, false},  // 255
      {0xFFFF, 0xFF01, true},   // -254
      {0xFFFF, 0xFF00, false},  // -255
      {0xFFFF, 0xFFFE, true},   // -1
  };
  const unsigned seedLow = seedWithFirstHigh(0x0000), seedHigh = seedWithFirstHigh(0xFFFF);
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.high << " " << row.counterBefore);
    unsigned seed = row.high == 0 ? seedLow : seedHigh;
    srand(seed);
    rand();
    uint32_t secondDraw = static_cast<uint32_t>(rand());
    setCounter(row.counterBefore);
    srand(seed);
    uint32_t id = dictionaryGetNextId("T");
    uint16_t first = static_cast<uint16_t>(row.counterBefore + 1);
    if (row.rejected) {
      EXPECT_EQ(id, (secondDraw << 16) | static_cast<uint16_t>(first + 1));
    } else {
      EXPECT_EQ(id, (row.high << 16) | first);
    }
  }
}

TEST_F(Dictionary, StoredIdIsNotDrawnAgainForItsTypeOnly) {
  srand(11);
  uint32_t id = dictionaryGetNextId("Session");
  dictionaryInsert("Session", id, 0x1234);

  setCounter(0);
  srand(11);
  EXPECT_NE(dictionaryGetNextId("Session"), id);
  setCounter(0);
  srand(11);
  EXPECT_EQ(dictionaryGetNextId("Object"), id);
  setCounter(0);
  srand(11);
  EXPECT_EQ(dictionaryGetNextId(nullptr), id) << "no type name: the table is not consulted";

  // A value of 0 reads back as absent and does not block its id.
  dictionaryInsert("Zero", id, 0);
  EXPECT_EQ(dictionaryFind("Zero", id), 0u);
  setCounter(0);
  srand(11);
  EXPECT_EQ(dictionaryGetNextId("Zero"), id);
}

TEST_F(Dictionary, InsertFindRemove) {
  uint32_t id = dictionaryInsertNew("Card", 0xABCD);
  EXPECT_EQ(dictionaryFind("Card", id), 0xABCDu);
  EXPECT_EQ(dictionaryFind("card", id), 0u) << "type names are case-sensitive";
  EXPECT_EQ(dictionaryFind("Card", id ^ 1), 0u);

  dictionaryInsert("Card", id, 0x9999);
  EXPECT_EQ(dictionaryFind("Card", id), 0xABCDu) << "the first value stays";

  dictionaryRemove("Card", id ^ 1);
  EXPECT_EQ(dictionaryFind("Card", id), 0xABCDu);
  dictionaryRemove("Card", id);
  EXPECT_EQ(dictionaryFind("Card", id), 0u);
  dictionaryRemove("Card", id);

  // A missing type name is the empty one.
  dictionaryInsert(nullptr, 5000, 77);
  EXPECT_EQ(dictionaryFind("", 5000), 77u);
  dictionaryRemove(nullptr, 5000);
  EXPECT_EQ(dictionaryFind("", 5000), 0u);
}

TEST_F(Dictionary, KeysAreCutAt1023Characters) {
  // "%s_%08x" of a 1100-character name: names differing only past the cut
  // are one key.
  std::string longA(1100, 'a'), longB = longA;
  longB[1050] = 'b';
  dictionaryInsert(longA.c_str(), 1000, 1);
  EXPECT_EQ(dictionaryFind(longB.c_str(), 1000), 1u);

  // A 1015-character name loses the id's last hex digit.
  std::string name(1015, 'n');
  dictionaryInsert(name.c_str(), 0x12340, 2);
  EXPECT_EQ(dictionaryFind(name.c_str(), 0x1234F), 2u);
  EXPECT_EQ(dictionaryFind(name.c_str(), 0x12350), 0u);
}

TEST_F(Dictionary, EightThreadsInsertFindAndRemoveAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  const char *types[] = {"Session", "Object"};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<uint32_t, uintptr_t>> live;
      const char *type = types[t % 2];
      for (int i = 0; i < kRounds; i++) {
        // Every value is unique, so an id handed out twice while stored would
        // read back another thread's value.
        uintptr_t value = (static_cast<uintptr_t>(t + 1) << 32) | static_cast<uintptr_t>(i + 1);
        uint32_t id = dictionaryInsertNew(type, value);
        int32_t asSigned = static_cast<int32_t>(id);
        if (asSigned >= -254 && asSigned <= 254) failures[t] += "reserved id; ";
        if (dictionaryFind(type, id) != value) failures[t] += "value lost; ";
        live.emplace_back(id, value);
        if (i % 3 == 2) {
          auto old = live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2);
          dictionaryRemove(type, old->first);
          // Another thread may draw the freed id at once, never find this value.
          if (dictionaryFind(type, old->first) == old->second) failures[t] += "not removed; ";
          live.erase(old);
        }
        if (failures[t].size() > 200) return;
      }
      for (const auto &entry : live) dictionaryRemove(type, entry.first);
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
