// tools/kuvtrace/reader_input.cc: opening the files, merging their events by
// time, and the event filters.
//
// The merge holds one look-ahead event per file, so reading many files costs
// one block buffer each, not their length, and a bounded set of descriptors:
// a file is closed between reads when others need the room.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "reader.h"
#include "trc_time.h"

namespace {

// The read buffers of all files together: a few files read in large chunks,
// thousands in small ones.
const size_t kReadMemory = size_t{64} << 20;
// Descriptors kept open at most, however high the limit.
const size_t kMostOpen = 512;

// A file found in a folder must be the one listed there: a name swapped for
// another (a link to a file only the reader may read) in between is not read.
bool replacedSinceListed(const ReaderFile &f, const struct stat &st) {
  return !f.given && (st.st_dev != f.dev || st.st_ino != f.ino);
}

// Why `f` could not be opened (`opened`: it was, but is not the file listed);
// errno as the open left it.
std::string openFailure(const ReaderFile &f, bool opened) {
  if (opened) return f.shown + ": not the file its folder listed (replaced since)";
  if (errno == ELOOP && !f.given) return f.shown + ": a link, not a file (not followed)";
  if (errno == EINVAL) return f.shown + ": not a regular file";
  return f.shown + ": " + strerror(errno);
}

}  // namespace

std::string readerShown(std::string_view path) {
  std::string shown;
  trcEscapeText(shown, path);
  return shown;
}

ReaderFile::~ReaderFile() {
  decoder.reset();
  walker.reset();
  if (fds)
    fds->release(*this);
  else if (fd >= 0)
    close(fd);
}

int ReaderFile::descriptor() {
  return fds ? fds->acquire(*this) : fd;
}

size_t ReaderFds::boundFromLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // Half the limit leaves room for what else the process opens (standard
  // streams, an output file, keys, libraries).
  const rlim_t half = rl.rlim_cur == RLIM_INFINITY ? kMostOpen : rl.rlim_cur / 2;
  return std::clamp<size_t>(half, 4, kMostOpen);
}

void ReaderFds::setBound(size_t bound) {
  bound_ = bound < 1 ? 1 : bound;
  while (open_.size() > bound_) closeOldest();
}

void ReaderFds::insert(ReaderFile &f, int fd) {
  f.fd = fd;
  f.slot = open_.size();
  f.used = ++clock_;
  open_.push_back(&f);
}

void ReaderFds::release(ReaderFile &f) {
  if (f.fd < 0) return;
  close(f.fd);
  f.fd = -1;
  ReaderFile *last = open_.back();
  open_[f.slot] = last;
  last->slot = f.slot;
  open_.pop_back();
}

void ReaderFds::closeOldest() {
  ReaderFile *oldest = open_.front();
  for (ReaderFile *f : open_)
    if (f->used < oldest->used) oldest = f;
  release(*oldest);
}

int ReaderFds::openPath(ReaderFile &f) {
  while (open_.size() >= bound_) closeOldest();
  for (;;) {
    const int fd = trcOpenTraceFile(f.path, f.given);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || open_.empty()) return fd;
    // Fewer descriptors are left than the bound counted on: give one back
    // and keep to that many from now on.
    closeOldest();
    bound_ = open_.size() + 1;
  }
}

bool ReaderFds::open(ReaderFile &f, std::string &error) {
  const int fd = openPath(f);
  struct stat st{};
  const bool opened = fd >= 0 && fstat(fd, &st) == 0;
  if (!opened || replacedSinceListed(f, st)) {
    error = openFailure(f, opened);
    if (fd >= 0) close(fd);
    return false;
  }
  f.fds = this;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  insert(f, fd);
  return true;
}

int ReaderFds::acquire(ReaderFile &f) {
  if (f.fd >= 0) {
    f.used = ++clock_;
    return f.fd;
  }
  if (!f.lost.empty()) return -1;
  const int fd = openPath(f);
  if (fd < 0) {
    f.lost = strerror(errno);
    return -1;
  }
  // The path is only a name: a file put in its place is not read on.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
    close(fd);
    f.lost = "the name now stands for another file";
    return -1;
  }
  insert(f, fd);
  return fd;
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

void ReaderInput::showProgress(const ReaderOptions &options, FILE *err) {
  uint64_t total = 0;
  struct stat st;
  for (auto &f : files_)
    if (stat(f->path.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  progress_ =
      std::make_unique<ReaderProgress>(err, total, options.progress, options.progressAfterMs);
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

bool ReaderInput::add(const TrcFoundFile &file, bool follow, std::string &error) {
  const std::string &path = file.path;
  auto f = std::make_unique<ReaderFile>();
  f->path = path;
  f->given = file.given;
  f->dev = static_cast<dev_t>(file.dev);
  f->ino = static_cast<ino_t>(file.ino);
  f->shown = readerShown(path);
  f->name = trcParseFileName(path);
  if (follow) {
    // A follower keeps its own bound of descriptors: it lets a file go and
    // takes it again by name, through rollovers and replaced files.
    f->fd = trcOpenTraceFile(path, f->given);
    struct stat st{};
    const bool opened = f->fd >= 0 && fstat(f->fd, &st) == 0;
    if (!opened || replacedSinceListed(*f, st)) {
      error = openFailure(*f, opened);
      return false;
    }
  } else if (!fds_.open(*f, error)) {
    return false;
  }
  f->index = files_.size();
  f->alias = std::string("T").append(std::to_string(++named_));
  f->walker =
      follow ? std::make_unique<TrcWalker>(f->fd, chunk_) : std::make_unique<TrcWalker>(*f, chunk_);
  if (!threadWanted(*f)) return true;
  f->decoder = std::make_unique<TrcDecoder>(*f->walker, keys_.size() ? &keys_ : nullptr, follow);
  if (f->name.parsed) f->decoder->setNameSecond(f->name.created);
  f->decoder->setUtc(utc_);
  files_.push_back(std::move(f));
  return true;
}

bool ReaderInput::open(const ReaderOptions &options, bool follow, std::string &error) {
  threads_ = options.threads;
  utc_ = options.utc;
  if (!loadKeys(options.keyFiles, error)) return false;
  std::vector<TrcFoundFile> paths;
  if (!trcFindFiles(options.paths, paths, error)) return false;
  // A trace root can hold thousands of files: they share a bounded set of
  // descriptors, and the read buffers share kReadMemory.
  fds_.setBound(ReaderFds::boundFromLimit());
  chunk_ = std::clamp<size_t>(kReadMemory / std::max<size_t>(paths.size(), 1), 4096, 1 << 20);
  for (const TrcFoundFile &p : paths)
    if (!add(p, follow, error)) return false;
  return true;
}

bool ReaderInput::reportLost(FILE *err) const {
  bool any = false;
  for (const auto &f : files_) {
    if (f->lost.empty()) continue;
    fprintf(
        err,
        "kuvtrace: %s: could not be opened again while it was read (%s): read up to offset %llu\n",
        f->shown.c_str(), f->lost.c_str(), static_cast<unsigned long long>(f->walker->offset()));
    any = true;
  }
  return any;
}

void ReaderMerge::refill(ReaderFile &f) {
  if (!f.hasEvent && !f.finished) {
    if (f.decoder->next(f.event) == TrcNext::Event) {
      f.hasEvent = true;
    } else {
      f.finished = true;
      if (f.fds) f.fds->release(f);  // room for the files still being read
    }
  }
  if (f.hasEvent) heap_.push(Head{f.event.localMs, f.index});
}

ReaderFile *ReaderMerge::next() {
  if (files_.size() == 1) {
    // One file: its own order, without the heap.
    ReaderFile &f = *files_[0];
    if (last_) f.hasEvent = false;
    last_ = nullptr;
    if (!f.hasEvent && !f.finished) {
      if (f.decoder->next(f.event) == TrcNext::Event) {
        f.hasEvent = true;
      } else {
        f.finished = true;
        if (f.fds) f.fds->release(f);
      }
    }
    if (f.hasEvent) last_ = &f;
    return last_;
  }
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

bool ReaderFilter::active() const {
  return !calls_.empty() || !notCalls_.empty() || failedOnly_ || around_ || hasFrom_ || hasTo_ ||
         minDurationMs_ >= 0 || maxDepth_ >= 0;
}

void ReaderFilter::selectFailed(std::set<std::pair<size_t, uint64_t>> failed) {
  failedOnly_ = true;
  failed_ = std::move(failed);
}

void ReaderFilter::selectWindows(std::vector<std::pair<int64_t, int64_t>> windows) {
  around_ = true;
  windows_ = std::move(windows);
}

bool ReaderFilter::inWindow(int64_t ms) const {
  auto it = std::upper_bound(windows_.begin(), windows_.end(), std::make_pair(ms, INT64_MAX));
  return it != windows_.begin() && ms <= std::prev(it)->second;
}

template <typename Starts>
bool ReaderFilter::inside(int &depth, const TrcEvent &e, Starts starts) {
  if (depth < 0 && e.kind == TrcEventKind::Enter && starts(e)) depth = e.depth;
  const bool in = depth >= 0 && e.depth >= depth;
  // A leave that closes calls around the chosen one ends its subtree too.
  if (depth >= 0 && e.kind != TrcEventKind::Enter && e.kind != TrcEventKind::Message &&
      e.depth <= depth)
    depth = -1;
  if (depth >= 0 && e.kind == TrcEventKind::Message && e.depth < depth) depth = -1;
  return in;
}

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
  const bool select = filter != nullptr && (options.failed || options.aroundMs >= 0);
  if (select)
    if (int status = readerSelect(options, *filter, err)) return status;
  ReaderOptions every = options;
  if (select && options.aroundMs >= 0) every.threads.clear();  // what every thread did
  if (!input.open(every, false, error)) {
    fprintf(err, "kuvtrace: %s\n", error.c_str());
    return 2;
  }
  if (input.files().empty()) {
    fprintf(err, "kuvtrace: no trace file to %s\n", what);
    return 2;
  }
  if (filter != nullptr && !filter->init(every, readerFirstTime(input.files()), error)) {
    fprintf(err, "kuvtrace: %s\n", error.c_str());
    return 2;
  }
  input.showProgress(options, err);
  return 0;
}

TrcValueStyle readerValueStyle(const ReaderOptions &options) {
  TrcValueStyle style;
  style.maxBytes = options.maxBytes;
  style.whole = options.whole;
  return style;
}
