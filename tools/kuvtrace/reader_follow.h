// tools/kuvtrace/reader_follow.h: the follower behind --follow, on top of
// what the commands share (reader.h). Its own header: only the follow command
// and its tests use it.
#ifndef KUVTRACE_READER_FOLLOW_H
#define KUVTRACE_READER_FOLLOW_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader.h"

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
    uid_t owner = 0;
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
  // Adds a file to follow (`dirty`: read it at the next look); false with
  // `error` set when it cannot be opened.
  bool track(const TrcFoundFile &file, bool dirty, std::string &error);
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

#endif  // KUVTRACE_READER_FOLLOW_H
