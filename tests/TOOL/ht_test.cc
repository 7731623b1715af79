// String hash table: hashing, the growth and shrink rules, deleted-slot reuse,
// enumeration, and a long random sequence checked against std::unordered_map.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "TOOL/Tool.h"

namespace {

struct Table {
  HashTable ht{};
  ~Table() { htFree(&ht); }
  void insertKeys(int from, int to) {
    for (int i = from; i < to; i++) ASSERT_EQ(htInsert(&ht, key(i).c_str(), i + 1), 0u) << i;
  }
  static std::string key(int i) { return "key" + std::to_string(i); }
  int32_t slots() const { return htPrimes[ht.power]; }
};

TEST(HashTable, HashValues) {
  EXPECT_EQ(htHashString(""), 0u);
  EXPECT_EQ(htHashString("abc"), 180221u);
  EXPECT_EQ(static_cast<int32_t>(htHashString("\xE9")), -14099);
}

TEST(HashTable, EmptyTableAllocatesNothing) {
  Table t;
  EXPECT_EQ(htFind(&t.ht, "x"), 0u);
  htRemove(&t.ht, "x");
  EXPECT_EQ(htEnum(&t.ht, nullptr), nullptr);
  EXPECT_EQ(t.ht.items, nullptr);
  EXPECT_EQ(t.ht.power, 0);
}

TEST(HashTable, FirstInsertBuilds53SlotsAndThe40thGrowsTo97) {
  Table t;
  t.insertKeys(0, 1);
  EXPECT_EQ(t.slots(), 53);
  t.insertKeys(1, 39);
  EXPECT_EQ(t.slots(), 53);
  t.insertKeys(39, 40);
  EXPECT_EQ(t.slots(), 97);
  EXPECT_EQ(t.ht.count, 40);
  for (int i = 0; i < 40; i++) EXPECT_EQ(htFind(&t.ht, Table::key(i).c_str()), uintptr_t(i + 1));
}

TEST(HashTable, ExistingKeyKeepsItsFirstValueAndCaseMatters) {
  Table t;
  ASSERT_EQ(htInsert(&t.ht, "Name", 1), 0u);
  EXPECT_EQ(htInsert(&t.ht, "Name", 2), TOOL_E_EXISTS);
  EXPECT_EQ(htFind(&t.ht, "Name"), 1u);
  EXPECT_EQ(htFind(&t.ht, "name"), 0u);
  ASSERT_EQ(htInsert(&t.ht, "name", 3), 0u);
  EXPECT_EQ(t.ht.count, 2);
}

TEST(HashTable, ShrinksWhenRemovingAtAQuarterLoad) {
  Table t;
  t.insertKeys(0, 40);  // 97 slots
  for (int i = 25; i < 40; i++) htRemove(&t.ht, Table::key(i).c_str());
  ASSERT_EQ(t.ht.count, 25);
  ASSERT_EQ(t.slots(), 97);
  htRemove(&t.ht, Table::key(24).c_str());  // 25 before: above 97/4
  EXPECT_EQ(t.ht.count, 24);
  EXPECT_EQ(t.slots(), 97);
  htRemove(&t.ht, Table::key(23).c_str());  // 24 before: at the limit
  EXPECT_EQ(t.ht.count, 23);
  EXPECT_EQ(t.slots(), 53);
  for (int i = 0; i < 23; i++) EXPECT_EQ(htFind(&t.ht, Table::key(i).c_str()), uintptr_t(i + 1));
}

TEST(HashTable, RemovingTheLastKeyKeepsTheArrayUntilFree) {
  Table t;
  t.insertKeys(0, 1);
  htRemove(&t.ht, Table::key(0).c_str());
  EXPECT_EQ(t.ht.count, 0);
  EXPECT_NE(t.ht.items, nullptr);
  EXPECT_EQ(t.slots(), 53);
  htFree(&t.ht);
  EXPECT_EQ(t.ht.items, nullptr);
  t.insertKeys(0, 1);  // usable again at once
  EXPECT_EQ(t.slots(), 53);
}

TEST(HashTable, InsertReusesTheFirstDeletedSlotOnItsPath) {
  Table t;
  // Two keys with the same start position: the second lands one step on.
  std::string a, b;
  const uint32_t target = htHashString("k0") % 53;
  a = "k0";
  for (int i = 1; b.empty(); i++) {
    std::string k = "k" + std::to_string(i);
    if (htHashString(k.c_str()) % 53 == target) b = k;
  }
  ASSERT_EQ(htInsert(&t.ht, a.c_str(), 1), 0u);
  ASSERT_EQ(htInsert(&t.ht, b.c_str(), 2), 0u);
  HashItem *slotOfA = htFindItem(&t.ht, htHashString(a.c_str()), a.c_str(), 0);
  htRemove(&t.ht, a.c_str());
  EXPECT_EQ(slotOfA->state, HT_DELETED);
  EXPECT_EQ(htFind(&t.ht, b.c_str()), 2u);  // found past the deleted slot
  ASSERT_EQ(htInsert(&t.ht, "third", 3), 0u);
  const uint32_t c = htHashString("third") % 53;
  if (c != target) {
    // A key whose path does not pass the deleted slot takes its own.
    EXPECT_EQ(slotOfA->state, HT_DELETED);
  }
  ASSERT_EQ(htInsert(&t.ht, a.c_str(), 4), 0u);
  EXPECT_EQ(slotOfA->state, HT_USED);
  EXPECT_EQ(slotOfA->value, 4u);
}

TEST(HashTable, EnumerationVisitsEveryUsedSlotOnce) {
  Table t;
  t.insertKeys(0, 60);
  for (int i = 0; i < 60; i += 3) htRemove(&t.ht, Table::key(i).c_str());
  std::set<std::string> seen;
  for (HashItem *item = htEnum(&t.ht, nullptr); item; item = htEnum(&t.ht, item)) {
    EXPECT_EQ(item->state, HT_USED);
    EXPECT_TRUE(seen.insert(item->key).second) << item->key;
  }
  EXPECT_EQ(seen.size(), 40u);
}

// FNV-1a, a hash that a caller may give a table of its own.
uint32_t fnv1a(const char *key) {
  uint32_t h = 2166136261u;
  for (; *key != '\0'; key++) h = (h ^ static_cast<uint8_t>(*key)) * 16777619u;
  return h;
}

uint32_t constantHash(const char *) {
  return 7;
}

TEST(HashTable, ATableMadeWithAnotherHashUsesItThroughout) {
  Table t;
  htInitHashed(&t.ht, fnv1a);
  t.insertKeys(0, 100);  // through two growths
  ASSERT_EQ(t.slots(), 193);
  int used = 0;
  for (HashItem *item = htEnum(&t.ht, nullptr); item != nullptr; item = htEnum(&t.ht, item)) {
    EXPECT_EQ(item->hash, fnv1a(item->key)) << item->key;
    used++;
  }
  EXPECT_EQ(used, 100);
  // A probe given the table's own hash ends on the key's slot.
  HashItem *found = htFindItem(&t.ht, fnv1a("key42"), "key42", 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, 43u);
  htRemove(&t.ht, "key42");
  EXPECT_EQ(htFind(&t.ht, "key42"), 0u);
  // Emptied, it keeps its hash; made again with htInit, it has the specified one.
  htFree(&t.ht);
  EXPECT_EQ(t.ht.hash, fnv1a);
  t.insertKeys(0, 1);
  EXPECT_EQ(htEnum(&t.ht, nullptr)->hash, fnv1a("key0"));
  htFree(&t.ht);
  htInit(&t.ht);
  t.insertKeys(0, 1);
  EXPECT_EQ(htEnum(&t.ht, nullptr)->hash, htHashString("key0"));
}

TEST(HashTable, RandomOperationsAgreeWithUnorderedMap) {
  // With the specified hash, another one, and one that sends every key to
  // the same slot (every probe path then runs through the whole cluster).
  for (HtHashFunction hash :
       {HtHashFunction{nullptr}, HtHashFunction{fnv1a}, HtHashFunction{constantHash}}) {
    SCOPED_TRACE(hash == nullptr ? "specified" : hash == fnv1a ? "fnv1a" : "constant");
    const int keys = hash == constantHash ? 300 : 3000;
    Table t;
    htInitHashed(&t.ht, hash);
    std::unordered_map<std::string, uintptr_t> model;
    std::mt19937 random(12345);
    for (int step = 0; step < 150000; step++) {
      const std::string k = "fn_" + std::to_string(random() % keys);
      switch (random() % 3) {
        case 0: {
          const uintptr_t value = random() | 1;
          const bool present = model.count(k) != 0;
          const uint32_t rc = htInsert(&t.ht, k.c_str(), value);
          ASSERT_EQ(rc, present ? TOOL_E_EXISTS : 0u) << step;
          if (!present) model[k] = value;
          break;
        }
        case 1:
          htRemove(&t.ht, k.c_str());
          model.erase(k);
          break;
        default: {
          auto it = model.find(k);
          ASSERT_EQ(htFind(&t.ht, k.c_str()), it == model.end() ? 0 : it->second) << step;
        }
      }
      ASSERT_EQ(t.ht.count, static_cast<int32_t>(model.size())) << step;
    }
    for (const auto &[k, v] : model) EXPECT_EQ(htFind(&t.ht, k.c_str()), v);
  }
}

TEST(HashTableDeathTest, NullKeyStopsTheProcess) {
  HashTable ht{};
  EXPECT_DEATH(htHashString(nullptr), "TOOL/Tool");
  EXPECT_DEATH(htFind(&ht, nullptr), "key");
}

}  // namespace
