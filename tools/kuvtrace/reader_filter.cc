// tools/kuvtrace/reader_filter.cc: the event filters: threads' windows,
// calls by name (and not), durations, depth, --failed and --around.
#include <fnmatch.h>

#include "reader.h"
#include "trc_time.h"

// Decides event by event what a command shows. init() copies the call patterns and limits and
// parses --from and --to, failing with `error` set on a time it cannot read; selectFailed() and
// selectWindows() add what an earlier reading found. show() then keeps one depth per file for each
// subtree rule, so a file's events must come in their own order, though files may interleave. Once
// windows are set, show() tests calls and messages by time and depth alone.
bool ReaderFilter::init(const ReaderOptions &options, int64_t dayOf, std::string &error) {
  calls_ = options.calls;
  notCalls_ = options.notCalls;
  minDurationMs_ = options.minDurationMs;
  maxDepth_ = options.maxDepth;
  if (!options.from.empty()) {
    if (!trcParseTime(options.from, dayOf, &from_)) {
      error = "--from " + options.from + ": not a time (YYYY-MM-DD HH:MM:SS.mmm or HH:MM:SS)";
      return false;
    }
    hasFrom_ = true;
  }
  if (!options.to.empty()) {
    if (!trcParseTime(options.to, dayOf, &to_)) {
      error = "--to " + options.to + ": not a time (YYYY-MM-DD HH:MM:SS.mmm or HH:MM:SS)";
      return false;
    }
    hasTo_ = true;
  }
  return true;
}

// A duration or depth of 0 is a filter too; a negative one means not set.
bool ReaderFilter::active() const {
  return !calls_.empty() || !notCalls_.empty() || failedOnly_ || around_ || hasFrom_ || hasTo_ ||
         minDurationMs_ >= 0 || maxDepth_ >= 0;
}

// The flag stands apart from the set: with no failed calls at all the filter still applies.
void ReaderFilter::selectFailed(std::set<std::pair<size_t, uint64_t>> failed) {
  failedOnly_ = true;
  failed_ = std::move(failed);
}

// The windows must come sorted and not overlapping, since inWindow() looks at a single candidate.
void ReaderFilter::selectWindows(std::vector<std::pair<int64_t, int64_t>> windows) {
  around_ = true;
  windows_ = std::move(windows);
}

// INT64_MAX makes a window starting exactly at `ms` count as begun. With 100-200 and 300-400, 300
// finds the second window and is in; 250 finds the first, which ended at 200, and is out.
bool ReaderFilter::inWindow(int64_t ms) const {
  auto it = std::upper_bound(windows_.begin(), windows_.end(), std::make_pair(ms, INT64_MAX));
  return it != windows_.begin() && ms <= std::prev(it)->second;
}

// `depth` is -1 outside a chosen call, else the depth of its enter; a match nested inside does not
// move it.
template <typename Starts>
bool ReaderFilter::inside(int &depth, const TrcEvent &e, Starts starts) {
  if (depth < 0 && e.kind == TrcEventKind::Enter && starts(e)) depth = e.depth;
  // Taken before the resets below, so that the leave ending the subtree still belongs to it.
  const bool in = depth >= 0 && e.depth >= depth;
  // A leave that closes calls around the chosen one ends its subtree too.
  if (depth >= 0 && e.kind != TrcEventKind::Enter && e.kind != TrcEventKind::Message &&
      e.depth <= depth)
    depth = -1;
  if (depth >= 0 && e.kind == TrcEventKind::Message && e.depth < depth) depth = -1;
  return in;
}

// For "mod!Open" the patterns "mod!Open", "Open" and "Op*" all match.
bool ReaderFilter::callMatches(const std::vector<std::string> &patterns, std::string_view name) {
  const std::string full(name);
  const size_t bang = full.find('!');
  const std::string call = bang == std::string::npos ? full : full.substr(bang + 1);
  for (const std::string &c : patterns)
    if (c == full || c == call || fnmatch(c.c_str(), full.c_str(), 0) == 0 ||
        fnmatch(c.c_str(), call.c_str(), 0) == 0)
      return true;
  return false;
}

bool ReaderFilter::show(size_t file, const TrcEvent &e) {
  const bool call = e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave ||
                    e.kind == TrcEventKind::Unfinished;
  if (!call && e.kind != TrcEventKind::Message) return true;
  if (around_) {
    // The selection was made by a first reading: here only time and depth.
    return inWindow(e.localMs) && (maxDepth_ < 0 || e.depth < maxDepth_);
  }
  bool shown = true;
  if (!calls_.empty()) {
    shown = inside(inside_.try_emplace(file, -1).first->second, e,
                   [this](const TrcEvent &x) { return callMatches(calls_, x.text); });
  }
  // Asked even when `shown` is already false: inside() must see each enter and leave to keep its
  // depth right.
  if (!notCalls_.empty() &&
      inside(hidden_.try_emplace(file, -1).first->second, e,
             [this](const TrcEvent &x) { return callMatches(notCalls_, x.text); }))
    shown = false;
  if (failedOnly_) {
    const bool in =
        inside(inFailed_.try_emplace(file, -1).first->second, e, [this, file](const TrcEvent &x) {
          return x.frame && failed_.count({file, x.frame->serial});
        });
    // A failed call whose enter the file lost has its leave alone.
    if (!in && !(e.kind == TrcEventKind::Leave && !e.frame && e.hasResult)) shown = false;
  }
  if (hasFrom_ && e.localMs < from_) shown = false;
  if (hasTo_ && e.localMs > to_) shown = false;
  // Depths count from 0: a limit of 2 shows depths 0 and 1.
  if (maxDepth_ >= 0 && e.depth >= maxDepth_) shown = false;
  if (minDurationMs_ >= 0) {
    // Only ends of calls carry durations; each call is shown once, at its end.
    if (e.kind == TrcEventKind::Leave)
      shown = shown && e.paired && e.durationMs >= minDurationMs_;
    else
      shown = false;
  }
  return shown;
}
