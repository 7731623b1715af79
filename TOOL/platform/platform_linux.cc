// TOOL/platform/platform_linux.cc: the tool library's platform services on Linux: files,
// whole-file locks, companion libraries, the module version, semaphores, and
// the hooks of tool_platform.h (the boot moment, the wipe of a released block).
//
// Thin and stateless: each passes the system's result on. A port to another
// system adds its own platform_<system>.cc, which the build picks instead of
// this one, and changes nothing else.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "KUVLog/client/kuvLog_module.h"
#include "TOOL/Tool.h"
#include "TOOL/platform/tool_platform.h"

namespace {

constexpr int32_t kLibraryNameSize = 1024;  // a companion's name or path, NUL included
constexpr int32_t kWaitForever = 0x7FFFFFFF;

// The clock of the semaphore wait's deadline: the monotonic one, so that
// setting the wall clock neither lengthens nor shortens a wait. Builds under
// ThreadSanitizer wait on the wall clock: its runtime (GCC 12) does not know
// sem_clockwait, so it would miss the ordering a post gives and hold back the
// signal handlers of a waiting thread.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kWaitClock = CLOCK_REALTIME;
int waitUntil(sem_t *semaphore, const struct timespec *deadline) {
  return sem_timedwait(semaphore, deadline);
}
#else
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;
int waitUntil(sem_t *semaphore, const struct timespec *deadline) {
  return sem_clockwait(semaphore, kWaitClock, deadline);
}
#endif

// One record-lock request on byte 0 of the file, the byte every process that
// takes part in the whole-file lock must use.
int lockFirstByte(int32_t fd, short type, int command) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, command, &lock);
}

// `name` in the folder of the module at `address` (the kernel's record of its
// file, never the loader's possibly relative name) into `path`; false when
// the module or its folder cannot be found or the result does not fit.
bool besideModule(const void *address, const char *name, char (&path)[kLibraryNameSize]) {
  size_t folder = kuvLogModuleFolder(reinterpret_cast<uintptr_t>(address), path, sizeof path);
  if (folder == 0) return false;
  int length = snprintf(path + folder, sizeof path - folder, "%s", name);
  return length >= 0 && static_cast<size_t>(length) < sizeof path - folder;
}

}  // namespace

void toolBootMoment(int64_t *seconds, int64_t *microseconds) {
  // Linux records no wall-clock boot moment; the wall clock minus the time
  // since boot (suspend included), read back to back, is the same moment. It
  // stays fixed until the system clock is set.
  struct timespec wall, sinceBoot;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  int64_t bootNs = (static_cast<int64_t>(wall.tv_sec) - sinceBoot.tv_sec) * 1000000000 +
                   (wall.tv_nsec - sinceBoot.tv_nsec);
  *seconds = bootNs / 1000000000;
  *microseconds = (bootNs % 1000000000) / 1000;
  if (*microseconds < 0) {
    *seconds -= 1;
    *microseconds += 1000000;
  }
}

void toolWipe(void *bytes, size_t length) {
  explicit_bzero(bytes, length);
}

extern "C" {

int32_t std_rand(void) {
  return rand();
}

int32_t std_open_file(const char *path, int32_t readWrite) {
  if (path == nullptr) return 0;  // open() must not be given one
  int fd = open(path, (readWrite & 0xFF) != 0 ? O_RDWR : O_RDONLY);
  if (fd < 0) return 0;
  if (fd == 0) {
    // Descriptor 0 means "no file" to every caller: an opened file that got
    // it (standard input closed) moves to another number rather than be lost.
    int moved = fcntl(fd, F_DUPFD, 1);
    close(fd);
    return moved < 0 ? 0 : moved;
  }
  return fd;
}

void std_close(int32_t fd) {
  if (fd != 0) close(fd);
}

int32_t std_seek(int32_t fd, int32_t offset) {
  return static_cast<int32_t>(lseek(fd, offset, SEEK_SET));
}

int32_t std_read(int32_t fd, void *buffer, int32_t count) {
  // A negative count would become a huge size and let read() run past the buffer.
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int32_t>(read(fd, buffer, static_cast<size_t>(count)));
}

int32_t std_write(int32_t fd, const void *data, int32_t count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int32_t>(write(fd, data, static_cast<size_t>(count)));
}

int32_t std_getFileSize(int32_t fd) {
  off_t position = lseek(fd, 0, SEEK_CUR);
  off_t size = lseek(fd, 0, SEEK_END);
  if (position >= 0) lseek(fd, position, SEEK_SET);
  return static_cast<int32_t>(size);
}

int32_t std_setFileSize(int32_t fd) {
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return -1;
  return ftruncate(fd, position);
}

int32_t std_delete(const char *path) {
  if (path == nullptr) return EFAULT;  // what the system says of a bad address
  return unlink(path) == 0 ? 0 : errno;
}

int32_t std_lock(int32_t fd) {
  return lockFirstByte(fd, F_WRLCK, F_SETLKW);
}

int32_t std_try_lock(int32_t fd) {
  return lockFirstByte(fd, F_WRLCK, F_SETLK) == 0 ? 1 : 0;
}

int32_t std_unlock(int32_t fd) {
  return lockFirstByte(fd, F_UNLCK, F_SETLK);
}

void *checkLibVersion(void *library) {
  if (library == nullptr) return nullptr;
  if (dlsym(library, "KUV_VERSION_10_2") != nullptr) return library;
  dlclose(library);
  return nullptr;
}

void *loadKuvLib(const char *baseName) {
  // The module to look beside is the caller's, not necessarily this one's.
  const void *caller = __builtin_extract_return_addr(__builtin_return_address(0));
  char name[kLibraryNameSize];
  if (baseName == nullptr) return nullptr;
  int length = snprintf(name, sizeof name, "lib%s.so", baseName);
  if (length < 0 || length >= kLibraryNameSize) return nullptr;

  void *library = checkLibVersion(dlopen(name, RTLD_NOW));
  if (library != nullptr) return library;

  char path[kLibraryNameSize];
  if (!besideModule(caller, name, path)) return nullptr;
  return checkLibVersion(dlopen(path, RTLD_NOW));
}

void getModuleVersion(int32_t *major, int32_t *minor, int32_t *third, int32_t *fourth) {
  *major = 10;
  *minor = 2;
  *third = 100;
  *fourth = 0;
}

// Remote desktop sessions are a Windows notion; a process here never runs in one.
int32_t isRDP(void) {
  return 0;
}

int32_t isRDP_Citrix(void) {
  return 0;
}

int32_t unix_wait_semaphore(KuvSemaphore *handle, int32_t timeout) {
  if (handle == nullptr || handle->semaphore == nullptr) return 0;
  sem_t *semaphore = handle->semaphore;
  // -1 and the largest duration both mean no limit: callers written for the
  // macOS semaphore wait pass either.
  if (timeout == -1 || timeout == kWaitForever) {
    int result;
    do result = sem_wait(semaphore);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 1 : 0;
  }

  struct timespec deadline;
  if (clock_gettime(kWaitClock, &deadline) != 0) return 0;
  // Other negative durations count microseconds, as in that wait's unit.
  int64_t nanoseconds = timeout >= 0 ? int64_t{timeout} * 1000000 : -int64_t{timeout} * 1000;
  nanoseconds += deadline.tv_nsec;
  deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);

  // A signal is neither the semaphore nor the time-out: wait on to the same deadline.
  int result;
  do result = waitUntil(semaphore, &deadline);
  while (result != 0 && errno == EINTR);
  return result == 0 ? 1 : 0;
}

}  // extern "C"
