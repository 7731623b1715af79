// tools/kuvtrace/reader_progress.cc: the progress line.
#include "reader_progress.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "fmt/format.h"

namespace {

// Draws the progress line from a thread that lives as long as the object. The constructor notes
// the byte count so far and starts the thread if the line is wanted; run() wakes at intervals and
// has draw() print the bytes read since. The destructor sets stop_ under the mutex, wakes the
// thread and joins it before it looks at drawn_ or wipes the line, so the two never write at once.
std::string size(double bytes) {
  if (bytes >= 1e9) return fmt::format("{:.2f} GB", bytes / 1e9);
  if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
  return fmt::format("{:.0f} kB", bytes / 1e3);
}

}  // namespace

ReaderProgress::ReaderProgress(FILE *err, uint64_t totalBytes, ReaderProgressMode mode,
                               int afterMs)
    : err_(err), total_(totalBytes), start_(trcBytesReadSoFar()), afterMs_(afterMs) {
  const bool watched = mode == ReaderProgressMode::Always ||
                       (mode == ReaderProgressMode::Auto && isatty(fileno(err)));
  if (watched) thread_ = std::thread([this] { run(); });
}

ReaderProgress::~ReaderProgress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (drawn_) {
    fputs("\r\033[K", err_);
    fflush(err_);
  }
}

void ReaderProgress::run() {
  const auto begin = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait gives back stop_: a timeout draws, a stop ends the loop without waiting out the
  // interval.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(afterMs_ < 250 ? afterMs_ + 1 : 250),
                         [this] { return stop_; })) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (seconds * 1000 >= afterMs_) draw(seconds);
  }
}

void ReaderProgress::draw(double seconds) {
  const double done = static_cast<double>(trcBytesReadSoFar() - start_);
  const double rate = seconds > 0 ? done / seconds : 0;
  std::string line = fmt::format("\r{} of {} read, {}/s", size(done),
                                 size(static_cast<double>(total_)), size(rate));
  // With 200 MB of 1000 MB read in 10 s, the rate is 20 MB/s and 40 s are left.
  if (rate > 0 && done < static_cast<double>(total_))
    line += fmt::format(", {:.0f} s left", (static_cast<double>(total_) - done) / rate);
  // Clears what a longer line before this one left behind.
  line += "\033[K";
  fputs(line.c_str(), err_);
  fflush(err_);
  drawn_ = true;
}
