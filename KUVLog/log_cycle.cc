// KUVLog/log_cycle.cc: holding a thread's trace file below its maximum size.
//
// Past half the maximum a cycle mark starts the rolling part of the file; past
// the maximum the rolling part moves to the front behind a new label and the
// rest is cut off. Runs only at call starts, in place, through one 4096-byte
// buffer. Block layouts are log_format.cc's.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

constexpr int32_t kCopyBufferSize = 4096;
constexpr int32_t kPlaceholderSize = 3;
const uint8_t kCycleMark[3] = {0x00, 0x01, 0x00};

bool readFully(int fd, uint8_t *buffer, int32_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pread(fd, buffer, static_cast<size_t>(count), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    count -= static_cast<int32_t>(n);
    offset += n;
  }
  return true;
}

bool writeFully(int fd, const uint8_t *data, int32_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pwrite(fd, data, static_cast<size_t>(count), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<int32_t>(n);
    offset += n;
  }
  return true;
}

// The cycle mark at the end of the file: the rolling part starts behind it,
// with string ids from 1, and with the key-info block if the thread has a key.
void writeCycleMark(LogThread *context) {
  const struct iovec piece = {const_cast<uint8_t *>(kCycleMark), sizeof kCycleMark};
  // No mark in the file: the strings and handles stay as they are.
  if (logWriteBlock(context, &piece, 1) == 0) return;
  htFree(&context->strings);
  context->markDepth = context->depth;
  context->markOffset = context->fileSize;
  context->markLocalTime = std_local_time_ms();
  context->cycle = static_cast<uint16_t>(context->cycle + 1);
  if (context->hasKey != 0) outKeyInfo(context);
}

// Moves the rolling part (behind markOffset) to the front of the file behind a
// new label and one placeholder enter block per call open at the mark, and
// cuts the rest. Returns false, with the file as it was, when it cannot start.
bool rewriteFile(LogThread *context) {
  // Everything that can fail without harm comes before the first overwrite.
  struct stat status;
  if (fstat(context->fd, &status) != 0) return false;
  uint8_t *buffer = static_cast<uint8_t *>(std_malloc(kCopyBufferSize));
  if (buffer == nullptr) return false;

  // Only bytes that are in the file are copied, whatever fileSize says.
  const off_t sourceEnd = status.st_size < context->fileSize ? status.st_size : context->fileSize;
  off_t source = context->markOffset;
  // The new head must not pass the old mark, or the copy would read bytes it
  // had overwritten; each open call left at least 3 bytes before the mark.
  int32_t placeholders = context->markDepth > 0 ? context->markDepth : 0;
  const int32_t room = (context->markOffset - LOG_LABEL_SIZE) / kPlaceholderSize;
  if (placeholders > room) placeholders = room > 0 ? room : 0;

  const uint32_t now = static_cast<uint32_t>(std_timer_ms());
  BlockBuffer label;
  blockLabel(&label, context->markLocalTime, now);
  if (!writeFully(context->fd, label.data, label.fill, 0)) {
    std_free(buffer);
    return false;
  }
  context->timeNow = now;
  context->timeLast = now;
  off_t destination = label.fill;

  for (int32_t left = placeholders; left > 0;) {
    int32_t batch =
        left < kCopyBufferSize / kPlaceholderSize ? left : kCopyBufferSize / kPlaceholderSize;
    uint8_t *placeholder = buffer;
    for (int32_t i = 0; i < batch; i++) {
      *placeholder++ = static_cast<uint8_t>(BLOCK_ENTER << 4);
      *placeholder++ = STALE_ID & 0xFF;
      *placeholder++ = STALE_ID >> 8;
    }
    const int32_t length = batch * kPlaceholderSize;
    if (!writeFully(context->fd, buffer, length, destination)) break;
    destination += length;
    left -= batch;
  }

  const off_t copyStart = destination;
  while (source < sourceEnd) {
    const int32_t chunk = sourceEnd - source < kCopyBufferSize
                              ? static_cast<int32_t>(sourceEnd - source)
                              : kCopyBufferSize;
    if (!readFully(context->fd, buffer, chunk, source) ||
        !writeFully(context->fd, buffer, chunk, destination)) {
      // Where a chunk broke off no block boundary is known: the file keeps
      // its label and placeholders and loses the rolling part instead.
      destination = copyStart;
      break;
    }
    source += chunk;
    destination += chunk;
  }
  std_free(buffer);

  (void)ftruncate(context->fd, destination);
  context->fileSize = static_cast<int32_t>(destination);
  // The old mark went with the cut; the next one is written behind the copy.
  context->markOffset = 0;
  return true;
}

}  // namespace

extern "C" {

void checkCyclicFile(LogThread *context) {
  if (context->fd == 0) return;
  if (context->fileSize > logMaxFileSize) {
    // A file that grew past the maximum before it had a mark gets its mark
    // now and is rewritten at a later call start: copying from offset 0 would
    // read bytes the new label had already overwritten.
    if (context->markOffset != 0 && !rewriteFile(context)) return;
    writeCycleMark(context);
  } else if (context->fileSize > logMaxFileSize / 2 && context->markOffset == 0) {
    writeCycleMark(context);
  }
}

}  // extern "C"
