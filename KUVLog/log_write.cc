// KUVLog/log_write.cc: putting one finished block into a thread's trace file.
//
// Every block goes to the file with one positioned write at fileSize, so a
// reader finds whole blocks up to the last finished operation even when the
// process dies; a thread under the setting "Mapped" stores it through its
// mapping instead (log_map.cc) while that holds. Building the bytes is
// log_format.cc's work, not this file's.
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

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

// Whether a block of `length` bytes may go in at fileSize: its offsets must
// fit, and a write that starts at the file size limit raises SIGXFSZ while
// one that would pass it comes up short, so such a block is not written at all.
bool admitBlock(const LogThread *context, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX - context->fileSize)) return false;
  return withinFileLimit(static_cast<int64_t>(context->fileSize) + static_cast<int64_t>(length),
                         context->timeNow) != 0;
}

// After a short write: 1 when the rest may follow at `next`. A short write
// may be the limit, lowered since it was read: the rest would start at it
// and raise SIGXFSZ.
int roomBehindShortWrite(int64_t next) {
  const uint32_t now = static_cast<uint32_t>(std_timer_ms());
  readFileLimit(now);
  return withinFileLimit(next + 1, now);
}

// Counts a block that went in whole; one that did not is cut off again, so
// the file stays a sequence of whole blocks and the next block goes where
// this one began.
int finishBlock(LogThread *context, size_t done, size_t length) {
  if (done == length) {
    context->fileSize += static_cast<int32_t>(length);
    return 1;
  }
  if (done > 0) (void)ftruncate(context->fd, context->fileSize);
  return 0;
}

}  // namespace

extern "C" {

void logFileLimitRefresh(void) {
  readFileLimit(static_cast<uint32_t>(std_timer_ms()));
}

int logWithinFileLimit(int64_t end) {
  return withinFileLimit(end, static_cast<uint32_t>(std_timer_ms()));
}

int logWriteBuffer(LogThread *context, const uint8_t *bytes, size_t length) {
  if (context->mapMode != 0 && context->fd != 0) {
    const struct iovec piece = {const_cast<uint8_t *>(bytes), length};
    const int stored = logMapWrite(context, &piece, 1);
    if (stored >= 0) return stored;
  }
  if (context->fd == 0 || !admitBlock(context, length)) return 0;
  // A regular file may take a block in parts (a signal, a nearly full disk):
  // the rest follows until the block is whole or the file refuses more.
  const struct iovec piece = {const_cast<uint8_t *>(bytes), length};
  const int64_t done =
      logWriteWhole(context->fd, &piece, 1, context->fileSize, 0, roomBehindShortWrite);
  return finishBlock(context, static_cast<size_t>(done), length);
}

int logWriteBlock(LogThread *context, const struct iovec *pieces, int count) {
  if (context->fd == 0 || count <= 0 || count > LOG_WRITE_MAX_PIECES) return 0;
  if (count == 1)
    return logWriteBuffer(context, static_cast<const uint8_t *>(pieces[0].iov_base),
                          pieces[0].iov_len);
  size_t total = 0;
  for (int i = 0; i < count; i++) total += pieces[i].iov_len;
  if (context->mapMode != 0) {
    const int stored = logMapWrite(context, pieces, count);
    if (stored >= 0) return stored;
  }
  if (total <= kGatherLimit) {
    uint8_t gathered[kGatherLimit];
    size_t at = 0;
    for (int i = 0; i < count; i++) {
      if (pieces[i].iov_len > 0) memcpy(gathered + at, pieces[i].iov_base, pieces[i].iov_len);
      at += pieces[i].iov_len;
    }
    return logWriteBuffer(context, gathered, total);
  }
  if (!admitBlock(context, total)) return 0;
  const int64_t done =
      logWriteWhole(context->fd, pieces, count, context->fileSize, 1, roomBehindShortWrite);
  return finishBlock(context, static_cast<size_t>(done), total);
}

}  // extern "C"
