// KUVLog/log_write_whole.cc: the one loop that puts bytes into a file at an
// offset until they are all in or the file refuses more.
//
// Its callers decide what a refusal means (a block cut off again, a file not
// made, a rewrite stopped); this file only writes.
#include <errno.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

extern "C" int64_t logWriteWhole(int fd, const struct iovec *pieces, int count, int64_t offset,
                                 int vectored, int (*goOn)(int64_t next)) {
  if (count <= 0 || count > LOG_WRITE_MAX_PIECES) return 0;
  int64_t total = 0;
  for (int i = 0; i < count; i++) total += static_cast<int64_t>(pieces[i].iov_len);
  // The caller's pieces go out as they are; only a short write makes a copy
  // of them to move past what the file took.
  struct iovec rest[LOG_WRITE_MAX_PIECES];
  const struct iovec *next = pieces;
  int first = 0;
  int64_t done = 0;
  while (done < total) {
    const off_t at = static_cast<off_t>(offset + done);
    ssize_t n = count == 1 && vectored == 0
                    ? pwrite(fd, next[first].iov_base, next[first].iov_len, at)
                    : pwritev(fd, next + first, count - first, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
    if (done == total) break;
    if (goOn != nullptr && goOn(static_cast<int64_t>(at) + n) == 0) break;
    if (next == pieces) {
      for (int i = 0; i < count; i++) rest[i] = pieces[i];
      next = rest;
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
  return done;
}
