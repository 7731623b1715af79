// The string table sits on the hot path of every traced call: each call start
// looks up two names. htFind and htInsert beside std::unordered_map on the
// same keys, names of 10 to 40 characters like those of a traced middleware.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "TOOL/Tool.h"

namespace {

std::vector<std::string> makeNames(size_t count) {
  static const char *const parts[] = {
      "C_",   "Sign", "Init",    "Token", "Session", "Get",  "Attribute", "Value",
      "Slot", "Info", "Decrypt", "Final", "Object",  "Find", "_internal", "Pkcs11"};
  std::mt19937 random(7);
  std::vector<std::string> names;
  while (names.size() < count) {
    std::string name;
    const size_t target = 10 + random() % 31;
    while (name.size() < target) name += parts[random() % 16];
    name.resize(target);
    name += std::to_string(names.size());
    names.push_back(name);
  }
  return names;
}

void BM_htFind(benchmark::State &state) {
  const auto names = makeNames(static_cast<size_t>(state.range(0)));
  HashTable ht{};
  for (size_t i = 0; i < names.size(); i++) htInsert(&ht, names[i].c_str(), i + 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(htFind(&ht, names[i].c_str()));
    if (++i == names.size()) i = 0;
  }
  htFree(&ht);
}

void BM_unorderedMapFind(benchmark::State &state) {
  const auto names = makeNames(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string, uintptr_t> map;
  for (size_t i = 0; i < names.size(); i++) map.emplace(names[i], i + 1);
  size_t i = 0;
  for (auto _ : state) {
    // A C string arrives at the trace interface, as it does for htFind.
    benchmark::DoNotOptimize(map.find(names[i].c_str()));
    if (++i == names.size()) i = 0;
  }
}

void BM_htInsert(benchmark::State &state) {
  const auto names = makeNames(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    HashTable ht{};
    for (size_t i = 0; i < names.size(); i++) htInsert(&ht, names[i].c_str(), i + 1);
    htFree(&ht);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_unorderedMapInsert(benchmark::State &state) {
  const auto names = makeNames(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, uintptr_t> map;
    for (size_t i = 0; i < names.size(); i++) map.emplace(names[i].c_str(), i + 1);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_htFind)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_unorderedMapFind)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_htInsert)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_unorderedMapInsert)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
