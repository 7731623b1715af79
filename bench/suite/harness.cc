// bench/suite/harness.cc: statistics and the Markdown rows of the suite.
//
// Every row has the same columns, so that scripts/bench.sh can gather the rows
// of all sections under one head.
#include "bench/suite/harness.h"

#include <math.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Workers wait for the next job; each job runs once on each worker below its
// thread count.
struct Pool {
  std::mutex lock;
  std::condition_variable wake, done;
  std::vector<std::thread> workers;
  const std::function<void(int)> *job = nullptr;
  int jobThreads = 0;
  long generation = 0;
  int running = 0;

  void work(int t) {
    long seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [&] { return generation != seen; });
      seen = generation;
      if (t >= jobThreads) continue;
      const std::function<void(int)> *current = job;
      hold.unlock();
      (*current)(t);
      hold.lock();
      if (--running == 0) done.notify_all();
    }
  }
};

// Never destroyed: its workers still wait on it when the process exits.
Pool &pool = *new Pool;

}  // namespace

void harnessRun(int threads, const std::function<void(int)> &job) {
  std::unique_lock<std::mutex> hold(pool.lock);
  while (int(pool.workers.size()) < threads) {
    const int t = int(pool.workers.size());
    pool.workers.emplace_back([t] { pool.work(t); });
    pool.workers.back().detach();
  }
  pool.job = &job;
  pool.jobThreads = threads;
  pool.running = threads;
  pool.generation++;
  pool.wake.notify_all();
  pool.done.wait(hold, [] { return pool.running == 0; });
}

double harnessQuantile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  size_t rank = size_t(ceil(p * double(values.size())));
  if (rank < 1) rank = 1;
  if (rank > values.size()) rank = values.size();
  std::nth_element(values.begin(), values.begin() + long(rank - 1), values.end());
  return values[rank - 1];
}

double harnessMedian(const std::vector<double> &values) {
  return harnessQuantile(values, 0.5);
}

double harnessRoundRatio(const Comparison &c) {
  std::vector<double> ratios;
  for (size_t r = 0; r < c.ours.roundNs.size() && r < c.beside.roundNs.size(); r++)
    if (c.beside.roundNs[r] > 0) ratios.push_back(c.ours.roundNs[r] / c.beside.roundNs[r]);
  return harnessMedian(ratios);
}

double harnessQuantileRatio(const Comparison &c, double p) {
  const double beside = harnessQuantile(c.beside.samples, p);
  return beside > 0 ? harnessQuantile(c.ours.samples, p) / beside : 0;
}

std::string harnessFixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string harnessTime(double ns) {
  char text[64];
  const double a = fabs(ns);
  if (a < 10)
    snprintf(text, sizeof text, "%.2f ns", ns);
  else if (a < 1000)
    snprintf(text, sizeof text, "%.0f ns", ns);
  else if (a < 1e6)
    snprintf(text, sizeof text, "%.2f µs", ns / 1e3);
  else if (a < 1e9)
    snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
  else
    snprintf(text, sizeof text, "%.2f s", ns / 1e9);
  return text;
}

std::string harnessPercentiles(const SideResult &side) {
  return harnessTime(harnessQuantile(side.samples, 0.5)) + " / " +
         harnessTime(harnessQuantile(side.samples, 0.99)) + " / " +
         harnessTime(harnessQuantile(side.samples, 0.999));
}

void harnessPrintHead() {
  printf(
      "| section | comparison | ours | beside | ratio | p50 ratio | p99 ratio | ours p50 / p99 / "
      "p99.9 | beside p50 / p99 / p99.9 | goal | met | notes |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

static const char *metText(int met) {
  return met < 0 ? "" : met ? "yes" : "**no**";
}

void harnessPrint(const HarnessRow &row, const Comparison &c) {
  const double p50 = harnessQuantileRatio(c, 0.5);
  const double p99 = harnessQuantileRatio(c, 0.99);
  printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row.section.c_str(),
         row.comparison.c_str(), row.ours.c_str(), row.beside.c_str(),
         harnessFixed(harnessRoundRatio(c), 3).c_str(), harnessFixed(p50, 3).c_str(),
         harnessFixed(p99, 3).c_str(), harnessPercentiles(c.ours).c_str(),
         harnessPercentiles(c.beside).c_str(), row.goal.c_str(), metText(row.met),
         row.notes.c_str());
  fflush(stdout);
}

void harnessPrintText(const HarnessRow &row, const std::string &ratio,
                      const std::string &oursFigures, const std::string &besideFigures) {
  printf("| %s | %s | %s | %s | %s |  |  | %s | %s | %s | %s | %s |\n", row.section.c_str(),
         row.comparison.c_str(), row.ours.c_str(), row.beside.c_str(), ratio.c_str(),
         oursFigures.c_str(), besideFigures.c_str(), row.goal.c_str(), metText(row.met),
         row.notes.c_str());
  fflush(stdout);
}
