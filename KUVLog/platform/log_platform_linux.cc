// KUVLog/platform/log_platform_linux.cc: the trace engine's platform hooks
// (log_platform.h) on Linux: /proc, unnamed files, getrandom, fallocate, the
// Linux-only advice on mappings and the clocks beside the wall clock.
//
// Only the system calls themselves; what the engine makes of their results
// (names, fallbacks, retries) is the portable files' work.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "KUVLog/platform/log_platform.h"

extern "C" {

// The kernel keeps a command name of at most 15 characters for every process
// (the executable's base name, or what the process set with prctl), and
// /proc shows it with a newline.
int32_t logPlatformProcessName(char *name, int32_t size) {
  if (size <= 0) return 0;
  int file = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  ssize_t length = read(file, name, static_cast<size_t>(size - 1));
  close(file);
  while (length > 0 && name[length - 1] == '\n') length--;
  if (length <= 0) return 0;
  name[length] = '\0';
  return static_cast<int32_t>(length);
}

int64_t logPlatformOpenDescriptors(int64_t limit) {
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

int logPlatformOpenUnnamed(int folder) {
  const int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  return fd < 0 ? -1 : fd;
}

// Linked through the descriptor's entry in /proc: without /proc mounted the
// link fails with ENOENT, and linkat's own AT_EMPTY_PATH needs a privilege.
int logPlatformNameUnnamed(int fd, int folder, const char *name) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW);
}

int32_t logPlatformRandom(uint8_t *out, int32_t length) {
  int32_t got = 0;
  while (got < length) {
    ssize_t n = getrandom(out + got, static_cast<size_t>(length - got), GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<int32_t>(n);
  }
  return got;
}

int logPlatformReserve(int fd, int64_t from, int64_t length) {
  return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length));
}

void logPlatformPrefault(void *address, size_t length) {
#ifdef MADV_POPULATE_WRITE
  (void)madvise(address, length, MADV_POPULATE_WRITE);
#else
  (void)address;
  (void)length;
#endif
}

int logPlatformMapNotInherited(void *address, size_t length) {
  return madvise(address, length, MADV_DONTFORK);
}

int logPlatformReplaceDescriptor(int from, int to) {
  return dup3(from, to, O_CLOEXEC) < 0 ? -1 : 0;
}

// An open file description lock: it stays with the descriptor across threads
// and forks, and conflicts with a reader's test from its own open file.
int logPlatformMarkRewrite(int fd, int held) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = held != 0 ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : -1;
}

// The kernel reads the cycle counter itself, in the vDSO's clock_gettime,
// when its clock source is "tsc"; it chooses that source only for a counter
// that runs at a constant rate and in step across the processors. Without a
// vDSO the wall clock is a system call that never touches the counter.
int logPlatformCyclesUsable(void) {
#if defined(__x86_64__)
  if (getauxval(AT_SYSINFO_EHDR) == 0) return 0;
  const int file =
      open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  char source[16];
  const ssize_t length = read(file, source, sizeof source);
  close(file);
  return length == 4 && memcmp(source, "tsc\n", 4) == 0 ? 1 : 0;
#else
  return 0;
#endif
}

// A thread that asked the kernel (PR_SET_TSC) to fault on the counter faults
// in the vDSO's clock_gettime as well; it is never made to read it here.
int logPlatformCyclesAllowed(void) {
#if defined(__x86_64__)
  int mode = 0;
  return prctl(PR_GET_TSC, &mode, 0, 0, 0) == 0 && mode == PR_TSC_ENABLE ? 1 : 0;
#else
  return 0;
#endif
}

uint64_t logPlatformCycles(void) {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return 0;
#endif
}

// The clock `clock` in nanoseconds, -1 when the system has no such clock.
static int64_t clockNs(clockid_t clock) {
  struct timespec now;
  if (clock_gettime(clock, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t logPlatformCoarseWallNs(void) {
  return clockNs(CLOCK_REALTIME_COARSE);
}

int64_t logPlatformRawNs(void) {
  return clockNs(CLOCK_MONOTONIC_RAW);
}

// OpenSSL 3 still exports the old AES and RSA entry points by their names;
// the unversioned name covers a system that installs only the link name.
void *logPlatformOpenCrypto(void) {
  void *library = dlopen("libcrypto.so.3", RTLD_NOW);
  if (library == nullptr) library = dlopen("libcrypto.so", RTLD_NOW);
  return library;
}

}  // extern "C"
