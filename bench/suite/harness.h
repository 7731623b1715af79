// bench/suite/harness.h: runs two sides of a comparison in one process.
//
// The sides alternate in batches (round r runs ours then beside, round r+1 the
// other way round), on as many threads as each side asks for, and every call
// is timed. Statistics and the table rows live in harness.cc; what is compared
// lives in the section files.
#ifndef KUVBENCH_HARNESS_H
#define KUVBENCH_HARNESS_H

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <string>
#include <vector>

struct HarnessOptions {
  int rounds = 20;            // measured rounds, after one warm-up round
  int callsPerBatch = 10000;  // calls of one side per thread per round
  int callsPerSample = 1;     // calls timed together: raise for calls of a few ns
};

// What one side measured, pooled over its threads and rounds.
struct SideResult {
  int threads = 0;
  std::vector<double> samples;  // ns per call, one per sample
  // Per round: the batch's wall time (first start to last end over the
  // side's threads) per call of one thread, that is the cost of a call while
  // all of the side's threads call. A lock that lets one thread through at a
  // time shows here as threads × its hold time, however unfair it is.
  std::vector<double> roundNs;
  std::vector<double> roundWallNs;  // per round: first start to last end of the batch
  long callsPerRound = 0;           // over all threads
};

struct Comparison {
  SideResult ours;
  SideResult beside;
};

// Nanoseconds of CLOCK_MONOTONIC (through the vDSO, about 20 ns a reading).
inline int64_t harnessNowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs job(t) on worker threads 0..threads-1 and waits for all of them. The
// workers live as long as the process, so worker t is the same thread (with
// the same trace context and file) in every comparison.
void harnessRun(int threads, const std::function<void(int)> &job);

// The p-th quantile (0..1) of `values` by nearest rank; 0 for none.
double harnessQuantile(std::vector<double> values, double p);
double harnessMedian(const std::vector<double> &values);
// Median over rounds of ours / beside, from the per-round cost per call.
double harnessRoundRatio(const Comparison &c);
// Ours / beside at the p-th quantile of the pooled samples.
double harnessQuantileRatio(const Comparison &c, double p);

// A side is any object with
//   void begin(int thread, int round);  before a batch, not timed
//   void call(int thread, int i);       one call, timed
//   void end(int thread, int round);    after a batch, not timed
// where round -1 is the warm-up. Threads 0..threads-1 of the side run it.
template <class Ours, class Beside>
Comparison harnessCompare(const HarnessOptions &options, int oursThreads, Ours &ours,
                          int besideThreads, Beside &beside) {
  const int threads = std::max(oursThreads, besideThreads);
  const int rounds = options.rounds;
  const int n = options.callsPerBatch;
  const int k = std::max(1, options.callsPerSample);
  Comparison result;
  result.ours.threads = oursThreads;
  result.beside.threads = besideThreads;
  result.ours.callsPerRound = long(n) * oursThreads;
  result.beside.callsPerRound = long(n) * besideThreads;

  // Per thread, per round: the timed region's start and end, and its samples.
  struct Batch {
    int64_t start = 0, end = 0;
  };
  std::vector<std::vector<Batch>> oursBatches(threads, std::vector<Batch>(rounds));
  std::vector<std::vector<Batch>> besideBatches(threads, std::vector<Batch>(rounds));
  // Each thread's samples in a cache line of its own: a thread appending to
  // its samples must not slow its neighbour down.
  struct alignas(64) Lane {
    std::vector<double> ours, beside;
  };
  std::vector<Lane> lanes(threads);

  std::barrier sync(threads);
  auto runBatch = [&](auto &side, int t, int round, Batch *batch, std::vector<double> *samples) {
    side.begin(t, round);
    const int64_t start = harnessNowNs();
    int64_t end = start;
    for (int i = 0; i < n; i += k) {
      const int m = std::min(k, n - i);
      const int64_t before = harnessNowNs();
      for (int j = 0; j < m; j++) side.call(t, i + j);
      end = harnessNowNs();
      if (round >= 0) samples->push_back(double(end - before) / m);
    }
    if (batch != nullptr) *batch = Batch{start, end};
    side.end(t, round);
  };
  auto worker = [&](int t) {
    lanes[t].ours.reserve(size_t(rounds) * (n / k + 1));
    lanes[t].beside.reserve(size_t(rounds) * (n / k + 1));
    for (int round = -1; round < rounds; round++) {
      const bool oursFirst = round < 0 || round % 2 == 0;
      for (int half = 0; half < 2; half++) {
        sync.arrive_and_wait();
        const bool runOurs = (half == 0) == oursFirst;
        if (runOurs && t < oursThreads)
          runBatch(ours, t, round, round >= 0 ? &oursBatches[t][round] : nullptr, &lanes[t].ours);
        if (!runOurs && t < besideThreads)
          runBatch(beside, t, round, round >= 0 ? &besideBatches[t][round] : nullptr,
                   &lanes[t].beside);
      }
    }
    sync.arrive_and_wait();
  };
  harnessRun(threads, worker);

  auto collect = [&](SideResult &side, std::vector<std::vector<Batch>> &batches, bool isOurs) {
    for (int t = 0; t < side.threads; t++) {
      const std::vector<double> &samples = isOurs ? lanes[t].ours : lanes[t].beside;
      side.samples.insert(side.samples.end(), samples.begin(), samples.end());
    }
    for (int round = 0; round < rounds; round++) {
      int64_t first = INT64_MAX, last = 0;
      for (int t = 0; t < side.threads; t++) {
        const Batch &b = batches[t][round];
        first = std::min(first, b.start);
        last = std::max(last, b.end);
      }
      side.roundNs.push_back(double(last - first) / n);
      side.roundWallNs.push_back(double(last - first));
    }
  };
  collect(result.ours, oursBatches, true);
  collect(result.beside, besideBatches, false);
  return result;
}

// One line of the results table.
struct HarnessRow {
  std::string section;     // "floor", "peers", ...
  std::string comparison;  // what is compared, with thread counts
  std::string ours;        // our side
  std::string beside;      // the other side
  std::string goal;        // the goal, empty when the row only informs
  int met = -1;            // 1 met, 0 missed, -1 no goal
  std::string notes;       // bytes per call, throughput, ...
};

// Fills the ratio and percentile columns from a comparison and prints the row.
void harnessPrint(const HarnessRow &row, const Comparison &c);
// Prints a row whose figures are given as text (one-time costs, folded rows).
void harnessPrintText(const HarnessRow &row, const std::string &ratio,
                      const std::string &oursFigures, const std::string &besideFigures);
// The table's head, in the column order of the rows.
void harnessPrintHead();
// "1.23 µs", "456 ns", "7.89 ms" ...
std::string harnessTime(double ns);
std::string harnessFixed(double value, int decimals);
// "p50 / p99 / p99.9" of a side's samples.
std::string harnessPercentiles(const SideResult &side);

#endif  // KUVBENCH_HARNESS_H
