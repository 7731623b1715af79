// KUVLog/log_linux.cc: the engine's Linux-only queries, the process's short
// name and how many descriptor numbers are free.
//
// The kernel keeps a command name of at most 15 characters for every process
// (the executable's base name, or what the process set with prctl). The name
// becomes part of trace file names, so a '/' in it must not name a folder.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

extern "C" void getCurrentProcessName(char *name) {
  int file = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  ssize_t length = -1;
  if (file >= 0) {
    length = read(file, name, LOG_PATH_SIZE - 1);
    close(file);
  }
  while (length > 0 && name[length - 1] == '\n') length--;
  if (length <= 0) {
    strcpy(name, "unknown");
    return;
  }
  name[length] = '\0';
  for (char *c = name; *c != '\0'; c++) {
    if (*c == '/') *c = '_';
  }
}

namespace {

// Open descriptors below `limit`, from the listing of /proc/self/fd (whose own
// descriptor counts too); -1 when there is no listing.
int64_t openDescriptorsListed(int64_t limit) {
  int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno == EMFILE || errno == ENFILE ? limit : -1;
  int64_t open = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const ssize_t length = getdents64(folder, entries, sizeof entries);
    if (length <= 0) break;
    for (ssize_t at = 0; at < length;) {
      const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (strtoll(entry->d_name, nullptr, 10) < limit) open++;
    }
  }
  close(folder);
  return open;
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

extern "C" int64_t logFreeDescriptors(int64_t limit, int64_t enough) {
  const int64_t open = openDescriptorsListed(limit);
  if (open >= 0) return open < limit ? limit - open : 0;
  return freeDescriptorsPolled(limit, enough);
}
