// tools/kuvtrace/reader_fds.cc: the files being read and their descriptors:
// at most a bound open at once, whatever the number of files; a file closed to
// make room is opened again by its path, and only while that still names the
// file first opened (or, for a file found in a folder, the file listed).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "reader.h"

namespace {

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

bool readerOpenOnItsOwn(ReaderFile &f, std::string &error) {
  f.fd = trcOpenTraceFile(f.path, f.given);
  struct stat st{};
  const bool opened = f.fd >= 0 && fstat(f.fd, &st) == 0;
  if (opened && !replacedSinceListed(f, st)) return true;
  error = openFailure(f, opened);
  return false;
}
