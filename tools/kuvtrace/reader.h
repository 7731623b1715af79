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
#include <sys/types.h>

#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader_progress.h"
#include "trc_decode.h"
#include "trc_files.h"
#include "trc_seal.h"
#include "trc_value.h"

struct ReaderOptions {
  std::vector<std::string> paths;     // files and folders
  std::vector<std::string> keyFiles;  // PEM private keys
  std::vector<std::string> threads;   // "T2" / "2", a thread id, or a path part holding a '/'
  std::vector<std::string> calls;     // "outer!call", "call", or a shell pattern of either
  std::vector<std::string> notCalls;  // calls hidden with everything inside them
  bool failed = false;                // only calls whose result is not 0, with their insides
  int64_t aroundMs = -1;              // every thread's blocks this close to a selected call
  std::string from, to;               // time window
  bool utc = false;                   // times in UTC, not the writer's local time
  int64_t minDurationMs = -1;         // only calls at least this long
  int maxDepth = -1;                  // only blocks with fewer calls open around them
  uint32_t maxBytes = 32;             // bytes of a buffer shown
  bool whole = false;                 // buffers whole
  bool json = false;
  bool byThread = false;                                   // stats: the rows of each file apart
  ReaderProgressMode progress = ReaderProgressMode::Auto;  // --quiet: Never
  int progressAfterMs = 1000;  // a progress line once reading takes this long
  std::string chrome;          // write a Chrome trace here
  std::string otlp;            // export to this OTLP/HTTP URL or file
  std::string otlpHost;        // host.name of the exported resources
  std::string otlpCaFile;      // https: certificates to trust besides the system's
  int otlpBatch = 0;           // spans per request; 0: the default
  bool follow = false;
  int followPollMs = 250;       // without inotify: the time between two looks
  size_t followOpenFiles = 64;  // descriptors a follower holds at most
};

class ReaderFds;

// One trace file being read. Its walker takes the descriptor from it at each
// read: `fd` is -1 while the file is closed to make room for others.
struct ReaderFile : TrcFdSource {
  ReaderFile() = default;
  ReaderFile(const ReaderFile &) = delete;
  ReaderFile &operator=(const ReaderFile &) = delete;
  ~ReaderFile();
  // The open descriptor, opened again when it was closed; -1 when the path no
  // longer names the file first opened (`lost` tells why).
  int descriptor() override;

  std::string path;
  std::string shown;  // the path with C escapes: what is printed of it
  TrcFileName name;
  int fd = -1;
  ReaderFds *fds = nullptr;  // the set it belongs to, when it has one
  uint64_t used = 0;         // when its descriptor was last asked for
  size_t slot = 0;           // its place among the open files
  bool given = true;         // named by the caller, not found in a folder
  dev_t dev = 0;             // the file first opened (a found file: as listed)
  ino_t ino = 0;
  std::string lost;   // why it could not be opened again, "" while it could
  size_t index = 0;   // position among the files read
  std::string alias;  // "T1", "T2", ... in that order
  std::unique_ptr<TrcWalker> walker;
  std::unique_ptr<TrcDecoder> decoder;
  // The merge's look-ahead: the file's next event.
  TrcEvent event{};
  bool hasEvent = false;
  bool finished = false;
};

// The descriptors of the files being read: at most a bound open at once,
// whatever the number of files. When a file must be read and the bound is
// reached, the file least recently read is closed; a closed file is opened
// again by its path, and only if that still names the file first opened.
class ReaderFds {
 public:
  // Raises the soft descriptor limit to the hard one, when it can, and
  // returns a bound well under the soft limit then in force.
  static size_t boundFromLimit();
  // At most `bound` (at least 1) open from now on; closes the oldest beyond.
  void setBound(size_t bound);
  size_t bound() const { return bound_; }
  size_t openCount() const { return open_.size(); }
  // Opens `f` for the first time (it joins the set); false with `error` set.
  bool open(ReaderFile &f, std::string &error);
  // `f`'s descriptor, opened again when it was closed; -1 on failure, with
  // the reason in `f.lost`.
  int acquire(ReaderFile &f);
  // Closes `f`'s descriptor (it is opened again when next asked for).
  void release(ReaderFile &f);

 private:
  // Opens `f.path`, closing other files while the process is out of
  // descriptors; -1 with errno set.
  int openPath(ReaderFile &f);
  void closeOldest();
  void insert(ReaderFile &f, int fd);

  size_t bound_ = 256;
  uint64_t clock_ = 0;
  std::vector<ReaderFile *> open_;
};

// Opens `f` outside any set (a follower keeps its own bound): f.fd, or false
// with `error` set, under the same rules as ReaderFds::open.
bool readerOpenOnItsOwn(ReaderFile &f, std::string &error);

// The files of the options, opened, with the keyring.
class ReaderInput {
 public:
  // Expands the paths, keeps the files the thread filter lets through, opens
  // them and loads the keys. False with `error` set on the first failure.
  bool open(const ReaderOptions &options, bool follow, std::string &error);
  // Adds one file (follow mode picks up new files in folders).
  bool add(const TrcFoundFile &file, bool follow, std::string &error);
  std::vector<std::unique_ptr<ReaderFile>> &files() { return files_; }
  TrcKeyring &keys() { return keys_; }
  bool loadKeys(const std::vector<std::string> &keyFiles, std::string &error);
  ReaderFds &fds() { return fds_; }
  // Prints to `err` each file that could not be opened again while it was
  // read (removed or replaced meanwhile); whether there was one.
  bool reportLost(FILE *err) const;
  // Shows the reading's progress on `err` as `options` say, for as long as
  // this input lives.
  void showProgress(const ReaderOptions &options, FILE *err);

 private:
  bool threadWanted(const ReaderFile &f) const;

  std::vector<std::string> threads_;
  bool utc_ = false;
  size_t named_ = 0;        // files given an alias, the filtered ones included
  size_t chunk_ = 1 << 16;  // the size of one read of each file
  ReaderFds fds_;           // before files_: it outlives them
  std::vector<std::unique_ptr<ReaderFile>> files_;
  TrcKeyring keys_;
  std::unique_ptr<ReaderProgress> progress_;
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
  // --failed: the calls (file index, frame serial) whose result is not 0.
  void selectFailed(std::set<std::pair<size_t, uint64_t>> failed);
  // --around: blocks shown only in these windows of local ms (sorted, apart).
  void selectWindows(std::vector<std::pair<int64_t, int64_t>> windows);

 private:
  static bool callMatches(const std::vector<std::string> &patterns, std::string_view name);
  // Whether `e` is inside a call that `starts` chose, `depth` holding where
  // that call is open in this file (-1: none).
  template <typename Starts>
  static bool inside(int &depth, const TrcEvent &e, Starts starts);
  bool inWindow(int64_t ms) const;

  std::vector<std::string> calls_, notCalls_;
  bool failedOnly_ = false;
  std::set<std::pair<size_t, uint64_t>> failed_;
  std::unordered_map<size_t, int> inFailed_, hidden_;
  bool around_ = false;
  std::vector<std::pair<int64_t, int64_t>> windows_;
  bool hasFrom_ = false, hasTo_ = false;
  int64_t from_ = 0, to_ = 0;
  int64_t minDurationMs_ = -1;
  int maxDepth_ = -1;
  std::unordered_map<size_t, int> inside_;  // per file: depth of the matched call, -1 none
};

// Buffered output to a stream; with no stream, the text is kept whole (a
// chunk's, written later in its place).
class ReaderOut {
 public:
  explicit ReaderOut(FILE *stream) : stream_(stream) {}
  ~ReaderOut() { flush(); }
  std::string &line() { return buf_; }
  // Writes when the buffer is large; `now` writes at once.
  void done(bool now = false) {
    if (stream_ && (now || buf_.size() >= (1 << 16))) flush();
  }
  void flush();
  // Writes what is buffered, then `text` as it stands (without copying it).
  // REQUIRES: a stream.
  void write(std::string_view text);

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
  // For text printed in pieces: the day of the latest line (INT64_MIN
  // before the first), and the place and day of the date line put before
  // the first line, which a piece that follows one ending on that day drops.
  int64_t day() const { return day_; }
  bool firstDate(size_t *at, size_t *size, int64_t *day) const {
    *at = dateAt_;
    *size = dateSize_;
    *day = dateDay_;
    return dated_;
  }

 private:
  void head(ReaderFile &f, int64_t ms, int depth);

  ReaderOut &out_;
  TrcValueStyle style_;
  ReaderFilter &filter_;
  int64_t day_ = INT64_MIN;
  bool dated_ = false;  // the first date line was put out
  size_t dateAt_ = 0, dateSize_ = 0;
  int64_t dateDay_ = 0;
  int64_t clockMs_ = 0;  // the time whose text begins prefix_
  std::string prefix_;   // "time alias " of the latest line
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
  // The "time" text of `ms` ("Z" behind it when `utc`), made again only
  // when the time changes.
  std::string_view stamp(int64_t ms, bool utc);

  ReaderOut &out_;
  TrcValueStyle style_;
  ReaderFilter &filter_;
  int64_t stampMs_ = 0;
  bool stampUtc_ = false;
  std::string stamp_;
  std::string scratch_;            // a value's text while its record is written
  std::vector<uint16_t> structs_;  // the name ids of the structures open
};

// `path` with C escapes for control bytes, as names and texts are shown: a
// file or folder name (which any user who may write to the trace root
// chooses) never drives the terminal or forges a line.
std::string readerShown(std::string_view path);

// "YYYY-MM-DD HH:MM:SS.mmm" of a time of `f`'s events, with "Z" behind it
// when they are UTC (--utc and the file's label gives the offset).
std::string readerStamp(const ReaderFile &f, int64_t ms);
// The same for a time that stands for several files: "Z" when the times of
// every file whose label was read are UTC.
std::string readerStamp(const std::vector<std::unique_ptr<ReaderFile>> &files, int64_t ms);
// The zone of `f`'s times for the header of the file, to stand right behind
// a time: "+05:30" behind the writer's local time, "Z" behind UTC, or, where
// the label does not give the offset (a rewritten file), a note that the
// time is the writer's local time at an unknown offset.
void readerAppendZone(std::string &out, const ReaderFile &f);
// The writer's UTC offset as "+05:30", or "" where the label does not give it.
std::string readerOffsetText(const ReaderFile &f);

// The earliest label time of the files (reads their first blocks), or 0.
int64_t readerFirstTime(std::vector<std::unique_ptr<ReaderFile>> &files);

// The exit status of a command that read `input`: 2 when a file could not be
// opened again while it was read (each is told on `err`), 1 when it showed
// damage, else 0. Tells on `err` of each file with protected values that the keys
// given unsealed none of them.
int readerStatus(ReaderInput &input, FILE *err, bool damaged);

// How much of each value the options ask to be shown.
TrcValueStyle readerValueStyle(const ReaderOptions &options);

// Reads the files of `options` once more for what --failed and --around
// select, and hands it to `filter`. Returns 0, or the exit status 2 with the
// reason printed to `err`.
int readerSelect(const ReaderOptions &options, ReaderFilter &filter, FILE *err);

// Opens the files of `options` into `input` and, when `filter` is given, sets
// it up from the same options (with --failed or --around, after a first
// reading of the files: readerSelect; --around then opens every file). Returns 0, or the exit
// status 2 with the reason printed to `err` ("no trace file to <what>" when nothing was found).
int readerOpen(const ReaderOptions &options, ReaderInput &input, ReaderFilter *filter, FILE *err,
               const char *what = "read");

int runText(const ReaderOptions &options, FILE *out, FILE *err);
int runJson(const ReaderOptions &options, FILE *out, FILE *err);
int runChrome(const ReaderOptions &options, FILE *out, FILE *err);
int runOtlp(const ReaderOptions &options, FILE *out, FILE *err);
int runInfo(const ReaderOptions &options, FILE *out, FILE *err);
int runStats(const ReaderOptions &options, FILE *out, FILE *err);
int runCheck(const ReaderOptions &options, FILE *out, FILE *err);
int runFollow(const ReaderOptions &options, FILE *out, FILE *err);

#endif  // KUVTRACE_READER_H
