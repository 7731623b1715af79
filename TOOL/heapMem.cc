// TOOL/heapMem.cc: a first-fit allocator inside a memory area that the caller
// supplies. All bookkeeping lives in the area, so a copy of the area is a heap
// of its own. Not thread-safe and not a guard against payload overruns.
//
// Block format. Only the first (size & ~15) bytes of the area are used, the
// usable size U. From offset 0 to U the area is a chain of blocks without
// gaps: a 4-byte header, a signed 32-bit number in host byte order, followed
// by the payload. A negative header marks a free block, zero or positive one
// in use; its magnitude is the payload size, so the next block starts
// 4 + magnitude bytes on. Every block's total size is a multiple of 16
// (payloads of 12, 28, 44, ...), no two free blocks are neighbours, and an
// empty heap is one free block of payload U - 4. Addresses handed out point
// just behind a header. Headers are read and written with memcpy, since the
// caller's area need not be aligned.
#include <string.h>

#include "TOOL/Tool.h"

namespace {

constexpr int64_t kHeader = 4;

int64_t usableSize(int32_t size) {
  return size < 0 ? 0 : (size & ~15);
}

int32_t headerAt(const void *area, int64_t offset) {
  int32_t header;
  memcpy(&header, static_cast<const char *>(area) + offset, sizeof header);
  return header;
}

void setHeader(void *area, int64_t offset, int64_t header) {
  int32_t value = static_cast<int32_t>(header);
  memcpy(static_cast<char *>(area) + offset, &value, sizeof value);
}

int64_t magnitude(int32_t header) {
  return header < 0 ? -int64_t{header} : header;
}

// The inspection walk: calls visit(header) for each block while the next
// header lies below U (inclusive: while it does not pass U) and reports
// whether the chain ends exactly at U.
template <typename Visit>
bool walk(const void *area, int64_t usable, bool inclusive, Visit visit) {
  int64_t offset = 0;
  while (inclusive ? offset + kHeader <= usable : offset + kHeader < usable) {
    int32_t header = headerAt(area, offset);
    int64_t next = offset + kHeader + magnitude(header);
    if (next > usable) return false;
    visit(header);
    offset = next;
  }
  return offset == usable;
}

}  // namespace

extern "C" {

void heapMemInit(void *area, int32_t size) {
  // An area of less than 16 bytes has no room even for the first header.
  int64_t usable = usableSize(size);
  if (usable == 0) return;
  setHeader(area, 0, kHeader - usable);
}

int32_t heapMemIsEmpty(const void *area, int32_t size) {
  int64_t usable = usableSize(size);
  if (usable == 0) return 1;
  return headerAt(area, 0) == kHeader - usable ? 1 : 0;
}

void *heapMemAlloc(void *area, int32_t size, int32_t requested) {
  if (requested <= 0) return nullptr;
  int64_t usable = usableSize(size);
  // The header plus the request, raised to a multiple of 16.
  int64_t payload = ((int64_t{requested} + kHeader + 15) & ~int64_t{15}) - kHeader;
  int64_t offset = 0;
  while (offset + kHeader < usable) {
    int32_t header = headerAt(area, offset);
    int64_t have = magnitude(header);
    int64_t next = offset + kHeader + have;
    if (next > usable) return nullptr;
    if (header < 0 && have >= payload) {
      // STEP 1: split off the rest as a free block of its own. A rest too
      // short for a header and one 16-byte step cannot occur in a sound
      // chain; should it, the whole block is handed out instead.
      if (have - payload >= 16) {
        setHeader(area, offset + kHeader + payload, -(have - payload - kHeader));
      } else {
        payload = have;
      }
      // STEP 2: the block is in use from here on.
      setHeader(area, offset, payload);
      return static_cast<char *>(area) + offset + kHeader;
    }
    offset = next;
  }
  return nullptr;
}

int32_t heapMemFree(void *area, int32_t size, void *address) {
  if (address == nullptr) return 1;
  // Compared as integers: the address may belong to a different object.
  uintptr_t start = reinterpret_cast<uintptr_t>(area);
  uintptr_t target = reinterpret_cast<uintptr_t>(address);
  if (target < start || size <= 0 || target - start >= static_cast<uintptr_t>(size)) return 0;
  int64_t wanted = static_cast<int64_t>(target - start);
  int64_t usable = usableSize(size);

  int64_t previous = -1;
  int64_t offset = 0;
  while (offset + kHeader < usable) {
    int32_t header = headerAt(area, offset);
    int64_t next = offset + kHeader + magnitude(header);
    if (offset + kHeader > wanted || next > usable) return 0;
    if (offset + kHeader == wanted) {
      if (header < 0) return 0;  // already free: nothing is freed twice
      // STEP 1: the merged block starts at a free predecessor, if any.
      int64_t first = previous >= 0 && headerAt(area, previous) < 0 ? previous : offset;
      // STEP 2: and ends behind a free successor, if any.
      int64_t end = next;
      if (next + kHeader < usable) {
        int32_t following = headerAt(area, next);
        if (following < 0) end = next + kHeader + magnitude(following);
      }
      if (end > usable) return 0;
      // STEP 3: one free block from first to end.
      setHeader(area, first, first + kHeader - end);
      return 1;
    }
    previous = offset;
    offset = next;
  }
  return 0;
}

int32_t heapMemGetLargestFreeBlock(const void *area, int32_t size) {
  int64_t largest = 0;
  bool sound = walk(area, usableSize(size), false, [&](int32_t header) {
    if (header < 0 && -int64_t{header} > largest) largest = -int64_t{header};
  });
  return sound ? static_cast<int32_t>(largest) : 0;
}

int32_t heapMemGetFreeMem(const void *area, int32_t size) {
  int64_t total = 0;
  bool sound = walk(area, usableSize(size), false, [&](int32_t header) {
    if (header < 0) total += -int64_t{header};
  });
  return sound ? static_cast<int32_t>(total) : 0;
}

int32_t heapMemCheck(const void *area, int32_t size) {
  return walk(area, usableSize(size), true, [](int32_t) {}) ? 1 : 0;
}

}  // extern "C"
