// TOOL/mem.cc: counted blocks, the library's one way of taking heap memory.
//
// Every block knows its own length, stored in the four bytes right in front of
// the pointer handed out, so it can be released, resized and wiped without the
// caller passing the length again. Not a general allocator: no pools, no caching.
#include <stdlib.h>
#include <string.h>

#ifdef TOOL_MEM_FAULTS
#include <atomic>
#endif

#include "TOOL/Tool.h"
#include "TOOL/platform/tool_platform.h"

namespace {

// The header is 16 bytes so that usable bytes keep the system allocator's
// 16-byte alignment (records holding 64-bit fields live in counted blocks);
// the length occupies its last four bytes, right in front of the data.
constexpr size_t kHeaderSize = 16;

int32_t *lengthOf(void *block) {
  return static_cast<int32_t *>(block) - 1;
}
void *allocationOf(void *block) {
  return static_cast<char *>(block) - kHeaderSize;
}

#ifdef TOOL_MEM_FAULTS
// Test builds only: allocations fail on request, so that tests reach every
// path that handles a failed allocation.
std::atomic<int64_t> faultsCounted{0};
std::atomic<int64_t> faultsFrom{0};
std::atomic<int64_t> faultsCount{0};
std::atomic<int64_t> faultsLive{0};

bool faultNow() {
  const int64_t n = faultsCounted.fetch_add(1) + 1;
  const int64_t from = faultsFrom.load();
  if (from == 0 || n < from) return false;
  const int64_t count = faultsCount.load();
  return count < 0 || n < from + count;
}
#endif

}  // namespace

extern "C" {

#ifdef TOOL_MEM_FAULTS
void std_memFaultsArm(int64_t from, int64_t count) {
  faultsFrom.store(0);
  faultsCounted.store(0);
  faultsCount.store(count);
  faultsFrom.store(from);
}

int64_t std_memFaultsCounted(void) {
  return faultsCounted.load();
}

int64_t std_memFaultsLive(void) {
  return faultsLive.load();
}
#endif

void *std_malloc(int32_t length) {
  if (length <= 0) return nullptr;
#ifdef TOOL_MEM_FAULTS
  if (faultNow()) return nullptr;
#endif
  char *allocation = static_cast<char *>(malloc(kHeaderSize + static_cast<size_t>(length)));
  if (allocation == nullptr) return nullptr;
  void *block = allocation + kHeaderSize;
  *lengthOf(block) = length;
#ifdef TOOL_MEM_FAULTS
  faultsLive.fetch_add(1);
#endif
  return block;
}

void *std_calloc(size_t count, size_t size) {
  // A product that does not fit a positive signed 32-bit length is refused
  // rather than cut to its low bits, which could hand out a shorter block.
  if (count == 0 || size == 0 || count > static_cast<size_t>(INT32_MAX) / size) return nullptr;
  void *block = std_malloc(static_cast<int32_t>(count * size));
  if (block != nullptr) memset(block, 0, count * size);
  return block;
}

void *std_realloc(void *block, int32_t length) {
  if (block == nullptr) return std_malloc(length);
  if (length <= 0) {
    std_free(block);
    return nullptr;
  }
  void *moved = std_malloc(length);
  if (moved != nullptr) {
    int32_t old = *lengthOf(block);
    memcpy(moved, block, static_cast<size_t>(old < length ? old : length));
  }
  // Released on failure too: `p = std_realloc(p, n)` never leaks.
  std_free(block);
  return moved;
}

void std_free(void *block) {
  std_free_ex(block, 0);
}

void std_free_ex(void *block, int32_t wipe) {
  if (block == nullptr) return;
  int32_t length = *lengthOf(block);
  if (wipe != 0) {
    std_zeroMem(block, length);
  } else {
    // Not memset: a plain clear right before free() may be dropped.
    toolWipe(block, static_cast<size_t>(length));
  }
  free(allocationOf(block));
#ifdef TOOL_MEM_FAULTS
  faultsLive.fetch_sub(1);
#endif
}

void std_zeroMem(void *buffer, int32_t count) {
  volatile unsigned char *bytes = static_cast<volatile unsigned char *>(buffer);
  for (int32_t i = 0; i < count; i++) bytes[i] = 0;
}

int32_t std_blockLength(const void *block) {
  return *(static_cast<const int32_t *>(block) - 1);
}

}  // extern "C"
