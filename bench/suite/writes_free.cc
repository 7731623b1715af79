// bench/suite/writes_free.cc: pwrite and pwritev of this process, free on request.
//
// Exported from the program (see CMakeLists.txt), so they come before the C
// library's in every later lookup, the trace library's included.
#include "bench/suite/writes_free.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace {

thread_local bool freeWrites = false;

template <class F>
F realOf(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void writesFree(bool on) {
  freeWrites = on;
}

extern "C" ssize_t pwrite(int fd, const void *bytes, size_t length, off_t at) {
  using Pwrite = ssize_t (*)(int, const void *, size_t, off_t);
  static const Pwrite real = realOf<Pwrite>("pwrite");
  if (freeWrites) return static_cast<ssize_t>(length);
  return real(fd, bytes, length, at);
}

extern "C" ssize_t pwritev(int fd, const struct iovec *pieces, int count, off_t at) {
  using Pwritev = ssize_t (*)(int, const struct iovec *, int, off_t);
  static const Pwritev real = realOf<Pwritev>("pwritev");
  if (freeWrites) {
    size_t total = 0;
    for (int i = 0; i < count; i++) total += pieces[i].iov_len;
    return static_cast<ssize_t>(total);
  }
  return real(fd, pieces, count, at);
}
