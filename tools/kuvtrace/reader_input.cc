// tools/kuvtrace/reader_input.cc: the options' files opened with the keys,
// the thread rule, and what a reading command does first (readerOpen).
//
// Reading many files costs one block buffer each, not their length, and a
// bounded set of descriptors (reader_fds.cc); the merge of their events by
// time is reader_merge.cc's, the event filters reader_filter.cc's.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "KUVLog/format/kuv_format.h"
#include "reader.h"

namespace {

// The read buffers of all files together: a few files read in large chunks,
// thousands in small ones.
const size_t kReadMemory = size_t{64} << 20;

}  // namespace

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
    // The label block's thread identifier.
    uint8_t b[4];
    if (f.walker->peek(LOG_LABEL_HEAD_SIZE + LOG_LABEL_THREAD_AT, b, 4) == 4) {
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
    if (!readerOpenOnItsOwn(*f, error)) return false;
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
