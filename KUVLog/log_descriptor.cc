// KUVLog/log_descriptor.cc: the descriptors the library holds, kept out of
// the host's way.
//
// A trace file is made only while the host keeps a reserve of free numbers
// under its soft RLIMIT_NOFILE, and what the library holds is moved to
// numbers at or above FD_SETSIZE, or as high as the limit allows, so that the
// host's own open() and select() keep the low ones. The system's listing of
// open descriptors is the platform file's (log_platform.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "KUVLog/platform/log_platform.h"

namespace {

// select() takes only numbers below FD_SETSIZE.
constexpr int kHighDescriptor = 1024;
constexpr int64_t kMinReserve = 64;
// A refused thread, or a limit read, counts for this long.
constexpr int64_t kAgeMs = 1000;

// The soft RLIMIT_NOFILE as last read (-1 before the first read) and the
// timer ms of that read: read about once a second, like the file size limit.
std::atomic<int64_t> openLimit{-1};
std::atomic<int64_t> openLimitReadAt{0};
// Descriptors the library holds below kHighDescriptor: they sit right under
// the top of what the limit allows, so the next one goes below them.
std::atomic<int32_t> heldLow{0};
// Trace files being made at this moment, by any thread.
std::atomic<int32_t> creating{0};
// Timer ms of the last refusal for want of descriptors; 0 for none.
std::atomic<int64_t> refusedAt{0};

int64_t currentLimit(int64_t now) {
  int64_t limit = openLimit.load(std::memory_order_relaxed);
  const int64_t age = now - openLimitReadAt.load(std::memory_order_relaxed);
  if (limit >= 0 && age >= 0 && age < kAgeMs) return limit;
  struct rlimit nofile;
  limit = INT32_MAX;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < static_cast<rlim_t>(INT32_MAX))
    limit = static_cast<int64_t>(nofile.rlim_cur);
  openLimit.store(limit, std::memory_order_relaxed);
  openLimitReadAt.store(now, std::memory_order_relaxed);
  return limit;
}

// A copy of `fd` at the lowest free number from `lowest` on, the original
// closed; -1 (and `fd` left as it is) when there is none.
int moveTo(int fd, int64_t lowest) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(lowest));
  if (moved >= 0) close(fd);
  return moved;
}

// Free numbers below `limit` counted with poll(), which marks a number that
// is not open: from the top down, where the host's own descriptors are
// rarest, until `enough` are found.
int64_t freeDescriptorsPolled(int64_t limit, int64_t enough) {
  constexpr int64_t kChunk = 256;
  struct pollfd probes[kChunk];
  int64_t free = 0;
  for (int64_t end = limit; end > 0 && free < enough;) {
    const int64_t count = end < kChunk ? end : kChunk;
    for (int64_t i = 0; i < count; i++) {
      probes[i].fd = static_cast<int>(end - count + i);
      probes[i].events = 0;
      probes[i].revents = 0;
    }
    if (poll(probes, static_cast<nfds_t>(count), 0) < 0) return free;
    for (int64_t i = 0; i < count; i++) {
      if (probes[i].revents & POLLNVAL) free++;
    }
    end -= count;
  }
  return free;
}

}  // namespace

extern "C" {

int64_t logDescriptorReserve(int64_t limit) {
  return limit / 8 > kMinReserve ? limit / 8 : kMinReserve;
}

int logDescriptorMayCreate(void) {
  const int64_t refused = refusedAt.load(std::memory_order_relaxed);
  if (refused == 0) return 1;
  const int64_t age = std_timer_ms() - refused;
  // A clock set back counts as the second passed, so it cannot stall tracing.
  return age >= kAgeMs || age < 0 ? 1 : 0;
}

int logDescriptorBeginCreate(void) {
  const int64_t now = std_timer_ms();
  const int64_t limit = currentLimit(now);
  const int64_t reserve = logDescriptorReserve(limit);
  // Every creation under way keeps one descriptor (and holds two more for a
  // moment): counting them all, threads that start together cannot each take
  // the last of the room.
  const int64_t underWay = creating.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t wanted = reserve + underWay;
  if (wanted < limit && logFreeDescriptors(limit, wanted) >= wanted) {
    refusedAt.store(0, std::memory_order_relaxed);
    return 1;
  }
  creating.fetch_sub(1, std::memory_order_relaxed);
  refusedAt.store(now != 0 ? now : 1, std::memory_order_relaxed);
  return 0;
}

void logDescriptorEndCreate(void) {
  creating.fetch_sub(1, std::memory_order_relaxed);
}

int logDescriptorPlace(int fd) {
  if (fd < 0) return 0;
  const int64_t limit = currentLimit(std_timer_ms());
  if (limit > kHighDescriptor) {
    const int moved = moveTo(fd, kHighDescriptor);
    if (moved >= 0) return moved;
  }
  // Right under the descriptors already held low, so that holes left by
  // ended threads are filled first and the host's own numbers stay free. The
  // count is taken first: threads placing at once each aim at a number of
  // their own. A host descriptor among them may leave nothing free from there
  // up: then halfway down, and so on, to a free number as high as is found.
  const int64_t top = limit < kHighDescriptor ? limit : kHighDescriptor;
  for (int64_t from = top - 1 - heldLow.fetch_add(1, std::memory_order_relaxed); from > fd;
       from = fd + (from - fd) / 2) {
    const int moved = moveTo(fd, from);
    if (moved >= 0) {
      fd = moved;
      break;
    }
  }
  // Descriptor 0 means "no file" in the engine: it moves off it, so that it
  // is neither lost nor left holding the slot of the standard input.
  if (fd == 0) {
    const int moved = moveTo(fd, 1);
    if (moved < 0) close(fd);
    fd = moved < 0 ? 0 : moved;
  }
  if (fd == 0 || fd >= kHighDescriptor) heldLow.fetch_sub(1, std::memory_order_relaxed);
  return fd;
}

int64_t logFreeDescriptors(int64_t limit, int64_t enough) {
  const int64_t open = logPlatformOpenDescriptors(limit);
  if (open >= 0) return open < limit ? limit - open : 0;
  return freeDescriptorsPolled(limit, enough);
}

void logDescriptorClose(int fd) {
  if (fd <= 0) return;
  if (fd < kHighDescriptor) heldLow.fetch_sub(1, std::memory_order_relaxed);
  close(fd);
}

}  // extern "C"
