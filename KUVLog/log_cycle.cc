// KUVLog/log_cycle.cc: holding a thread's trace file below its maximum size.
//
// Past half the maximum a cycle mark starts the rolling part of the file; past
// the maximum the rolling part moves to the front behind a new label and the
// rest is cut off (log_rewrite.cc). Runs only at call starts. Block layouts
// are log_format.cc's.
#include "KUVLog/log_internal.h"

namespace {

// Local milliseconds of the call start that writes the mark, from that call
// start's own timer reading (timeNow): the reader dates the rolling part's
// first block, that call start, by the mark's moment, so a second reading
// taken after the mark's write (a preemption between) would shift every time
// in the rolling part.
int64_t callStartLocalMs(const LogThread *context) {
  const int64_t timer = std_timer_ms();
  const int64_t local = std_local_time_ms();
  // Local time is the timer moved by whole seconds; the two readings lie far
  // less than half a second apart.
  const int64_t apart = local - timer + 500;
  const int64_t offset = (apart >= 0 ? apart / 1000 : (apart - 999) / 1000) * 1000;
  // timeNow holds the low 32 bits of the call start's reading, a little
  // before `timer`.
  const int64_t start = timer - static_cast<uint32_t>(static_cast<uint32_t>(timer) - context->timeNow);
  return start + offset;
}

// The cycle mark at the end of the file: the rolling part starts behind it,
// with string ids from 1, and with the key-info block if the thread has a key.
void writeCycleMark(LogThread *context) {
  BlockBuffer mark;
  blockCycleMark(&mark);
  const struct iovec piece = {mark.data, static_cast<size_t>(mark.fill)};
  // No mark in the file: the strings and handles stay as they are.
  if (logWriteBlock(context, &piece, 1) == 0) return;
  htFree(&context->strings);
  context->markDepth = context->depth;
  context->markOffset = context->fileSize;
  context->markLocalTime = callStartLocalMs(context);
  context->cycle = static_cast<uint16_t>(context->cycle + 1);
  if (context->hasKey != 0) outKeyInfo(context);
}

}  // namespace

extern "C" {

void checkCyclicFile(LogThread *context) {
  if (context->fd == 0) return;
  // A file that grew past the maximum before it had a mark gets its mark
  // below and is rewritten at a later call start: copying from offset 0
  // would read bytes the new label had already overwritten.
  // The rewrite works on the descriptor, with the kill-safety of the write
  // path: a mapped file is cut back to its content first (or, where the cut
  // fails, the rewrite waits) and mapped again at its next block.
  if (context->fileSize > logMaxFileSize && context->markOffset != 0 && logMapClose(context) != 0)
    logRewriteFile(context);
  // Past half the maximum the rolling part begins. A rewrite that left the
  // file below that waits for it too, so that every rewrite has about half
  // the file to drop and a new mark never lands near the front.
  if (context->fileSize > logMaxFileSize / 2 && context->markOffset == 0) writeCycleMark(context);
}

}  // extern "C"
