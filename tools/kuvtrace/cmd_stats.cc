// tools/kuvtrace/cmd_stats.cc: `kuvtrace stats`, per call name the count,
// total, self, mean, median, 99th percentile and longest duration and the
// count of non-zero results, sorted by total time; then the non-zero results
// by name. `--by-thread` gives the rows of each thread file apart.
//
// Only calls with both ends in the file count: a call whose enter was lost to
// a rewrite has no true duration. Self time is the duration less the time
// spent in the calls nested in it. Percentiles are exact (nearest rank):
// durations are whole milliseconds, so each name keeps a count per distinct
// duration. Memory grows with the distinct names, results and durations,
// never with the number of calls. Files that are no trace files are skipped and named on the errors' stream,
// as is the first damage of each file (the status is then 1).
#include <algorithm>
#include <map>

#include "fmt/format.h"
#include "reader.h"
#include "trc_result.h"

namespace {

struct CallStats {
  uint64_t count = 0;
  int64_t totalMs = 0;
  int64_t selfMs = 0;
  uint64_t nonZero = 0;
  std::map<int64_t, uint64_t> durations;  // milliseconds -> calls that took them
};

// The smallest duration that at least `share` of the calls do not exceed.
int64_t percentile(const CallStats &s, double share) {
  uint64_t rank = static_cast<uint64_t>(share * static_cast<double>(s.count));
  if (static_cast<double>(rank) < share * static_cast<double>(s.count)) rank++;
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (auto &[ms, n] : s.durations)
    if ((seen += n) >= rank) return ms;
  return s.durations.empty() ? 0 : s.durations.rbegin()->first;
}

// The rows of one table: per call name, and the non-zero results by name
// and call.
struct Table {
  std::map<std::string, CallStats, std::less<>> calls;
  std::map<std::pair<std::string, std::string>, uint64_t> results;  // (result, call) -> count
};

// Self time needs the nesting: per open call, the time of the calls
// finished inside it so far.
class Nesting {
 public:
  void enter(int depth) {
    inner_.resize(static_cast<size_t>(depth));
    inner_.push_back(0);
  }
  // The time spent inside the call that `depth` closes, which then counts
  // for the call around it.
  int64_t leave(int depth, int64_t durationMs) {
    const size_t d = static_cast<size_t>(depth);
    const int64_t inner = d < inner_.size() ? inner_[d] : 0;
    inner_.resize(std::min(d, inner_.size()));
    if (d > 0 && d - 1 < inner_.size()) inner_[d - 1] += durationMs;
    return inner;
  }

 private:
  std::vector<int64_t> inner_;
};

void add(Table &t, const TrcEvent &e, int64_t innerMs) {
  auto it = t.calls.find(e.text);
  if (it == t.calls.end()) it = t.calls.emplace(std::string(e.text), CallStats()).first;
  CallStats &s = it->second;
  s.count++;
  s.totalMs += e.durationMs;
  s.selfMs += std::max<int64_t>(0, e.durationMs - innerMs);
  s.durations[e.durationMs]++;
  if (e.hasResult) {
    s.nonZero++;
    const char *name = trcResultName(e.result, e.frame ? e.frame->tag : 0);
    t.results[{name ? name : fmt::format("0x{:x}", e.result), std::string(e.text)}]++;
  }
}

void print(ReaderOut &w, const Table &t, const std::string &file) {
  std::vector<std::pair<const std::string *, const CallStats *>> rows;
  for (auto &[name, s] : t.calls) rows.emplace_back(&name, &s);
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return a.second->totalMs > b.second->totalMs;
  });
  auto out = std::back_inserter(w.line());
  const std::string column = file.empty() ? "" : fmt::format("{:<6} ", "file");
  fmt::format_to(out, "{}{:>10} {:>12} {:>12} {:>10} {:>8} {:>8} {:>10} {:>9}  {}\n", column,
                 "calls", "total ms", "self ms", "mean ms", "p50 ms", "p99 ms", "max ms",
                 "non-zero", "call");
  const std::string in = file.empty() ? "" : fmt::format("{:<6} ", file);
  std::string shown;  // names as the text output shows them: with C escapes
  for (auto &[name, s] : rows) {
    shown.clear();
    trcEscapeText(shown, *name);
    fmt::format_to(out, "{}{:>10} {:>12} {:>12} {:>10.3f} {:>8} {:>8} {:>10} {:>9}  {}\n", in,
                   s->count, s->totalMs, s->selfMs, static_cast<double>(s->totalMs) / s->count,
                   percentile(*s, 0.5), percentile(*s, 0.99), s->durations.rbegin()->first,
                   s->nonZero, shown);
    w.done();
  }
  if (t.results.empty()) return;
  std::vector<std::pair<const std::pair<std::string, std::string> *, uint64_t>> results;
  for (auto &[key, n] : t.results) results.emplace_back(&key, n);
  std::stable_sort(results.begin(), results.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  fmt::format_to(out, "\n{}{:>10}  {:<24}  {}\n", column, "results", "other than 0", "call");
  for (auto &[key, n] : results) {
    shown.clear();
    trcEscapeText(shown, key->second);
    fmt::format_to(out, "{}{:>10}  {:<24}  {}\n", in, n, key->first, shown);
    w.done();
  }
}

}  // namespace

int runStats(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderInput input;
  ReaderFilter filter;
  if (int status = readerOpen(options, input, &filter, err)) return status;
  ReaderOut w(out);
  Table all;
  bool first = true;
  bool damaged = false;
  for (auto &f : input.files()) {
    Table own;
    Table &t = options.byThread ? own : all;
    Nesting nesting;
    bool firstDamage = true;
    for (;;) {
      if (!f->hasEvent && (f->finished || f->decoder->next(f->event) != TrcNext::Event)) break;
      f->hasEvent = false;
      const TrcEvent &e = f->event;
      if (e.kind == TrcEventKind::Damage && firstDamage) {
        firstDamage = false;
        damaged = true;
        if (!f->decoder->label().seen)
          fprintf(err, "kuvtrace: stats: skipped %s: %.*s\n", f->shown.c_str(),
                  static_cast<int>(e.damage.reason.size()), e.damage.reason.data());
        else
          fprintf(err, "kuvtrace: stats: %s: damage at offset %llu: %.*s\n", f->shown.c_str(),
                  static_cast<unsigned long long>(e.damage.offset),
                  static_cast<int>(e.damage.reason.size()), e.damage.reason.data());
      }
      const bool shown = filter.show(f->index, e);
      if (e.kind == TrcEventKind::Enter) {
        nesting.enter(e.depth);
        continue;
      }
      if (e.kind != TrcEventKind::Leave && e.kind != TrcEventKind::Unfinished) continue;
      const int64_t inner = nesting.leave(e.depth, e.paired ? e.durationMs : 0);
      if (shown && e.kind == TrcEventKind::Leave && e.paired && !(e.frame && e.frame->lost))
        add(t, e, inner);
    }
    if (options.byThread && !own.calls.empty()) {
      if (!first) w.line() += '\n';
      first = false;
      fmt::format_to(std::back_inserter(w.line()), "# {} {}\n", f->alias, f->shown);
      print(w, own, f->alias);
    }
    input.fds().release(*f);  // one file at a time
  }
  if (!options.byThread) print(w, all, "");
  w.flush();
  return readerStatus(input, err, damaged);
}
