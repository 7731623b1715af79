// bench/suite/section_sealed.cc: a protected 1 KiB buffer beside a plain one.
//
// The traced call carries a third parameter of 1024 bytes, enciphered or not;
// and the one-time cost of a thread's first protected buffer (the trace key
// drawn, wrapped with the RSA key and written as a key-info block).
#include <stdio.h>

#include <barrier>
#include <mutex>
#include <thread>

#include "bench/suite/sections.h"
#include "bench/suite/sides.h"

int sectionSealed(const HarnessOptions &options) {
  TraceApi api;
  if (!sectionLoad("sealed", SandboxSettings{}, &api)) return 1;
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
  // Both sides write about 1 KiB per call into the same thread's file: at most
  // 2,000 calls per batch keep all rounds below half the maximum file size,
  // so no cycle mark or rewrite falls into the measurement.
  HarnessOptions o = options;
  o.callsPerBatch = std::min(options.callsPerBatch, 2000);
  TracedSide sealed, plain;
  for (TracedSide *side : {&sealed, &plain}) {
    side->api = &api;
    side->callsPerBatch = o.callsPerBatch;
    side->buffer = data.data();
    side->bufferCount = int32_t(data.size());
  }
  sealed.bufferType = LOG_TYPE_BYTES | LOG_TYPE_SECURE;
  plain.bufferType = LOG_TYPE_BYTES;
  const Comparison c = harnessCompare(o, 1, sealed, 1, plain);
  const double ratio = harnessRoundRatio(c);
  char notes[160];
  snprintf(notes, sizeof notes, "%.1f B per call beside %.1f B", sealed.bytesPerCall(),
           plain.bytesPerCall());
  harnessPrint(HarnessRow{"sealed", "1 KiB buffer, 1 thread", "traced call + protected buffer",
                          "traced call + plain buffer", "≤ 1.10", ratio <= 1.10, notes},
               c);

  // Threads that are alive together have distinct identities, hence files;
  // they take their turns, so no key is drawn beside another.
  const int threads = 16;
  std::vector<double> first(threads), second(threads);
  std::barrier sync(threads);
  std::mutex turn;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      plain.call(t, 0);  // the thread's context and file, without a key
      sync.arrive_and_wait();
      std::lock_guard<std::mutex> hold(turn);
      int64_t start = harnessNowNs();
      sealed.call(t, 0);
      first[t] = double(harnessNowNs() - start);
      start = harnessNowNs();
      sealed.call(t, 1);
      second[t] = double(harnessNowNs() - start);
    });
  for (auto &thread : pool) thread.join();
  std::vector<double> keyCost(threads);
  for (int t = 0; t < threads; t++) keyCost[t] = first[t] - second[t];
  harnessPrintText(HarnessRow{"sealed", "one-time key cost, 16 threads in turn",
                              "first protected call", "second protected call", "", -1,
                              "key cost: median " + harnessTime(harnessMedian(keyCost)) + ", max " +
                                  harnessTime(harnessQuantile(keyCost, 1.0))},
                   harnessFixed(harnessMedian(first) / std::max(1.0, harnessMedian(second)), 1),
                   harnessTime(harnessMedian(first)) + " (median)",
                   harnessTime(harnessMedian(second)));
  if (sealed.failed || plain.failed) sectionFailed("sealed", "the traced call made no trace file");
  sandboxRemove();
  return 0;
}
