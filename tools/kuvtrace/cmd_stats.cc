// tools/kuvtrace/cmd_stats.cc: `kuvtrace stats`, per call name the count,
// total, mean and longest duration and the count of non-zero results, sorted
// by total time.
//
// Only calls with both ends in the file count: a call whose enter was lost to
// a rewrite has no true duration. Memory grows with the distinct call names.
// Files that are no trace files are skipped and named on the errors' stream,
// as is the first damage of each file (the status is then 1).
#include <algorithm>
#include <map>

#include "fmt/format.h"
#include "reader.h"

namespace {

struct CallStats {
  uint64_t count = 0;
  int64_t totalMs = 0;
  int64_t maxMs = 0;
  uint64_t nonZero = 0;
};

}  // namespace

int runStats(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderInput input;
  ReaderFilter filter;
  if (int status = readerOpen(options, input, &filter, err)) return status;
  std::map<std::string, CallStats, std::less<>> calls;
  bool damaged = false;
  for (auto &f : input.files()) {
    bool firstDamage = true;
    for (;;) {
      if (!f->hasEvent && (f->finished || f->decoder->next(f->event) != TrcNext::Event)) break;
      f->hasEvent = false;
      const TrcEvent &e = f->event;
      if (e.kind == TrcEventKind::Damage && firstDamage) {
        firstDamage = false;
        damaged = true;
        if (!f->decoder->label().seen)
          fprintf(err, "kuvtrace: stats: skipped %s: %.*s\n", f->path.c_str(),
                  static_cast<int>(e.damage.reason.size()), e.damage.reason.data());
        else
          fprintf(err, "kuvtrace: stats: %s: damage at offset %llu: %.*s\n", f->path.c_str(),
                  static_cast<unsigned long long>(e.damage.offset),
                  static_cast<int>(e.damage.reason.size()), e.damage.reason.data());
      }
      if (!filter.show(f->index, e) || e.kind != TrcEventKind::Leave || !e.paired ||
          (e.frame && e.frame->lost))
        continue;
      auto it = calls.find(e.text);
      if (it == calls.end()) it = calls.emplace(std::string(e.text), CallStats()).first;
      CallStats &s = it->second;
      s.count++;
      s.totalMs += e.durationMs;
      s.maxMs = std::max(s.maxMs, e.durationMs);
      s.nonZero += e.hasResult;
    }
  }
  std::vector<std::pair<const std::string *, const CallStats *>> rows;
  for (auto &[name, s] : calls) rows.emplace_back(&name, &s);
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return a.second->totalMs > b.second->totalMs;
  });
  ReaderOut w(out);
  fmt::format_to(std::back_inserter(w.line()), "{:>10} {:>12} {:>10} {:>10} {:>9}  {}\n", "calls",
                 "total ms", "mean ms", "max ms", "non-zero", "call");
  for (auto &[name, s] : rows) {
    fmt::format_to(std::back_inserter(w.line()), "{:>10} {:>12} {:>10.3f} {:>10} {:>9}  {}\n",
                   s->count, s->totalMs, static_cast<double>(s->totalMs) / s->count, s->maxMs,
                   s->nonZero, *name);
    w.done();
  }
  w.flush();
  return readerStatus(input, err, damaged);
}
