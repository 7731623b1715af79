// tools/kuvtrace/cmd_follow.cc: --follow, reading trace files while their
// threads still write them.
//
// A block that is still being written waits for its rest. A rewrite in place
// (the file rolled over) shows as a file shorter than what was read, or as a
// new label block at offset 0; the file is then read again from the start.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "reader.h"

namespace {

std::atomic<bool> stopRequested{false};

void onStop(int) {
  stopRequested = true;
}

int64_t localNowMs() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  return (static_cast<int64_t>(now) + tm.tm_gmtoff) * 1000;
}

}  // namespace

ReaderFollower::ReaderFollower(const ReaderOptions &options, ReaderOut &out)
    : options_(options), out_(out) {
  style_.maxBytes = options.maxBytes;
  style_.whole = options.whole;
}

bool ReaderFollower::start(std::string &error) {
  std::error_code ec;
  for (const std::string &p : options_.paths)
    if (std::filesystem::is_directory(p, ec)) folders_.push_back(p);
  if (!input_.open(options_, true, error)) return false;
  if (!filter_.init(options_, localNowMs(), error)) return false;
  if (options_.json)
    json_ = std::make_unique<JsonPrinter>(out_, style_, filter_);
  else
    text_ = std::make_unique<TextPrinter>(out_, style_, filter_);
  return true;
}

bool ReaderFollower::rewritten(ReaderFile &f, Seen &seen) {
  struct stat st;
  if (fstat(f.descriptor(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) < f.walker->offset()) return true;
  if (!seen.haveLabel) return false;
  uint8_t now[28];
  return f.walker->peek(0, now, sizeof now) == sizeof now && memcmp(now, seen.label, 28) != 0;
}

size_t ReaderFollower::poll() {
  if (!folders_.empty()) {
    std::vector<std::string> found;
    std::string error;
    if (trcExpandPaths(folders_, found, error)) {
      std::set<std::string> known;
      for (auto &f : input_.files()) known.insert(f->path);
      for (const std::string &p : found)
        if (!known.count(p)) input_.add(p, true, error);
    }
  }
  seen_.resize(input_.files().size());
  size_t events = 0;
  for (size_t i = 0; i < input_.files().size(); i++) {
    ReaderFile &f = *input_.files()[i];
    Seen &seen = seen_[i];
    if (rewritten(f, seen)) {
      if (text_)
        text_->note(f,
                    "the file was rewritten in place: reading it again from its new label block");
      f.decoder->restart();
      seen.haveLabel = false;
    }
    TrcEvent e;
    while (f.decoder->next(e) == TrcNext::Event) {
      events++;
      if (e.kind == TrcEventKind::Label && e.offset == 0) {
        seen.haveLabel = f.walker->peek(0, seen.label, sizeof seen.label) == sizeof seen.label;
        if (text_) text_->legend(f);
      }
      if (text_)
        text_->event(f, e);
      else
        json_->event(f, e);
    }
  }
  out_.flush();
  return events;
}

int runFollow(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderOut w(out);
  ReaderFollower follower(options, w);
  std::string error;
  if (!follower.start(error)) {
    fprintf(err, "kuvtrace: %s\n", error.c_str());
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!stopRequested) {
    follower.poll();
    usleep(static_cast<useconds_t>(options.followPollMs) * 1000);
  }
  return 0;
}
