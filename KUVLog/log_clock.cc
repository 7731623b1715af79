// KUVLog/log_clock.cc: full readings of the wall clock, the window of cycles
// each one proves, and the cycle counter's rate that the windows count with.
#include "KUVLog/log_clock.h"

#include <time.h>

#include <atomic>

#include "TOOL/Tool.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
// The kernel lets the wall clock run faster than the raw clock by its tick
// adjustment (a tenth at most) and its frequency and slew corrections (a
// thousandth); windows count as if it ran an eighth faster.
constexpr uint64_t kRateKeptNinths = 8;
// The coarse clock trails the wall clock by one tick, a few milliseconds. A
// full reading further ahead of it, or behind it, is not the kernel's clock
// as it runs (a step came between the two, or a stand-in clock answered).
constexpr int64_t kCoarseLagNs = 50 * kNsPerMs;
// The rate is measured over this much of the raw clock at least, and with an
// uncertainty of at most a thousandth (a span of some ten microseconds would
// do that): the readings of the thread's first millisecond or so are full.
constexpr int64_t kRateSpanNs = kNsPerMs;
constexpr uint64_t kRateUncertaintyShare = 1000;
// Rates of real counters: 100 MHz to 100 GHz, in cycles per millisecond.
constexpr uint64_t kRateMin = 100000, kRateMax = 100000000;
// A pair whose two counter reads lie further apart was interrupted.
constexpr uint64_t kPairSpreadMax = 1 << 16;
constexpr uint64_t kPairSlack = 64;

// Whether the process may use the counter at all: 0 not yet asked, 1 yes, 2 no.
std::atomic<int> processCounter{0};
// The rate windows count with (logClockRate): 0 until it is measured.
std::atomic<uint64_t> rateLow{0};
// The wall clock from which a pair is worth taking (the first at once, the
// next when the span may have passed), so that the full readings before the
// rate is known cost little more than the reading itself.
std::atomic<int64_t> measureFromNs{0};
// Held by the one thread that adds a pair to the measurement.
std::atomic<bool> measuring{false};
// The measurement's first pair, under `measuring`.
int64_t firstRawNs = -1;
uint64_t firstCycles = 0, firstSpread = 0;

bool processMayUseCounter() {
  int state = processCounter.load(std::memory_order_relaxed);
  if (state == 0) {
    state = logPlatformCyclesUsable() != 0 ? 1 : 2;
    processCounter.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

// Takes a pair of the raw clock and the cycle counter towards the rate,
// unless another thread is taking one.
void measureRate(int64_t wallNs) {
  if (measuring.exchange(true, std::memory_order_acquire)) return;
  const uint64_t before = logPlatformCycles();
  const int64_t rawNs = logPlatformRawNs();
  const uint64_t after = logPlatformCycles();
  if (rawNs < 0) {
    rateLow.store(UINT64_MAX, std::memory_order_relaxed);
  } else if (after >= before && after - before <= kPairSpreadMax) {
    // The raw clock counted at a cycle between the two reads, give or take
    // the few cycles by which the unordered reads may have moved.
    const uint64_t spread = (after - before) / 2 + kPairSlack;
    const uint64_t cycles = before + (after - before) / 2;
    if (firstRawNs < 0) {
      firstRawNs = rawNs;
      firstCycles = cycles;
      firstSpread = spread;
      measureFromNs.store(wallNs + kRateSpanNs, std::memory_order_relaxed);
    } else {
      const uint64_t rate = logClockRate(firstRawNs, firstCycles, rawNs, cycles, firstSpread + spread);
      if (rate != 0) rateLow.store(rate, std::memory_order_relaxed);
    }
  }
  measuring.store(false, std::memory_order_release);
}

}  // namespace

uint64_t logClockWindow(int64_t wallNs, int64_t coarseNs, uint64_t cyclesPerMsLow) {
  if (cyclesPerMsLow == 0 || cyclesPerMsLow == UINT64_MAX || coarseNs < 0 || wallNs < coarseNs ||
      wallNs - coarseNs > kCoarseLagNs)
    return 0;
  const uint64_t nsLeft = static_cast<uint64_t>(kNsPerMs - wallNs % kNsPerMs);
  return nsLeft * cyclesPerMsLow / kNsPerMs;
}

uint64_t logClockRate(int64_t rawNs0, uint64_t cycles0, int64_t rawNs1, uint64_t cycles1,
                      uint64_t spread) {
  if (rawNs1 - rawNs0 < kRateSpanNs) return 0;
  if (cycles1 <= cycles0) return UINT64_MAX;
  const uint64_t cycles = cycles1 - cycles0;
  if (cycles / kRateUncertaintyShare < spread) return 0;
  const unsigned __int128 perMs = static_cast<unsigned __int128>(cycles - spread) * kNsPerMs /
                                  static_cast<uint64_t>(rawNs1 - rawNs0);
  if (perMs < kRateMin || perMs > kRateMax) return UINT64_MAX;
  return static_cast<uint64_t>(perMs) * kRateKeptNinths / 9;
}

int64_t logClockRead(LogClock *clock) {
  if (clock->counter == 0)
    clock->counter = processMayUseCounter() && logPlatformCyclesAllowed() != 0 ? 1 : 2;
  if (clock->counter != 1) {
    clock->cyclesLeft = 0;
    return std_timer_ms();
  }
  // The coarse clock and the counter before the wall clock: a step after
  // them moves the coarse clock away from what is kept, and the wall clock
  // stood no later than the reading when the counter was read.
  const int64_t coarseNs = logPlatformCoarseWallNs();
  const uint64_t cycles = logPlatformCycles();
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t wallNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  uint64_t rate = rateLow.load(std::memory_order_relaxed);
  if (rate == 0) {
    // A step back of the wall clock must not keep the next pair waiting.
    const int64_t from = measureFromNs.load(std::memory_order_relaxed);
    if (wallNs >= from || wallNs < from - 2 * kRateSpanNs) measureRate(wallNs);
    rate = rateLow.load(std::memory_order_relaxed);
  }
  clock->cycles = cycles;
  clock->coarseNs = coarseNs;
  clock->cyclesLeft = logClockWindow(wallNs, coarseNs, rate);
  // As std_timer_ms gives it.
  clock->ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / kNsPerMs;
  return clock->ms;
}
