// KUVLog/log_random.cc: random bytes for trace keys from the kernel's sources.
// Counts only what a source really delivered; it never pads, stretches or
// invents bytes, and never blocks the traced thread.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "KUVLog/platform/log_platform.h"

namespace {

// Reads up to `length` bytes of the device at `path` into `out`; the count read.
int32_t readDevice(const char *path, int flags, uint8_t *out, int32_t length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return 0;
  int32_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, out + got, static_cast<size_t>(length - got));
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking "/dev/random" that would block ends here: the rest comes
    // from the next source.
    if (n <= 0) break;
    got += static_cast<int32_t>(n);
  }
  close(fd);
  return got;
}

}  // namespace

extern "C" {

int32_t logRandomBytes(uint8_t *out, int32_t length) {
  if (out == nullptr || length <= 0) return 0;
  int32_t got = readDevice("/dev/random", O_NONBLOCK, out, length);
  if (got < length) got += readDevice("/dev/urandom", 0, out + got, length - got);
  // Without the devices (a chroot, a sandbox), the system call still works.
  // It does not wait: before the kernel's pool is ready a trace key is better
  // given up than the host's thread held.
  if (got < length) got += logPlatformRandom(out + got, length - got);
  return got;
}

int32_t (*logSealRandom)(uint8_t *out, int32_t length) = logRandomBytes;

}  // extern "C"
