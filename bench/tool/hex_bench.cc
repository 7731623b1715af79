// Hexadecimal text of a byte buffer beside the loop a caller would otherwise
// write, snprintf("%02X") per byte. APDUs and ATRs are short, certificates
// and key blobs longer: 32 and 2048 bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <random>
#include <vector>

#include "TOOL/Tool.h"

namespace {

std::vector<uint8_t> makeBytes(size_t count) {
  std::mt19937 random(5);
  std::vector<uint8_t> bytes(count);
  for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

void BM_hexTool(benchmark::State &state) {
  const auto bytes = makeBytes(static_cast<size_t>(state.range(0)));
  std::vector<char> text(bytes.size() * 3 + 1);
  for (auto _ : state) {
    int32_t length = static_cast<int32_t>(text.size());
    benchmark::DoNotOptimize(conv_buf_to_HexString(bytes.data(), static_cast<int32_t>(bytes.size()),
                                                   0, text.data(), &length));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_hexSnprintf(benchmark::State &state) {
  const auto bytes = makeBytes(static_cast<size_t>(state.range(0)));
  std::vector<char> text(bytes.size() * 3 + 1);
  for (auto _ : state) {
    char *p = text.data();
    for (uint8_t b : bytes) p += snprintf(p, 3, "%02X", b);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_hexTool)->Arg(32)->Arg(2048);
BENCHMARK(BM_hexSnprintf)->Arg(32)->Arg(2048);

}  // namespace
