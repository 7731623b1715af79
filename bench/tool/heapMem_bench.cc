// The in-buffer heap beside malloc and free on the same sequence of requests:
// a steady state of a given number of live blocks of 1 to 256 bytes, one
// block freed and one allocated per iteration. First fit walks the chain, so
// the cost grows with the number of blocks in front of a fit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "TOOL/Tool.h"

namespace {

constexpr int32_t kArea = 1 << 20;

struct Sequence {
  std::vector<int32_t> sizes;
  std::vector<size_t> victims;
  explicit Sequence(size_t live) {
    std::mt19937 random(11);
    for (int i = 0; i < 4096; i++) {
      sizes.push_back(static_cast<int32_t>(random() % 256) + 1);
      victims.push_back(random() % live);
    }
  }
};

void BM_heapMem(benchmark::State &state) {
  const size_t live = static_cast<size_t>(state.range(0));
  Sequence seq(live);
  std::vector<uint8_t> area(kArea);
  heapMemInit(area.data(), kArea);
  std::vector<void *> blocks;
  for (size_t i = 0; i < live; i++)
    blocks.push_back(heapMemAlloc(area.data(), kArea, seq.sizes[i % 4096]));
  size_t step = 0;
  for (auto _ : state) {
    size_t v = seq.victims[step % 4096];
    heapMemFree(area.data(), kArea, blocks[v]);
    blocks[v] = heapMemAlloc(area.data(), kArea, seq.sizes[step % 4096]);
    benchmark::DoNotOptimize(blocks[v]);
    step++;
  }
  if (heapMemCheck(area.data(), kArea) != 1) state.SkipWithError("heap chain broken");
}

void BM_malloc(benchmark::State &state) {
  const size_t live = static_cast<size_t>(state.range(0));
  Sequence seq(live);
  std::vector<void *> blocks;
  for (size_t i = 0; i < live; i++)
    blocks.push_back(malloc(static_cast<size_t>(seq.sizes[i % 4096])));
  size_t step = 0;
  for (auto _ : state) {
    size_t v = seq.victims[step % 4096];
    free(blocks[v]);
    blocks[v] = malloc(static_cast<size_t>(seq.sizes[step % 4096]));
    benchmark::DoNotOptimize(blocks[v]);
    step++;
  }
  for (void *b : blocks) free(b);
}

BENCHMARK(BM_heapMem)->Arg(16)->Arg(256)->Arg(2048);
BENCHMARK(BM_malloc)->Arg(16)->Arg(256)->Arg(2048);

}  // namespace
