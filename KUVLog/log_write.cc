// KUVLog/log_write.cc: putting one finished block into a thread's trace file.
//
// Every block goes to the file with one positioned write at fileSize, so a
// reader finds whole blocks up to the last finished operation even when the
// process dies. Building the bytes is log_format.cc's work, not this file's.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

constexpr int kMaxPieces = 8;
// Blocks up to this size are gathered into one buffer: a plain pwrite costs
// less than a pwritev of the same pieces.
constexpr size_t kGatherLimit = 512;

// The soft RLIMIT_FSIZE as last read: -1 before the first read, INT64_MAX
// for none. Reading it costs a system call, so it is read when a context is
// made, when a write would pass the value last read, and about once a second
// besides, for a host that lowers its limit while it runs.
std::atomic<int64_t> fileLimit{-1};
std::atomic<uint32_t> fileLimitReadAt{0};  // low 32 bits of the timer ms of the last read
constexpr int32_t kFileLimitAge = 1000;

int64_t readFileLimit(uint32_t now) {
  struct rlimit limit;
  int64_t value = INT64_MAX;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(INT64_MAX)) {
    value = static_cast<int64_t>(limit.rlim_cur);
  }
  fileLimit.store(value, std::memory_order_relaxed);
  fileLimitReadAt.store(now, std::memory_order_relaxed);
  return value;
}

// `now` is any recent reading of the timer's low 32 bits: a block write
// passes the one its trace operation took, so the check costs no clock read.
// Another thread's later reading counts as recent; a clock that stepped by a
// second or more either way reads the limit again.
int withinFileLimit(int64_t end, uint32_t now) {
  int64_t limit = fileLimit.load(std::memory_order_relaxed);
  const int32_t age = static_cast<int32_t>(now - fileLimitReadAt.load(std::memory_order_relaxed));
  if (limit < 0 || end > limit || age >= kFileLimitAge || age <= -kFileLimitAge) {
    limit = readFileLimit(now);
  }
  return end <= limit ? 1 : 0;
}

}  // namespace

extern "C" {

void logFileLimitRefresh(void) {
  readFileLimit(static_cast<uint32_t>(std_timer_ms()));
}

int logWithinFileLimit(int64_t end) {
  return withinFileLimit(end, static_cast<uint32_t>(std_timer_ms()));
}

int logWriteBlock(LogThread *context, const struct iovec *pieces, int count) {
  if (context->fd == 0 || count <= 0 || count > kMaxPieces) return 0;
  struct iovec rest[kMaxPieces];
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    rest[i] = pieces[i];
    total += pieces[i].iov_len;
  }
  if (total > static_cast<size_t>(INT32_MAX - context->fileSize)) return 0;
  // A write that starts at the limit raises SIGXFSZ, and one that would pass
  // it comes up short: such a block is not written at all.
  if (withinFileLimit(static_cast<int64_t>(context->fileSize) + static_cast<int64_t>(total),
                      context->timeNow) == 0) {
    return 0;
  }
  uint8_t gathered[kGatherLimit];
  if (count > 1 && total <= kGatherLimit) {
    size_t at = 0;
    for (int i = 0; i < count; i++) {
      if (pieces[i].iov_len > 0) memcpy(gathered + at, pieces[i].iov_base, pieces[i].iov_len);
      at += pieces[i].iov_len;
    }
    rest[0] = {gathered, total};
    count = 1;
  }

  // A regular file may take a block in parts (a signal, a nearly full disk):
  // the rest follows until the block is whole or the file refuses more.
  size_t done = 0;
  int first = 0;
  while (done < total) {
    const off_t at = static_cast<off_t>(context->fileSize) + static_cast<off_t>(done);
    ssize_t n = count - first == 1
                    ? pwrite(context->fd, rest[first].iov_base, rest[first].iov_len, at)
                    : pwritev(context->fd, rest + first, count - first, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    // A short write may be the limit, lowered since it was read: the rest
    // would start at it and raise SIGXFSZ.
    if (done < total) {
      logFileLimitRefresh();
      if (logWithinFileLimit(static_cast<int64_t>(at) + n + 1) == 0) break;
    }
    while (first < count && static_cast<size_t>(n) >= rest[first].iov_len) {
      n -= static_cast<ssize_t>(rest[first].iov_len);
      first++;
    }
    if (first < count) {
      rest[first].iov_base = static_cast<uint8_t *>(rest[first].iov_base) + n;
      rest[first].iov_len -= static_cast<size_t>(n);
    }
  }
  if (done == total) {
    context->fileSize += static_cast<int32_t>(total);
    return 1;
  }
  // A block that did not go in whole is cut off again, so the file stays a
  // sequence of whole blocks; the next block goes where this one began.
  if (done > 0) (void)ftruncate(context->fd, context->fileSize);
  return 0;
}

}  // extern "C"
