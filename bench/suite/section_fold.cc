// bench/suite/section_fold.cc: rows from another folder's Google Benchmark run.
//
// The areas' own benchmarks (bench/hashtable, bench/tool, ...) run with
// repetitions in random interleaving and JSON output; this pairs each of our
// benchmarks with the one it is compared to, repetition by repetition.
#include <math.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "bench/suite/sections.h"

namespace {

double toNs(double value, const std::string &unit) {
  if (unit == "us") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return value;
}

std::string figures(const std::vector<double> &runs) {
  return harnessTime(harnessMedian(runs)) + " median, " + harnessTime(harnessQuantile(runs, 1.0)) +
         " max of " + std::to_string(runs.size());
}

}  // namespace

int sectionFold(const std::string &section, const std::string &path,
                const std::vector<std::string> &pairs) {
  std::ifstream in(path);
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  if (!in || report.is_discarded() || !report.contains("benchmarks")) {
    sectionFailed(section, "no benchmark report in " + path);
    return 1;
  }
  // Per benchmark, its repetitions' times in ns, by repetition index.
  std::map<std::string, std::map<int, double>> runs;
  for (const auto &b : report["benchmarks"]) {
    if (b.value("run_type", "") != "iteration" || b.value("error_occurred", false)) continue;
    runs[b.value("run_name", "")][b.value("repetition_index", 0)] =
        toNs(b.value("real_time", 0.0), b.value("time_unit", "ns"));
  }
  double limit = 0;
  int status = 0;
  for (size_t i = 0; i < pairs.size(); i += 3) {
    if (pairs[i] == "--goal") {
      limit = i + 1 < pairs.size() ? atof(pairs[i + 1].c_str()) : 0;
      i -= 1;  // the goal takes two arguments, a pair three
      continue;
    }
    if (i + 2 >= pairs.size()) {
      sectionFailed(section, "\"" + pairs[i] + "\" names no benchmarks to compare");
      return 1;
    }
    const std::string &label = pairs[i], &ours = pairs[i + 1], &peer = pairs[i + 2];
    if (runs.count(ours) == 0 || runs.count(peer) == 0) {
      sectionFailed(section, label + ": " + (runs.count(ours) ? peer : ours) + " did not run");
      status = 1;
      continue;
    }
    std::vector<double> ratios, oursRuns, peerRuns;
    for (const auto &[index, time] : runs[ours]) {
      oursRuns.push_back(time);
      const auto other = runs[peer].find(index);
      if (other != runs[peer].end() && other->second > 0) ratios.push_back(time / other->second);
    }
    for (const auto &[index, time] : runs[peer]) peerRuns.push_back(time);
    const double ratio = harnessMedian(ratios);
    char goal[64] = "";
    if (limit > 0) snprintf(goal, sizeof goal, "≤ %.2f", limit);
    harnessPrintText(HarnessRow{section, label, ours, peer, goal, limit > 0 ? ratio <= limit : -1,
                                "Google Benchmark, repetitions interleaved at random"},
                     harnessFixed(ratio, 3), figures(oursRuns), figures(peerRuns));
  }
  return status;
}
