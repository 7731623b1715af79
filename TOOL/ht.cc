// TOOL/ht.cc: the string hash table, text keys to pointer-sized values.
//
// Open addressing with triangular probing over prime slot counts; growth past
// three quarters load, shrink below one quarter. The table owns its key copies
// (counted blocks) and never owns, frees or dereferences the values.
#include <string.h>

#include "TOOL/Tool.h"
#include "TOOL/tool_assert.h"

extern "C" {

const int32_t htPrimes[23] = {0,       53,       97,       193,      389,      769,
                              1543,    3079,     6151,     12289,    24593,    49157,
                              98317,   196613,   393241,   786433,   1572869,  3145739,
                              6291469, 12582917, 25165843, 50331653, 100663319};

void htInitHashed(HashTable *ht, HtHashFunction hash) {
  ht->items = nullptr;
  ht->power = 0;
  ht->count = 0;
  ht->hash = hash;
}

void htInit(HashTable *ht) {
  htInitHashed(ht, nullptr);
}

void htFree(HashTable *ht) {
  if (ht->power != 0) {
    for (int32_t i = 0; i < htPrimes[ht->power]; i++) std_free_ex(ht->items[i].key, 0);
  }
  std_free_ex(ht->items, 0);
  htInitHashed(ht, ht->hash);
}

uint32_t htHashString(const char *key) {
  TOOL_ASSERT(key, "key");
  uint32_t h = 0;
  for (uint32_t i = 0; key[i] != '\0'; i++) {
    int32_t c = static_cast<signed char>(key[i]);
    h += static_cast<uint32_t>(c * 613) ^ i;
  }
  return h;
}

// The table's own hash of a key; the specified hash unless made with another.
static uint32_t htHashKey(const HashTable *ht, const char *key) {
  if (ht->hash == nullptr) return htHashString(key);
  TOOL_ASSERT(key, "key");
  return ht->hash(key);
}

HashItem *htFindItem(HashTable *ht, uint32_t hash, const char *key, int32_t insert) {
  if (ht->power == 0) return nullptr;
  const uint32_t n = static_cast<uint32_t>(htPrimes[ht->power]);
  uint32_t position = hash % n;
  HashItem *firstDeleted = nullptr;
  for (uint32_t k = 0; k < n; k++) {
    HashItem *item = &ht->items[position];
    if (item->state == HT_USED) {
      // The stored hash is compared first: text only on a full hash match.
      if (item->hash == hash && strcmp(item->key, key) == 0) return item;
    } else if (item->state == HT_DELETED) {
      if (firstDeleted == nullptr) firstDeleted = item;
    } else {
      return (insert != 0 && firstDeleted != nullptr) ? firstDeleted : item;
    }
    position = (position + k + 1) % n;
  }
  return nullptr;
}

uintptr_t htFind(HashTable *ht, const char *key) {
  HashItem *item = htFindItem(ht, htHashKey(ht, key), key, 0);
  return (item != nullptr && item->state == HT_USED) ? item->value : 0;
}

uint32_t htInsert(HashTable *ht, const char *key, uintptr_t value) {
  const uint32_t hash = htHashKey(ht, key);
  HashItem *item = htFindItem(ht, hash, key, 1);
  if (item == nullptr) {
    uint32_t grown = htRehash(ht, 1);
    if (grown != 0) return grown;
    item = htFindItem(ht, hash, key, 1);
    if (item == nullptr) return TOOL_E_NO_MEMORY;
  }
  if (item->state == HT_USED) return TOOL_E_EXISTS;

  const size_t length = strlen(key) + 1;
  if (length > static_cast<size_t>(INT32_MAX)) return TOOL_E_NO_MEMORY;
  char *copy = static_cast<char *>(std_malloc(static_cast<int32_t>(length)));
  if (copy == nullptr) return TOOL_E_NO_MEMORY;
  memcpy(copy, key, length);

  item->key = copy;
  item->value = value;
  item->state = HT_USED;
  item->hash = hash;
  const int32_t countBefore = ht->count++;
  if (countBefore < (3 * htPrimes[ht->power]) / 4) return 0;
  // The key is stored whatever the growth reports.
  return htRehash(ht, 1);
}

uint32_t htRehash(HashTable *ht, int32_t step) {
  TOOL_ASSERT(ht->power + 1 < static_cast<int>(sizeof(htPrimes) / sizeof((htPrimes)[0])),
              "ht->power+1<(int)(sizeof(htPrimes)/sizeof((htPrimes)[0]))");
  const int32_t newPower = ht->power + step;
  if (newPower < 1) return TOOL_E_NO_MEMORY;
  const int64_t slots = htPrimes[newPower];
  const int64_t bytes = slots * static_cast<int64_t>(sizeof(HashItem));
  if (bytes <= 0 || bytes > INT32_MAX) return TOOL_E_NO_MEMORY;
  HashItem *fresh = static_cast<HashItem *>(std_calloc(1, static_cast<size_t>(bytes)));
  if (fresh == nullptr) return TOOL_E_NO_MEMORY;

  // Keys move into the new array before it is installed, so a key that found
  // no slot (possible only after growths that failed for lack of memory) can
  // leave the table as it was instead of being lost.
  HashTable moved = {fresh, newPower, ht->count, ht->hash};
  const int32_t oldSlots = htPrimes[ht->power];
  for (int32_t i = 0; i < oldSlots; i++) {
    HashItem *oldItem = &ht->items[i];
    if (oldItem->state != HT_USED) {
      TOOL_ASSERT(oldItem->key == nullptr, "oldItem->key==((void*)0)");
      continue;
    }
    const uint32_t hash = htHashKey(ht, oldItem->key);
    HashItem *item = htFindItem(&moved, hash, oldItem->key, 0);
    if (item == nullptr) {
      std_free_ex(fresh, 0);
      return TOOL_E_NO_MEMORY;
    }
    TOOL_ASSERT(item->state == 0, "item->state==0");
    item->key = oldItem->key;
    item->value = oldItem->value;
    item->hash = hash;
    item->state = HT_USED;
  }
  std_free_ex(ht->items, 0);
  ht->items = fresh;
  ht->power = newPower;
  return 0;
}

void htRemove(HashTable *ht, const char *key) {
  HashItem *item = htFindItem(ht, htHashKey(ht, key), key, 0);
  if (item == nullptr || item->state != HT_USED) return;
  std_free_ex(item->key, 0);
  item->value = 0;
  item->key = nullptr;
  item->state = HT_DELETED;
  const int32_t countBefore = ht->count--;
  // A failed shrink leaves the table as it was; the removal stands.
  if (ht->power >= 2 && countBefore <= htPrimes[ht->power] / 4) htRehash(ht, -1);
}

HashItem *htEnum(HashTable *ht, HashItem *previous) {
  if (ht->power == 0) return nullptr;
  const int32_t slots = htPrimes[ht->power];
  for (int32_t i = previous == nullptr ? 0 : static_cast<int32_t>(previous - ht->items) + 1;
       i < slots; i++) {
    if (ht->items[i].state == HT_USED) return &ht->items[i];
  }
  return nullptr;
}

}  // extern "C"
