// KUVLog/log_file.cc: making a thread's trace file in the run folder, label
// and all.
//
// A file shows up under its name only once its label is in it, so no kill
// leaves an empty trace file behind, and nothing that already stands in the
// shared folder is opened, followed or changed. Writing blocks into the file
// afterwards is log_write.cc's work.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "KUVLog/platform/log_platform.h"

namespace {

// Names tried one after the other (the plain one, then the suffixes behind
// the hint) before the search looks for a free one (freeSuffixAfter), and the
// tries of one search in all.
constexpr uint32_t kSuffixesOneByOne = 8;
constexpr uint32_t kMaxNameTries = 64;
// (second << 32) | the last suffix given in that second: where the search for
// a free name starts, so a pool of short-lived threads does not try every
// taken name again. Only a hint: a stale value costs a few more tries, and a
// library loaded again starts without it.
std::atomic<uint64_t> suffixHint{0};

struct Names {
  char base[LOG_PATH_SIZE];  // "<process> D<second> P<pid> T<thread>"
  uint32_t second;
  int folder;                // the run folder (logRunFolder)
  char name[LOG_PATH_SIZE];  // the name being tried
};

// Forms the name with `suffix` (0: none); false when the file's path in the
// run folder would not fit in LOG_PATH_SIZE bytes.
bool formName(Names *names, uint32_t suffix) {
  int length = suffix == 0 ? snprintf(names->name, LOG_PATH_SIZE, "%s.trc", names->base)
                           : snprintf(names->name, LOG_PATH_SIZE, "%s_%u.trc", names->base, suffix);
  return length >= 0 && strlen(logFolder) + 1 + static_cast<size_t>(length) < LOG_PATH_SIZE;
}

// True when nothing stands under the name with `suffix`: a look at the entry,
// which opens and follows nothing.
bool isFreeName(Names *names, uint32_t suffix) {
  struct stat status;
  return formName(names, suffix) &&
         fstatat(names->folder, names->name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A free suffix behind the taken suffix `taken`, 0 when none is found. The
// steps double until a free one turns up, then halve back to the first free
// one behind a taken one: a few dozen looks however many names of this second
// are taken, and the suffixes stay close to the taken ones, load after load.
uint32_t freeSuffixAfter(Names *names, uint32_t taken) {
  uint32_t step = 1, free;
  for (;;) {
    if (taken > UINT32_MAX - step) return 0;
    free = taken + step;
    if (isFreeName(names, free)) break;
    taken = free;
    step *= 2;
  }
  while (free - taken > 1) {
    const uint32_t middle = taken + (free - taken) / 2;
    if (isFreeName(names, middle)) {
      free = middle;
    } else {
      taken = middle;
    }
  }
  return free;
}

// Gives the file a name with `place(names)`, which returns 0 when the name was
// free, -1 with errno set otherwise. The name holds only the second, the
// process and the thread identifier, which the thread library hands out again
// once a thread has ended: when it is taken, "_1", "_2", ... go before ".trc".
// Returns 0, or the errno of the last try.
template <typename Place>
int placeUnderFreeName(Names *names, Place place) {
  uint32_t suffix = 0;
  for (uint32_t tries = 1;; tries++) {
    if (!formName(names, suffix)) return ENAMETOOLONG;
    if (place(names) == 0) {
      if (suffix != 0) {
        suffixHint.store((static_cast<uint64_t>(names->second) << 32) | suffix,
                         std::memory_order_relaxed);
      }
      return 0;
    }
    if (errno != EEXIST) return errno;
    if (tries == kMaxNameTries) return EEXIST;
    if (suffix == 0) {
      const uint64_t hint = suffixHint.load(std::memory_order_relaxed);
      suffix = (hint >> 32) == names->second ? static_cast<uint32_t>(hint) : 0;
    }
    suffix = tries < kSuffixesOneByOne ? suffix + 1 : freeSuffixAfter(names, suffix);
    if (suffix == 0) return EEXIST;
  }
}

bool writeLabel(int fd, const BlockBuffer *label) {
  if (logWithinFileLimit(label->fill) == 0) return false;
  const struct iovec piece = {const_cast<uint8_t *>(label->data), static_cast<size_t>(label->fill)};
  return logWriteWhole(fd, &piece, 1, 0, 0, nullptr) == label->fill;
}

// An unnamed file in the run folder, labelled, then linked under a free name.
// Returns the descriptor, 0 when the file cannot be made, or -1 when this
// system or file system allows no unnamed files (or gives them no names).
int createUnnamed(Names *names, const BlockBuffer *label) {
  int fd = logPlatformOpenUnnamed(names->folder);
  if (fd < 0) return -1;
  if (!writeLabel(fd, label)) {
    close(fd);
    return 0;
  }
  const int error = placeUnderFreeName(
      names, [&](Names *n) { return logPlatformNameUnnamed(fd, n->folder, n->name); });
  if (error == 0) {
    // The unnamed file's descriptor reads as deleted wherever open files are
    // listed: the named file is opened again, if it is still this very file.
    int named = openat(names->folder, names->name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat was, is;
    if (named >= 0 && fstat(fd, &was) == 0 && fstat(named, &is) == 0 && was.st_dev == is.st_dev &&
        was.st_ino == is.st_ino) {
      close(fd);
      return logDescriptorPlace(named);
    }
    if (named >= 0) close(named);
    return logDescriptorPlace(fd);
  }
  close(fd);
  return error == ENOENT || error == EPERM || error == EOPNOTSUPP ? -1 : 0;
}

// A file made exclusively under a free name, then labelled; a file that does
// not take its label is removed again, since it is no trace file and would
// hold its name.
int createNamed(Names *names, const BlockBuffer *label) {
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = -1;
  const int error = placeUnderFreeName(names, [&](Names *n) {
    fd = openat(n->folder, n->name, flags, 0666);
    return fd < 0 ? -1 : 0;
  });
  if (error != 0) return 0;
  if (!writeLabel(fd, label)) {
    close(fd);
    unlinkat(names->folder, names->name, 0);
    return 0;
  }
  return logDescriptorPlace(fd);
}

}  // namespace

extern "C" {

int logCreateTraceFile(const BlockBuffer *label) {
  Names names;
  names.second = static_cast<uint32_t>(std_time());
  int length =
      snprintf(names.base, sizeof names.base, "%s D%08X P%d T%d", logProcessName, names.second,
               static_cast<int>(getpid()), static_cast<int32_t>(logThreadId()));
  if (length < 0 || length >= static_cast<int>(sizeof names.base)) return 0;
  // Only in the folder start-up opened and checked (or its checked successor):
  // a path could lead through another user's link.
  names.folder = logRunFolder();
  if (names.folder < 0) return 0;
  if (logDescriptorBeginCreate() == 0) return 0;
  int fd = createUnnamed(&names, label);
  if (fd < 0) fd = createNamed(&names, label);
  logDescriptorEndCreate();
  return fd;
}

}  // extern "C"
