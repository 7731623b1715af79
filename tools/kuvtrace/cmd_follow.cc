// tools/kuvtrace/cmd_follow.cc: --follow, reading trace files while their
// threads still write them.
//
// A block that is still being written waits for its rest. A rollover in place
// writes the new label first, so the walker, which looks at the label after
// every read, notices it at once and drops what that read brought. Once the
// rewrite is done (its writer let go of the lock it holds on the file while
// it rewrites, or the file was cut shorter than it was), the blocks shown
// since the old cycle mark are looked for behind the new label and its
// placeholders, by a hash of their bytes: the rewrite moved them there byte
// for byte. Found, the walk goes on behind them; not found (the reader was
// behind by more than the kept part), the file is read again from its label
// and the gap is told.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "KUVLog/format/kuv_format.h"
#include "fmt/format.h"
#include "reader_follow.h"
#include "trc_time.h"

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

int64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A rewrite that has not cut the file this long after its label changed
// stopped half-way (a failed write): the file is read as it stands.
constexpr int64_t kRolloverPatienceMs = 1000;
constexpr int64_t kRolloverStillMs = 30;

// A rewrite by this library goes on as long as its writer holds the lock on
// the file's first byte (the kernel drops it when the writer dies): the kept
// part may still be moving however long the writes pause meanwhile.
constexpr int64_t kRewriteHeldPatienceMs = 10000;

bool writerRewriting(int fd) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Where the blocks that `walked` framed since its last hashFrom() end in the
// file open on `fd`, rewritten to begin with them at `start`: the blocks from
// there on that trcHashedKind takes must hash as they did. False when they
// are not there.
bool keptPartEnd(int fd, uint64_t start, const TrcWalker &walked, uint64_t *end) {
  TrcWalker w(fd, 1 << 16);
  w.skipTo(start);
  TrcHash h;
  uint64_t bytes = 0;
  TrcBlock b;
  while (bytes < walked.hashed()) {
    if (w.next(b) != TrcWalk::Block) return false;
    if (!trcHashedKind(b)) continue;
    h.add(b.payload - b.headSize, b.headSize + b.length);
    bytes += b.headSize + b.length;
  }
  if (bytes != walked.hashed() || h.value() != walked.hash()) return false;
  *end = w.offset();
  return true;
}

}  // namespace

ReaderFollower::ReaderFollower(const ReaderOptions &options, ReaderOut &out)
    : options_(options), out_(out) {
  style_.maxBytes = options.maxBytes;
  style_.whole = options.whole;
  if (options_.followOpenFiles < 1) options_.followOpenFiles = 1;
}

ReaderFollower::~ReaderFollower() {
  if (inotify_ >= 0) close(inotify_);
}

void ReaderFollower::watchFolder(const std::string &folder) {
  if (inotify_ < 0) return;
  const int wd = inotify_add_watch(inotify_, folder.c_str(),
                                   IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  if (wd >= 0) watches_[wd] = folder;
}

bool ReaderFollower::start(std::string &error) {
  std::error_code ec;
  for (const std::string &p : options_.paths)
    if (std::filesystem::is_directory(p, ec)) folders_.push_back(p);
  // The thread filter and the keys; the files come one at a time below, so
  // that no more than the bound of descriptors is ever open.
  ReaderOptions setup = options_;
  setup.paths.clear();
  if (!input_.open(setup, true, error)) return false;
  std::vector<TrcFoundFile> paths;
  if (!trcFindFiles(options_.paths, paths, error)) return false;
  if (!filter_.init(options_, localNowMs(), error)) return false;
  if (options_.json)
    json_ = std::make_unique<JsonPrinter>(out_, style_, filter_);
  else
    text_ = std::make_unique<TextPrinter>(out_, style_, filter_);

  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (const std::string &folder : folders_) {
    watchFolder(folder);
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) watchFolder(it->path().string());
  }
  for (const std::string &p : options_.paths)
    if (!std::filesystem::is_directory(p, ec))
      watchFolder(std::filesystem::path(p).parent_path().empty()
                      ? std::string(".")
                      : std::filesystem::path(p).parent_path().string());
  for (const TrcFoundFile &p : paths)
    if (!track(p, false, error)) return false;
  return true;
}

bool ReaderFollower::track(const TrcFoundFile &file, bool dirty, std::string &error) {
  known_[file.path] = SIZE_MAX;
  const size_t before = input_.files().size();
  if (!input_.add(file, true, error)) return false;
  if (input_.files().size() == before) return true;  // not a thread the options want
  known_[file.path] = before;
  state_.emplace_back();
  Followed &st = state_.back();
  ReaderFile &f = *input_.files().back();
  f.walker->watchLabel();
  struct stat s;
  if (fstat(f.fd, &s) == 0) {
    st.dev = s.st_dev;
    st.ino = s.st_ino;
    st.owner = s.st_uid;
  }
  st.lastUse = ++uses_;
  st.dirty = dirty;
  open_++;
  keepWithinBound();
  return true;
}

void ReaderFollower::closeOne(size_t i) {
  ReaderFile &f = *input_.files()[i];
  if (f.fd < 0) return;
  f.walker->detach();
  close(f.fd);
  f.fd = -1;
  open_--;
}

void ReaderFollower::keepWithinBound() {
  while (open_ > options_.followOpenFiles) {
    size_t oldest = SIZE_MAX;
    for (size_t i = 0; i < state_.size(); i++)
      if (input_.files()[i]->fd >= 0 &&
          (oldest == SIZE_MAX || state_[i].lastUse < state_[oldest].lastUse))
        oldest = i;
    if (oldest == SIZE_MAX) return;
    closeOne(oldest);
  }
}

bool ReaderFollower::ensureOpen(size_t i) {
  ReaderFile &f = *input_.files()[i];
  Followed &st = state_[i];
  st.lastUse = ++uses_;
  if (f.fd >= 0) return true;
  const int fd = trcOpenTraceFile(f.path, f.given);
  if (fd < 0) return false;  // gone for now; looked at again later
  struct stat s;
  // Another file under a name found in a folder is read only when it has the
  // first one's owner: a folder on the way may have become a link to another
  // user's files.
  if (fstat(fd, &s) != 0 || (!f.given && s.st_uid != st.owner)) {
    close(fd);
    return false;
  }
  f.fd = fd;
  open_++;
  f.walker->attach(fd);
  if (s.st_dev != st.dev || s.st_ino != st.ino) {
    // Another file under the same name: read from its label.
    st.dev = s.st_dev;
    st.ino = s.st_ino;
    st.markSeen = st.rolling = false;
    st.sizeBefore = 0;
    f.decoder->restart();
  }
  keepWithinBound();
  return true;
}

void ReaderFollower::printEvent(ReaderFile &f, const TrcEvent &e) {
  if (text_) {
    if (e.kind == TrcEventKind::Label && e.offset == 0) text_->legend(f);
    text_->event(f, e);
  } else {
    json_->event(f, e);
  }
}

// Whether the rollover noticed in file `i` is over, and if so reads on: behind
// the blocks already shown when they are found in the new file, from its label
// otherwise.
bool ReaderFollower::rolloverDone(size_t i) {
  ReaderFile &f = *input_.files()[i];
  Followed &st = state_[i];
  TrcWalker &w = *f.walker;
  // The rewrite moves the kept part inside the file as it is and cuts it at
  // the end: done once its writer lets go of the file, and (for writers that
  // do not say) once the file is shorter than before, or when it has not
  // changed for a while.
  const uint64_t size = w.size();
  struct stat s;
  const int64_t changeNs =
      fstat(f.fd, &s) == 0 ? static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec
                           : -1;
  const int64_t now = monotonicMs();
  if (size != st.rollingSize || changeNs != st.rollingChangeNs) {
    st.rollingSize = size;
    st.rollingChangeNs = changeNs;
    st.rollingStillSinceMs = now;
  }
  if (writerRewriting(f.fd) && now - st.rollingSinceMs < kRewriteHeldPatienceMs) return false;
  if (size >= st.sizeBefore && now - st.rollingStillSinceMs < kRolloverStillMs &&
      now - st.rollingSinceMs < kRolloverPatienceMs)
    return false;  // still moving the kept part
  uint64_t resumeAt = 0;
  // The label the search below looks behind, read before any of the blocks.
  std::vector<uint8_t> head;
  if (st.markSeen) {
    // The new label, then the placeholders, then the kept part: the blocks
    // from the old cycle mark on, with pads among them. A kept part may
    // itself begin with what looks like a placeholder, so every count of
    // them is tried, the most first (with nothing read behind the mark yet,
    // all of them match).
    constexpr uint64_t kStep = LOG_PLACEHOLDER_SIZE;
    head.resize(LOG_LABEL_SIZE + kStep * 4096);
    head.resize(w.peek(0, head.data(), head.size()));
    uint64_t placeholders = 0;
    while (LOG_LABEL_SIZE + kStep * (placeholders + 1) <= head.size() &&
           memcmp(head.data() + LOG_LABEL_SIZE + kStep * placeholders, LOG_PLACEHOLDER, kStep) == 0)
      placeholders++;
    for (uint64_t k = placeholders + 1; head.size() >= LOG_LABEL_SIZE && f.fd >= 0 && k-- > 0;)
      if (keptPartEnd(f.fd, LOG_LABEL_SIZE + kStep * k, w, &resumeAt)) break;
    // The search takes a while, and a writer that runs ahead may begin its
    // next rewrite meanwhile: what was found (or not) counts only if the
    // label stayed. Otherwise that rewrite is waited for like the first.
    uint8_t now[LOG_LABEL_SIZE];
    if (head.size() >= LOG_LABEL_SIZE &&
        (w.peek(0, now, sizeof now) != sizeof now || memcmp(now, head.data(), sizeof now) != 0)) {
      st.rollingSinceMs = st.rollingStillSinceMs = monotonicMs();
      st.rollingSize = UINT64_MAX;
      return false;
    }
  }
  st.rolling = false;
  st.sizeBefore = 0;
  if (resumeAt != 0) {
    // The label the blocks were found behind is the one to watch: one that
    // came later is a rewrite still to notice.
    w.rebase(resumeAt, head.data());
    f.decoder->rolledOver();
    if (text_)
      text_->note(f, "the file rolled over in place: reading on behind the blocks already shown");
    else
      json_->rollover(f, false, 0, 0);
    return true;
  }
  const int64_t lastShown = f.decoder->lastMs();
  f.decoder->restart();
  st.markSeen = false;
  TrcEvent e;
  // The new label gives the moment from which the file holds blocks again.
  if (f.decoder->next(e) == TrcNext::Event) {
    const int64_t keptFrom = f.decoder->label().seen ? f.decoder->labelMs() : lastShown;
    if (text_) {
      text_->note(f, fmt::format("blocks not shown: the file rolled over before they were read; "
                                 "any traced between {} and {} are lost",
                                 readerStamp(f, lastShown), readerStamp(f, keptFrom)));
    } else {
      json_->rollover(f, true, lastShown, keptFrom);
    }
    printEvent(f, e);
  }
  return true;
}

size_t ReaderFollower::drain(size_t i) {
  ReaderFile &f = *input_.files()[i];
  Followed &st = state_[i];
  if (!ensureOpen(i)) return 0;
  // Size and time before reading: a block written while this reads makes
  // the next look read again.
  struct stat s;
  if (fstat(f.fd, &s) == 0) {
    st.size = s.st_size;
    st.changeNs = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  }
  if (st.rolling && !rolloverDone(i)) return 0;
  size_t events = 0;
  for (;;) {
    TrcEvent e;
    while (f.decoder->next(e) == TrcNext::Event) {
      events++;
      if (e.kind == TrcEventKind::CycleMark) {
        // The rolling part begins behind it: what a rewrite keeps.
        f.walker->hashFrom();
        st.markSeen = true;
      }
      printEvent(f, e);
    }
    // The end of the blocks read, not the file's size: a mapped writer's
    // file is longer by the space it reserved, and is cut back to its
    // blocks before a rewrite begins, which is no sign of its end.
    if (f.walker->offset() > st.sizeBefore) st.sizeBefore = f.walker->offset();
    if (!f.walker->labelChanged()) break;
    st.rolling = true;
    st.rollingSinceMs = st.rollingStillSinceMs = monotonicMs();
    st.rollingSize = UINT64_MAX;
    if (!rolloverDone(i)) break;
  }
  return events;
}

void ReaderFollower::findNewFiles() {
  if (folders_.empty()) return;
  std::vector<TrcFoundFile> found;
  std::string error;
  if (!trcFindFiles(folders_, found, error)) return;
  for (const TrcFoundFile &p : found)
    if (!known_.count(p.path)) track(p, true, error);  // one that fails is looked at no more
}

size_t ReaderFollower::poll() {
  findNewFiles();
  size_t events = 0;
  for (size_t i = 0; i < state_.size(); i++) {
    Followed &st = state_[i];
    struct stat s;
    const bool unchanged =
        !st.rolling && input_.files()[i]->fd < 0 &&
        stat(input_.files()[i]->path.c_str(), &s) == 0 && s.st_size == st.size &&
        static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec == st.changeNs;
    if (!unchanged) events += drain(i);
    st.dirty = false;
  }
  out_.flush();
  return events;
}

size_t ReaderFollower::pollWatched() {
  if (inotify_ < 0) return poll();
  alignas(struct inotify_event) char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        overflow_ = true;
        continue;
      }
      auto folder = watches_.find(ev->wd);
      if (folder == watches_.end() || ev->len == 0) continue;
      const std::string path = folder->second + "/" + ev->name;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) watchFolder(path);
        rescan_ = true;
        continue;
      }
      auto it = known_.find(path);
      if (it == known_.end())
        rescan_ = true;
      else if (it->second != SIZE_MAX)
        state_[it->second].dirty = true;
    }
  }
  if (overflow_) {
    overflow_ = rescan_ = false;
    return poll();
  }
  if (rescan_) {
    rescan_ = false;
    findNewFiles();
  }
  size_t events = 0;
  for (size_t i = 0; i < state_.size(); i++) {
    if (!state_[i].dirty && !state_[i].rolling) continue;
    state_[i].dirty = false;
    events += drain(i);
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
  follower.poll();
  while (!stopRequested) {
    if (follower.watchDescriptor() < 0) {
      usleep(static_cast<useconds_t>(options.followPollMs) * 1000);
      follower.poll();
      continue;
    }
    // inotify wakes the reader; a look at every file now and then catches
    // what it cannot tell (files given by a path whose folder is not watched).
    struct pollfd p = {follower.watchDescriptor(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready > 0)
      follower.pollWatched();
    else if (ready == 0)
      follower.poll();
  }
  return 0;
}
