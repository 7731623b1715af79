// tools/kuvtrace/reader_select.cc: the first reading of the files that
// --failed and --around need, since a call's result and end come after
// everything inside it.
//
// --failed notes the calls whose result is not 0; --around then notes the
// time window of each call the other options select, widened by its
// milliseconds on both sides and merged where windows meet. Memory: one
// entry per failed call or window, never the files' length.
#include <algorithm>

#include "reader.h"

namespace {

// Every event of every file of `input`, in each file's own order.
template <typename Visit>
void eachEvent(ReaderInput &input, Visit visit) {
  for (auto &f : input.files()) {
    for (;;) {
      if (!f->hasEvent && (f->finished || f->decoder->next(f->event) != TrcNext::Event)) break;
      f->hasEvent = false;
      visit(*f, f->event);
    }
  }
}

}  // namespace

int readerSelect(const ReaderOptions &options, ReaderFilter &filter, FILE *err) {
  ReaderOptions pass = options;
  pass.failed = false;
  pass.aroundMs = -1;
  pass.keyFiles.clear();  // nothing is shown from this reading
  std::set<std::pair<size_t, uint64_t>> failed;
  if (options.failed) {
    ReaderInput input;
    if (int status = readerOpen(pass, input, nullptr, err)) return status;
    eachEvent(input, [&](ReaderFile &f, const TrcEvent &e) {
      if (e.kind == TrcEventKind::Leave && e.hasResult && e.frame)
        failed.insert({f.index, e.frame->serial});
    });
    filter.selectFailed(failed);
  }
  if (options.aroundMs < 0) return 0;
  ReaderInput input;
  ReaderFilter selecting;
  if (int status = readerOpen(pass, input, &selecting, err)) return status;
  if (options.failed) selecting.selectFailed(std::move(failed));
  std::vector<std::pair<int64_t, int64_t>> windows;
  const int64_t ms = options.aroundMs;
  eachEvent(input, [&](ReaderFile &f, const TrcEvent &e) {
    if (!selecting.show(f.index, e)) return;
    if (e.kind == TrcEventKind::Leave || e.kind == TrcEventKind::Unfinished) {
      const int64_t start = e.frame ? e.frame->enterMs : e.localMs;
      windows.emplace_back(start - ms, e.localMs + ms);
    }
  });
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto &w : windows) {
    if (!merged.empty() && w.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, w.second);
    else
      merged.push_back(w);
  }
  filter.selectWindows(std::move(merged));
  return 0;
}
