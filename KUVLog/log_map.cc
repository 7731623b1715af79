// KUVLog/log_map.cc: the mapped writer (setting "Mapped"): a thread's blocks
// stored into a shared mapping of its trace file, a few stores per block
// where the write path makes a system call per block.
//
// Not the file's making (log_file.cc), nor the in-place rewrite, which runs
// on the descriptor with the mapping closed (log_cycle.cc).
//
// Why it keeps the write path's promise: a store into a MAP_SHARED mapping is
// in the page cache the moment it is made, and the death of the process does
// not take it back, as it does not take back a returned write.
//
// The cover. The file is kept longer than its content: behind the last block
// one cover block, a string definition of the last id, LOG_COVER_ID, with a
// 4-byte payload length, runs to the end of the space reserved so far. It is
// always the last block, so no block that uses the id follows it.
// At every instant, a kill in the middle of a copy included, the file reads:
// the label, whole blocks, then the cover (whole, or cut by the end of the
// file while the file is being extended). A block of length L goes in at P,
// where the cover's 7-byte head stands, in two steps:
//
//   1. every byte of the block from its 9th on, then the head of the new
//      cover at P + L (as far as it lies from P + 8 on): all inside the old
//      cover's payload, where no reader looks, so any part of them leaves
//      the file reading as it did;
//   2. the switch: the 8 bytes at P (the block's first 8, or the block and
//      the first bytes of the new cover when L < 8) in one store
//      instruction, which no kill can split: before it the old cover stands
//      at P, after it the block and the new cover behind it.
//
// The cover's payload is never less than kCoverLeast bytes, so its length
// always takes 4 bytes (its head is always 7 bytes) and the switch's 8 bytes
// lie in the file.
//
// Never SIGBUS, never SIGXFSZ: no page is stored into past the end of the
// file. Space is reserved ahead in steps that grow with the file, from
// kReserveLeast to kReserveStep, so that a thread that traces little holds
// little. Each reservation: the file size limit read afresh and checked,
// fallocate (keeping the size) so that the pages have disk blocks, then the
// cover's head made to claim the new end with one switch store (the cover is
// cut by the end of the file for a moment, which readers take as the cover),
// then ftruncate to the new end. Where a step fails (a full disk, a file
// system without fallocate, the limit, no address space) the file is cut back
// to its content and the thread goes on with the write path, which fails as a
// write fails on a full disk. Where even the cut back fails, the cover stays
// and blocks are lost as failed writes lose them.
//
// Address space: each thread maps one window of kWindow bytes (2 MiB) that
// moves along the file; blocks longer than kLongestMapped go through the
// write path. The window's pages of the reserved space are made writable at
// each reservation and move (prefault), so that the page faults of first
// stores are not taken one by one inside traced calls. Disk: while the file
// is open, up to a step and the least cover (at most kReserveStep +
// kCoverLeast, 1.06 MiB; 128 KiB for a file of a few KiB) past the content;
// closing (thread end, unload, exit) cuts the file back to its content, the
// write path's bytes.
//
// fork: the window is made MADV_DONTFORK, so a child has no mapping of its
// parent's file at all; a context inherited through fork is given up without
// touching the file (logMapClose).
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "KUVLog/platform/log_platform.h"

namespace {

constexpr int64_t kPage = 4096;
constexpr int64_t kWindow = 2 << 20;
constexpr int64_t kReserveStep = 1 << 20;
constexpr int64_t kReserveLeast = 64 << 10;
constexpr int32_t kCoverHead = 7;
constexpr int64_t kCoverLeast = LOG_COVER_LEAST;
constexpr int64_t kLongestMapped = kWindow / 2;
// The longest block gathered on the stack before its stores; longer ones are
// copied piece by piece.
constexpr size_t kGatherLimit = 512;

void coverHead(uint8_t out[kCoverHead], int64_t payload) {
  BlockBuffer head;
  blockInit(&head, BLOCK_STRING, 0, static_cast<int32_t>(payload), LOG_COVER_ID);
  memcpy(out, head.data, kCoverHead);
}

// The 8 bytes at `to` in one store instruction, after every store before it:
// the asm's memory clobber keeps the compiler from moving them behind it,
// and x86-64 makes stores visible in program order.
inline void storeSwitch(uint8_t *to, const uint8_t bytes[8]) {
  uint64_t word;
  memcpy(&word, bytes, sizeof word);
#if defined(__x86_64__)
  asm volatile("movq %1, (%0)" : : "r"(to), "r"(word) : "memory");
#else
#error "the switch needs one 8-byte store instruction on this architecture"
#endif
}

bool interrupted(int result) {
  return result != 0 && errno == EINTR;
}

int retryReserve(int fd, int64_t from, int64_t length) {
  int result;
  do {
    result = logPlatformReserve(fd, from, length);
  } while (interrupted(result));
  return result;
}

int retryTruncate(int fd, int64_t length) {
  int result;
  do {
    result = ftruncate(fd, static_cast<off_t>(length));
  } while (interrupted(result));
  return result;
}

// Whether the file may reach `end`: within 32-bit offsets and the soft
// RLIMIT_FSIZE as it is now (read again: an extension is rare, and passing
// the limit with ftruncate raises SIGXFSZ).
bool mayReach(int64_t end) {
  if (end > INT32_MAX) return false;
  logFileLimitRefresh();
  return logWithinFileLimit(end) != 0;
}

// The reservation for content up to `need`: a whole number of steps (the
// largest power of two up to `need`, within kReserveLeast..kReserveStep), or
// just `need` when the steps would pass the limit; 0 when not even that may be.
int64_t reservedEnd(int64_t need) {
  int64_t step = kReserveLeast;
  while (step < kReserveStep && 2 * step <= need) step *= 2;
  const int64_t end = (need + step - 1) / step * step;
  if (mayReach(end)) return end;
  return mayReach(need) ? need : 0;
}

void unmapWindow(LogThread *context) {
  if (context->mapBase != nullptr) munmap(context->mapBase, kWindow);
  context->mapBase = nullptr;
}

inline uint8_t *mapped(const LogThread *context, int64_t offset) {
  return context->mapBase + (offset - context->mapStart);
}

// Makes the window's pages of file offsets [from, to) writable now, where
// the kernel can: the faults of the first store into each page are taken
// here, at a reservation or a move of the window, in one call, rather than
// one by one inside traced calls. Only offsets inside the file are asked for
// (the file is `to` long or longer). Failing changes nothing: the stores
// fault as they would.
void prefault(const LogThread *context, int64_t from, int64_t to) {
  const int64_t end = context->mapStart + kWindow;
  if (to > end) to = end;
  from &= ~(kPage - 1);
  if (from < context->mapStart) from = context->mapStart;
  if (to <= from) return;
  logPlatformPrefault(mapped(context, from), static_cast<size_t>(to - from));
}

// Makes the window hold file offsets [from, to); false when it cannot be
// mapped (the old window is gone then too).
bool windowHolds(LogThread *context, int64_t from, int64_t to) {
  if (context->mapBase != nullptr && from >= context->mapStart && to <= context->mapStart + kWindow)
    return true;
  unmapWindow(context);
  const int64_t start = from & ~(kPage - 1);
  void *base = mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, context->fd,
                    static_cast<off_t>(start));
  if (base == MAP_FAILED) return false;
  if (logPlatformMapNotInherited(base, kWindow) != 0) {
    munmap(base, kWindow);
    return false;
  }
  context->mapBase = static_cast<uint8_t *>(base);
  context->mapStart = start;
  if (context->mapEnd != 0) prefault(context, from, context->mapEnd);
  return true;
}

// Makes the cover at fileSize claim the file up to `end`, with one switch.
void claimTo(LogThread *context, int64_t end) {
  uint8_t word[8] = {};
  coverHead(word, end - context->fileSize - kCoverHead);
  storeSwitch(mapped(context, context->fileSize), word);
}

// Extends the reservation to hold content up to `need` (the opening comment's
// order). The window holds fileSize. False, with the file as it was, when it
// cannot.
bool extend(LogThread *context, int64_t need) {
  const int64_t end = reservedEnd(need);
  const int64_t old = context->mapEnd;
  if (end == 0 || retryReserve(context->fd, old, end - old) != 0) return false;
  claimTo(context, end);
  if (retryTruncate(context->fd, end) != 0) {
    claimTo(context, old);
    return false;
  }
  context->mapEnd = static_cast<int32_t>(end);
  prefault(context, old, end);
  return true;
}

// Puts the first cover behind the content: the space reserved, the cover's
// head written (no page past the end of the file takes a store), the file
// extended to the cover's end, the window mapped. 1 when mapped; 0 when a
// step failed and the file holds its content alone; -1 when the cut back
// failed too, so the cover's head stays behind the content (cut by the end
// of the file, which readers take as the cover) and no block may go there by
// the write path, which would leave the rest of the head behind it.
int openMapping(LogThread *context) {
  const int64_t p = context->fileSize;
  const int64_t end = reservedEnd(p + kCoverHead + kCoverLeast);
  if (end == 0 || retryReserve(context->fd, p, end - p) != 0) return 0;
  uint8_t head[kCoverHead];
  coverHead(head, end - p - kCoverHead);
  ssize_t n;
  do {
    n = pwrite(context->fd, head, kCoverHead, static_cast<off_t>(p));
  } while (n < 0 && errno == EINTR);
  if (n == kCoverHead && retryTruncate(context->fd, end) == 0 && windowHolds(context, p, p + 8)) {
    context->mapEnd = static_cast<int32_t>(end);
    prefault(context, p, end);
    return 1;
  }
  if (n <= 0) return 0;
  return retryTruncate(context->fd, p) == 0 ? 0 : -1;
}

// Copies bytes [from, to) of the concatenation of `pieces` and `tail` to `out`.
void copyRange(const struct iovec *pieces, int count, const uint8_t *tail, size_t from, size_t to,
               uint8_t *out) {
  size_t base = 0;
  for (int i = 0; i <= count && from < to; i++) {
    const uint8_t *bytes = i < count ? static_cast<const uint8_t *>(pieces[i].iov_base) : tail;
    const size_t length = i < count ? pieces[i].iov_len : static_cast<size_t>(kCoverHead);
    if (from < base + length) {
      const size_t stop = to < base + length ? to : base + length;
      memcpy(out, bytes + (from - base), stop - from);
      out += stop - from;
      from = stop;
    }
    base += length;
  }
}

// Steps 1 and 2 for a block in one buffer.
inline void storeBlock(uint8_t *to, const uint8_t *block, size_t length,
                       const uint8_t cover[kCoverHead]) {
  uint8_t word[8];
  if (length >= 8) {
    memcpy(to + 8, block + 8, length - 8);
    memcpy(to + length, cover, kCoverHead);
    memcpy(word, block, 8);
  } else {
    memcpy(word, block, length);
    memcpy(word + length, cover, 8 - length);
    memcpy(to + 8, cover + (8 - length), kCoverHead - (8 - length));
  }
  storeSwitch(to, word);
}

}  // namespace

extern "C" {

int logMapClose(LogThread *context) {
  if (context->mapEnd == 0) return 1;
  if (context->pid != logProcessId) {
    // Inherited through fork: the window was not copied (MADV_DONTFORK) and
    // the file is the parent's, which goes on writing it.
    context->mapBase = nullptr;
    context->mapEnd = 0;
    return 1;
  }
  // The cover goes: the file holds its content alone, as the write path
  // leaves it. A kill before the cut leaves the cover, which reads as such.
  if (retryTruncate(context->fd, context->fileSize) != 0) return 0;
  unmapWindow(context);
  context->mapEnd = 0;
  return 1;
}

void logMapRelease(LogThread *context) {
  if (logMapClose(context) != 0) return;
  // The file keeps its cover, as a process that died leaves it.
  unmapWindow(context);
  context->mapEnd = 0;
}

int logMapWrite(LogThread *context, const struct iovec *pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++) total += pieces[i].iov_len;
  if (static_cast<int64_t>(total) > kLongestMapped) {
    // Too long for the window: this block alone goes through the write path.
    return logMapClose(context) != 0 ? -1 : 0;
  }
  const int64_t p = context->fileSize;
  const int64_t length = static_cast<int64_t>(total);
  const int64_t need = p + length + kCoverHead + kCoverLeast;
  if (context->mapEnd == 0) {
    const int opened = openMapping(context);
    if (opened < 0) return 0;
    if (opened == 0) {
      context->mapMode = 0;
      return -1;
    }
  }
  if (!windowHolds(context, p, p + length + kCoverHead) ||
      (need > context->mapEnd && !extend(context, need))) {
    // No more room this way: the content alone stays, the write path goes
    // on. Where even the cut fails the cover stays, and this block is lost
    // as a failed write loses it.
    if (logMapClose(context) == 0) return 0;
    context->mapMode = 0;
    return -1;
  }
  uint8_t cover[kCoverHead];
  coverHead(cover, context->mapEnd - (p + length) - kCoverHead);
  uint8_t *to = mapped(context, p);
  if (count == 1) {
    storeBlock(to, static_cast<const uint8_t *>(pieces[0].iov_base), total, cover);
  } else if (total <= kGatherLimit) {
    uint8_t gathered[kGatherLimit];
    copyRange(pieces, count, cover, 0, total, gathered);
    storeBlock(to, gathered, total, cover);
  } else {
    copyRange(pieces, count, cover, 8, total + kCoverHead, to + 8);
    uint8_t word[8];
    copyRange(pieces, count, cover, 0, 8, word);
    storeSwitch(to, word);
  }
  context->fileSize = static_cast<int32_t>(p + length);
  return 1;
}

}  // extern "C"
