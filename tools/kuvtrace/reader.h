// tools/kuvtrace/reader.h: what the kuvtrace subcommands share: options,
// the files being read, events merged by time, the filters, and the commands.
//
// Each command writes to the FILE streams it is given and returns the exit
// status: 0 done, 1 damage found (check) or shown (text, JSON, stats), 2 the
// command could not run.
#ifndef KUVTRACE_READER_H
#define KUVTRACE_READER_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "trc_decode.h"
#include "trc_files.h"
#include "trc_seal.h"
#include "trc_value.h"

struct ReaderOptions {
  std::vector<std::string> paths;     // files and folders
  std::vector<std::string> keyFiles;  // PEM private keys
  std::vector<std::string> threads;   // "T2" / "2", a thread id, or a path part holding a '/'
  std::vector<std::string> calls;     // "outer!call", "call", or a shell pattern of either
  std::string from, to;               // time window
  int64_t minDurationMs = -1;         // only calls at least this long
  int maxDepth = -1;                  // only blocks with fewer calls open around them
  uint32_t maxBytes = 32;             // bytes of a buffer shown
  bool whole = false;                 // buffers whole
  bool json = false;
  std::string chrome;  // write a Chrome trace here
  bool follow = false;
  int followPollMs = 250;       // without inotify: the time between two looks
  size_t followOpenFiles = 64;  // descriptors a follower holds at most
};

// One trace file being read.
struct ReaderFile {
  ReaderFile() = default;
  ReaderFile(const ReaderFile &) = delete;
  ReaderFile &operator=(const ReaderFile &) = delete;
  ~ReaderFile();

  std::string path;
  TrcFileName name;
  int fd = -1;
  size_t index = 0;   // position among the files read
  std::string alias;  // "T1", "T2", ... in that order
  std::unique_ptr<TrcWalker> walker;
  std::unique_ptr<TrcDecoder> decoder;
  // The merge's look-ahead: the file's next event.
  TrcEvent event{};
  bool hasEvent = false;
  bool finished = false;
};

// The files of the options, opened, with the keyring.
class ReaderInput {
 public:
  // Expands the paths, keeps the files the thread filter lets through, opens
  // them and loads the keys. False with `error` set on the first failure.
  bool open(const ReaderOptions &options, bool follow, std::string &error);
  // Adds one file (follow mode picks up new files in folders).
  bool add(const std::string &path, bool follow, std::string &error);
  std::vector<std::unique_ptr<ReaderFile>> &files() { return files_; }
  TrcKeyring &keys() { return keys_; }
  bool loadKeys(const std::vector<std::string> &keyFiles, std::string &error);

 private:
  bool threadWanted(const ReaderFile &f) const;

  std::vector<std::string> threads_;
  size_t named_ = 0;  // files given an alias, the filtered ones included
  std::vector<std::unique_ptr<ReaderFile>> files_;
  TrcKeyring keys_;
};

// The events of several files, merged by time (a file's own order is kept).
class ReaderMerge {
 public:
  explicit ReaderMerge(std::vector<std::unique_ptr<ReaderFile>> &files) : files_(files) {}
  // The next event of all files, or nullptr at the end.
  ReaderFile *next();

 private:
  struct Head {
    int64_t ms;
    size_t index;
    bool operator>(const Head &o) const { return ms != o.ms ? ms > o.ms : index > o.index; }
  };
  void refill(ReaderFile &f);

  std::vector<std::unique_ptr<ReaderFile>> &files_;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap_;
  ReaderFile *last_ = nullptr;
  bool primed_ = false;
};

// The filters on calls, time, duration and depth, with per-file state.
class ReaderFilter {
 public:
  // `dayOf`: the day a time of day without a date means. False with `error`
  // set on a malformed option.
  bool init(const ReaderOptions &options, int64_t dayOf, std::string &error);
  // Whether to show `event` of the file with index `file`. Enter, leave,
  // message and unfinished events are filtered; the others always pass.
  bool show(size_t file, const TrcEvent &event);
  bool byDuration() const { return minDurationMs_ >= 0; }
  bool active() const;

 private:
  bool callMatches(std::string_view name) const;

  std::vector<std::string> calls_;
  bool hasFrom_ = false, hasTo_ = false;
  int64_t from_ = 0, to_ = 0;
  int64_t minDurationMs_ = -1;
  int maxDepth_ = -1;
  std::unordered_map<size_t, int> inside_;  // per file: depth of the matched call, -1 none
};

// Buffered output to a stream.
class ReaderOut {
 public:
  explicit ReaderOut(FILE *stream) : stream_(stream) {}
  ~ReaderOut() { flush(); }
  std::string &line() { return buf_; }
  // Writes when the buffer is large; `now` writes at once.
  void done(bool now = false) {
    if (now || buf_.size() >= (1 << 16)) flush();
  }
  void flush();

 private:
  FILE *stream_;
  std::string buf_;
};

// Text lines, one per block; used by the text output and by follow mode.
class TextPrinter {
 public:
  TextPrinter(ReaderOut &out, const TrcValueStyle &style, ReaderFilter &filter)
      : out_(out), style_(style), filter_(filter) {}
  // "# T1 path: process, pid, thread, start" for a file whose label was read.
  void legend(ReaderFile &f);
  void event(ReaderFile &f, const TrcEvent &e);
  // A line of its own about a file (follow mode: "rewritten").
  void note(ReaderFile &f, std::string_view text);

 private:
  void head(ReaderFile &f, int64_t ms, int depth);

  ReaderOut &out_;
  TrcValueStyle style_;
  ReaderFilter &filter_;
  int64_t day_ = INT64_MIN;
  int64_t clockMs_ = 0;  // the time whose text is in clock_
  std::string clock_;
  // Duration filter: the enter's parameters, kept until the call's end.
  std::unordered_map<uint64_t, std::string> enters_;
};

// One JSON object per block, one per line; used by --json and follow mode.
class JsonPrinter {
 public:
  JsonPrinter(ReaderOut &out, const TrcValueStyle &style, ReaderFilter &filter)
      : out_(out), style_(style), filter_(filter) {}
  void event(ReaderFile &f, const TrcEvent &e);
  // Follow mode: the file rolled over in place. `lost`: blocks traced
  // between `fromMs` and `toMs` went unread.
  void rollover(ReaderFile &f, bool lost, int64_t fromMs, int64_t toMs);

 private:
  ReaderOut &out_;
  TrcValueStyle style_;
  ReaderFilter &filter_;
};

// --follow: keeps reading files that are still growing, as `tail -f` does,
// and picks up new files in the folders given. A file rolled over in place is
// noticed while it is read (its label changes); the reader then finds the
// blocks it has shown in the rewritten file and reads on behind them, so that
// each block is shown once, or says that blocks went unread. Files are read
// through a bounded number of open descriptors (reopened by name), and inotify
// tells which changed where the system has it.
class ReaderFollower {
 public:
  ReaderFollower(const ReaderOptions &options, ReaderOut &out);
  ~ReaderFollower();
  ReaderFollower(const ReaderFollower &) = delete;
  ReaderFollower &operator=(const ReaderFollower &) = delete;
  // Finds and opens the files, sets up inotify; false with `error` set.
  bool start(std::string &error);
  // Reads what every file gained since the last call (a file whose size and
  // time did not change is not opened) and looks for new files; the number
  // of events read.
  size_t poll();
  // The inotify descriptor, readable when a followed folder changed; -1
  // where there is no inotify (poll() at intervals then).
  int watchDescriptor() const { return inotify_; }
  // Reads the files that inotify named since the last call; all of them
  // when its queue overflowed.
  size_t pollWatched();
  // Descriptors held open for files now.
  size_t openFiles() const { return open_; }

 private:
  struct Followed {
    uint64_t lastUse = 0;  // for the least recently used descriptor to go
    int64_t size = -1;     // size and change time when last read
    int64_t changeNs = -1;
    uint64_t dev = 0, ino = 0;
    uint64_t sizeBefore = 0;  // largest size seen before a rollover
    bool markSeen = false;    // the walker hashes the blocks since the cycle mark
    bool rolling = false;     // a rollover was noticed and is not yet done
    int64_t rollingSinceMs = 0;
    uint64_t rollingSize = 0;  // size and change time at the last look during one
    int64_t rollingChangeNs = 0;
    int64_t rollingStillSinceMs = 0;
    bool dirty = false;  // inotify named it
  };
  size_t drain(size_t i);
  bool ensureOpen(size_t i);
  void closeOne(size_t i);
  void keepWithinBound();
  bool rolloverDone(size_t i);
  void printEvent(ReaderFile &f, const TrcEvent &e);
  void findNewFiles();
  void watchFolder(const std::string &folder);

  ReaderOptions options_;
  ReaderOut &out_;
  ReaderInput input_;
  ReaderFilter filter_;
  TrcValueStyle style_;
  std::unique_ptr<TextPrinter> text_;
  std::unique_ptr<JsonPrinter> json_;
  std::vector<std::string> folders_;
  std::vector<Followed> state_;                    // beside input_.files()
  std::unordered_map<std::string, size_t> known_;  // every path seen, followed or filtered out
  std::unordered_map<int, std::string> watches_;   // inotify watch -> folder
  int inotify_ = -1;
  bool rescan_ = false;  // a folder gained an entry
  bool overflow_ = false;
  size_t open_ = 0;
  uint64_t uses_ = 0;
};

// The earliest label time of the files (reads their first blocks), or 0.
int64_t readerFirstTime(std::vector<std::unique_ptr<ReaderFile>> &files);

// The exit status of a command that read `input`: 1 when it showed damage,
// else 0. Tells on `err` of each file with protected values that the keys
// given unsealed none of them.
int readerStatus(ReaderInput &input, FILE *err, bool damaged);

// How much of each value the options ask to be shown.
TrcValueStyle readerValueStyle(const ReaderOptions &options);

// Opens the files of `options` into `input` and, when `filter` is given, sets
// it up from the same options. Returns 0, or the exit status 2 with the reason
// printed to `err` ("no trace file to <what>" when nothing was found).
int readerOpen(const ReaderOptions &options, ReaderInput &input, ReaderFilter *filter, FILE *err,
               const char *what = "read");

int runText(const ReaderOptions &options, FILE *out, FILE *err);
int runJson(const ReaderOptions &options, FILE *out, FILE *err);
int runChrome(const ReaderOptions &options, FILE *out, FILE *err);
int runInfo(const ReaderOptions &options, FILE *out, FILE *err);
int runStats(const ReaderOptions &options, FILE *out, FILE *err);
int runCheck(const ReaderOptions &options, FILE *out, FILE *err);
int runFollow(const ReaderOptions &options, FILE *out, FILE *err);

#endif  // KUVTRACE_READER_H
