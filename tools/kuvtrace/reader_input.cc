// tools/kuvtrace/reader_input.cc: opening the files, merging their events by
// time, and the event filters.
//
// The merge holds one look-ahead event per file, so reading many files costs
// one block buffer each, not their length.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "reader.h"
#include "trc_time.h"

ReaderFile::~ReaderFile() {
  decoder.reset();
  walker.reset();
  if (fd >= 0) close(fd);
}

void ReaderOut::flush() {
  if (!buf_.empty()) fwrite(buf_.data(), 1, buf_.size(), stream_);
  buf_.clear();
  fflush(stream_);
}

bool ReaderInput::loadKeys(const std::vector<std::string> &keyFiles, std::string &error) {
  for (const std::string &k : keyFiles)
    if (!keys_.addPem(k, error)) return false;
  return true;
}

bool ReaderInput::threadWanted(const ReaderFile &f) const {
  if (threads_.empty()) return true;
  int64_t tid = f.name.tid;
  bool haveTid = f.name.parsed;
  if (!haveTid && f.walker) {
    // The label block's thread identifier: bytes 20-23 of the file.
    uint8_t b[4];
    if (f.walker->peek(20, b, 4) == 4) {
      tid = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
      haveTid = true;
    }
  }
  // "T2" and "2" name the same file; "T99" and "99" the same thread.
  auto same = [](const std::string &given, const std::string &number) {
    return given == number || (given.size() == number.size() + 1 && given[0] == 'T' &&
                               given.compare(1, std::string::npos, number) == 0);
  };
  const std::string index = f.alias.substr(1);
  // A path part only when it holds a '/': a bare number is never looked for
  // in names, whose hex and dates are full of digits.
  for (const std::string &t : threads_) {
    if (same(t, index)) return true;
    if (haveTid && same(t, std::to_string(tid))) return true;
    if (t.find('/') != std::string::npos && f.path.find(t) != std::string::npos) return true;
  }
  return false;
}

bool ReaderInput::add(const std::string &path, bool follow, std::string &error) {
  auto f = std::make_unique<ReaderFile>();
  f->path = path;
  f->name = trcParseFileName(path);
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  f->index = files_.size();
  f->alias = std::string("T").append(std::to_string(++named_));
  // Many files are read side by side: a smaller buffer each.
  f->walker = std::make_unique<TrcWalker>(f->fd, files_.size() < 8 ? (1 << 20) : (1 << 16));
  if (!threadWanted(*f)) return true;
  f->decoder = std::make_unique<TrcDecoder>(*f->walker, keys_.size() ? &keys_ : nullptr, follow);
  if (f->name.parsed) f->decoder->setNameSecond(f->name.created);
  files_.push_back(std::move(f));
  return true;
}

bool ReaderInput::open(const ReaderOptions &options, bool follow, std::string &error) {
  threads_ = options.threads;
  if (!loadKeys(options.keyFiles, error)) return false;
  std::vector<std::string> paths;
  if (!trcExpandPaths(options.paths, paths, error)) return false;
  // A run folder can hold many files, each read with its own descriptor.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max &&
      paths.size() + 16 > rl.rlim_cur) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  for (const std::string &p : paths)
    if (!add(p, follow, error)) return false;
  return true;
}

void ReaderMerge::refill(ReaderFile &f) {
  if (!f.hasEvent && !f.finished) {
    if (f.decoder->next(f.event) == TrcNext::Event)
      f.hasEvent = true;
    else
      f.finished = true;
  }
  if (f.hasEvent) heap_.push(Head{f.event.localMs, f.index});
}

ReaderFile *ReaderMerge::next() {
  if (!primed_) {
    primed_ = true;
    for (auto &f : files_) refill(*f);
  }
  if (last_) {
    last_->hasEvent = false;
    refill(*last_);
    last_ = nullptr;
  }
  if (heap_.empty()) return nullptr;
  const size_t index = heap_.top().index;
  heap_.pop();
  last_ = files_[index].get();
  return last_;
}

int64_t readerFirstTime(std::vector<std::unique_ptr<ReaderFile>> &files) {
  int64_t first = 0;
  bool any = false;
  for (auto &f : files) {
    if (!f->hasEvent && !f->finished) {
      if (f->decoder->next(f->event) == TrcNext::Event)
        f->hasEvent = true;
      else
        f->finished = true;
    }
    if (f->hasEvent && f->decoder->label().seen && (!any || f->event.localMs < first)) {
      first = f->event.localMs;
      any = true;
    }
  }
  return first;
}

bool ReaderFilter::init(const ReaderOptions &options, int64_t dayOf, std::string &error) {
  calls_ = options.calls;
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

bool ReaderFilter::active() const {
  return !calls_.empty() || hasFrom_ || hasTo_ || minDurationMs_ >= 0 || maxDepth_ >= 0;
}

bool ReaderFilter::callMatches(std::string_view name) const {
  const std::string full(name);
  const size_t bang = full.find('!');
  const std::string call = bang == std::string::npos ? full : full.substr(bang + 1);
  for (const std::string &c : calls_)
    if (c == full || c == call || fnmatch(c.c_str(), full.c_str(), 0) == 0 ||
        fnmatch(c.c_str(), call.c_str(), 0) == 0)
      return true;
  return false;
}

bool ReaderFilter::show(size_t file, const TrcEvent &e) {
  const bool call = e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave ||
                    e.kind == TrcEventKind::Unfinished;
  if (!call && e.kind != TrcEventKind::Message) return true;
  bool shown = true;
  if (!calls_.empty()) {
    auto it = inside_.try_emplace(file, -1).first;
    int &inside = it->second;
    if (inside < 0 && e.kind == TrcEventKind::Enter && callMatches(e.text)) inside = e.depth;
    // A leave that closes calls around the matched one ends the subtree too.
    shown = inside >= 0 && e.depth >= inside;
    if (inside >= 0 && e.kind != TrcEventKind::Enter && e.kind != TrcEventKind::Message &&
        e.depth <= inside)
      inside = -1;
    if (inside >= 0 && e.kind == TrcEventKind::Message && e.depth < inside) inside = -1;
  }
  if (hasFrom_ && e.localMs < from_) shown = false;
  if (hasTo_ && e.localMs > to_) shown = false;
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

int readerOpen(const ReaderOptions &options, ReaderInput &input, ReaderFilter *filter, FILE *err,
               const char *what) {
  std::string error;
  if (!input.open(options, false, error)) {
    fprintf(err, "kuvtrace: %s\n", error.c_str());
    return 2;
  }
  if (input.files().empty()) {
    fprintf(err, "kuvtrace: no trace file to %s\n", what);
    return 2;
  }
  if (filter != nullptr && !filter->init(options, readerFirstTime(input.files()), error)) {
    fprintf(err, "kuvtrace: %s\n", error.c_str());
    return 2;
  }
  return 0;
}

TrcValueStyle readerValueStyle(const ReaderOptions &options) {
  TrcValueStyle style;
  style.maxBytes = options.maxBytes;
  style.whole = options.whole;
  return style;
}
