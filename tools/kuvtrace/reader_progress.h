// tools/kuvtrace/reader_progress.h: a progress line on standard error while
// a command reads for longer than a second: bytes read of the total, rate
// and time left.
//
// It is drawn only where a person watches (standard error is a terminal)
// unless asked for, and never with --quiet. It counts what the file readers
// report (trcNoteBytesRead); it reads nothing itself.
#ifndef KUVTRACE_READER_PROGRESS_H
#define KUVTRACE_READER_PROGRESS_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "trc_walk.h"

enum class ReaderProgressMode { Auto, Always, Never };

class ReaderProgress {
 public:
  // Draws on `err` every quarter second, from `afterMs` on, while the
  // object lives: with Auto only when `err` is a terminal.
  ReaderProgress(FILE *err, uint64_t totalBytes, ReaderProgressMode mode, int afterMs = 1000);
  // Stops, and wipes the line if it drew one.
  ~ReaderProgress();
  ReaderProgress(const ReaderProgress &) = delete;
  ReaderProgress &operator=(const ReaderProgress &) = delete;

 private:
  void run();
  void draw(double seconds);

  FILE *err_;
  uint64_t total_, start_;
  int afterMs_;
  bool drawn_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

#endif  // KUVTRACE_READER_PROGRESS_H
