// tests/reliability/cut_write_fixture.cc: the fault fixture's workload with
// the engine's writes taken over at link time (-Wl,--wrap), so that one of
// them can land cut, as a kill inside the kernel leaves it. Test build only.
//
//   cut_write_fixture [--deep] FOLDER RECORD ...
//
//   cut_write_fixture FOLDER RECORD        every write is logged to RECORD as
//       "N offset length", and the trace file is copied to RECORD.N after it
//   cut_write_fixture FOLDER RECORD N K    the Nth write lands only up to its
//       Kth 4096-byte boundary of the file and the process ends at once
//       (status 7); RECORD.before holds the file as it was before that write,
//       RECORD.after as it would be had the write landed whole. Status 4: the
//       run has no such write. K = 0: the process ends as the Nth call
//       begins, whatever it is.
//
// The calls that change a file's length, ftruncate and fallocate, count and
// are logged among the writes ("N length 0" and "N offset 0"): the mapped
// writer (KUVLOG_TEST_MAPPED=1) stores its blocks and calls the kernel only
// to extend its file and to cut it back.
//   --deep: 1500 calls stay open from the start, more placeholders than the
//       first page of a rewrite takes.
//
// The clock stands still (every block's time delta is 0) and the trace key is
// drawn from a fixed sequence, so that every run writes the same blocks.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KUVLog/log_internal.h"
#include "tests/reliability/workload.h"

extern "C" {
ssize_t __real_pwritev(int fd, const struct iovec *pieces, int count, off_t offset);
int __real_ftruncate(int fd, off_t length);
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
int __real_gettimeofday(struct timeval *now, void *zone);
int __real_clock_gettime(clockid_t clock, struct timespec *now);
}

namespace {

constexpr int64_t kPage = 4096;
constexpr int kCutStatus = 7;
constexpr int kNotReached = 4;

std::string record;
FILE *recordLog = nullptr;  // record mode
int64_t cutWrite = 0, cutPage = 0;
int64_t writes = 0;

std::vector<uint8_t> fileBytes(int fd) {
  struct stat status;
  std::vector<uint8_t> bytes(fstat(fd, &status) == 0 ? static_cast<size_t>(status.st_size) : 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void save(const std::vector<uint8_t> &bytes, const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    perror(path.c_str());
    _exit(2);
  }
  close(fd);
}

// The write's bytes in one piece.
std::vector<uint8_t> gather(const struct iovec *pieces, int count) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; i++) {
    const uint8_t *p = static_cast<const uint8_t *>(pieces[i].iov_base);
    bytes.insert(bytes.end(), p, p + pieces[i].iov_len);
  }
  return bytes;
}

// A call that changes the file's length: counted, logged and saved after it
// like a write, or the point where the process ends (K = 0).
template <typename Call>
int takeLengthCall(int fd, int64_t offset, Call call) {
  ++writes;
  if (writes == cutWrite) {
    if (cutPage != 0) _exit(kNotReached);
    save(fileBytes(fd), record + ".before");
    _exit(kCutStatus);
  }
  const int result = call();
  if (recordLog != nullptr) {
    fprintf(recordLog, "%lld %lld 0\n", static_cast<long long>(writes),
            static_cast<long long>(offset));
    save(fileBytes(fd), record + "." + std::to_string(writes));
  }
  return result;
}

ssize_t takeWrite(int fd, const struct iovec *pieces, int count, off_t offset) {
  ++writes;
  if (writes == cutWrite && cutPage == 0) {
    save(fileBytes(fd), record + ".before");
    _exit(kCutStatus);
  }
  if (writes == cutWrite) {
    const std::vector<uint8_t> data = gather(pieces, count);
    const int64_t cut = (offset / kPage + cutPage) * kPage;
    if (cut >= offset + static_cast<int64_t>(data.size())) _exit(kNotReached);
    std::vector<uint8_t> file = fileBytes(fd);
    save(file, record + ".before");
    if (file.size() < offset + data.size()) file.resize(offset + data.size());
    memcpy(file.data() + offset, data.data(), data.size());
    save(file, record + ".after");
    const struct iovec landed = {const_cast<uint8_t *>(data.data()),
                                 static_cast<size_t>(cut - offset)};
    if (__real_pwritev(fd, &landed, 1, offset) != cut - offset) _exit(2);
    _exit(kCutStatus);
  }
  const ssize_t n = __real_pwritev(fd, pieces, count, offset);
  if (recordLog != nullptr) {
    size_t length = 0;
    for (int i = 0; i < count; i++) length += pieces[i].iov_len;
    fprintf(recordLog, "%lld %lld %zu\n", static_cast<long long>(writes),
            static_cast<long long>(offset), length);
    save(fileBytes(fd), record + "." + std::to_string(writes));
  }
  return n;
}

int32_t fixedRandom(uint8_t *out, int32_t length) {
  for (int32_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(i * 29 + 3);
  return length;
}

}  // namespace

extern "C" {

ssize_t __wrap_pwrite(int fd, const void *data, size_t length, off_t offset) {
  const struct iovec piece = {const_cast<void *>(data), length};
  return takeWrite(fd, &piece, 1, offset);
}
ssize_t __wrap_pwrite64(int fd, const void *data, size_t length, off_t offset) {
  return __wrap_pwrite(fd, data, length, offset);
}
ssize_t __wrap_pwritev(int fd, const struct iovec *pieces, int count, off_t offset) {
  return takeWrite(fd, pieces, count, offset);
}
ssize_t __wrap_pwritev64(int fd, const struct iovec *pieces, int count, off_t offset) {
  return takeWrite(fd, pieces, count, offset);
}

int __wrap_ftruncate(int fd, off_t length) {
  return takeLengthCall(fd, length, [&] { return __real_ftruncate(fd, length); });
}
int __wrap_ftruncate64(int fd, off_t length) {
  return __wrap_ftruncate(fd, length);
}
int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
  return takeLengthCall(fd, offset, [&] { return __real_fallocate(fd, mode, offset, length); });
}
int __wrap_fallocate64(int fd, int mode, off_t offset, off_t length) {
  return __wrap_fallocate(fd, mode, offset, length);
}

// The first reading, every time (the engine reads the wall clock through
// clock_gettime, the tool library in places through gettimeofday).
int __wrap_gettimeofday(struct timeval *now, void *zone) {
  static struct timeval first = [] {
    struct timeval t;
    __real_gettimeofday(&t, nullptr);
    return t;
  }();
  *now = first;
  return zone == nullptr ? 0 : __real_gettimeofday(nullptr, zone);
}
int __wrap_clock_gettime(clockid_t clock, struct timespec *now) {
  if (clock != CLOCK_REALTIME) return __real_clock_gettime(clock, now);
  static struct timespec first = [] {
    struct timespec t;
    __real_clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }();
  *now = first;
  return 0;
}

}  // extern "C"

int main(int argc, char **argv) {
  const bool deep = argc > 1 && strcmp(argv[1], "--deep") == 0;
  if (deep) {
    argc--;
    argv++;
  }
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: cut_write_fixture [--deep] FOLDER RECORD [N K]\n");
    return 2;
  }
  record = argv[2];
  if (argc == 5) {
    cutWrite = atoll(argv[3]);
    cutPage = atoll(argv[4]);
  } else if ((recordLog = fopen(record.c_str(), "we")) == nullptr) {
    perror(argv[2]);
    return 2;
  }
  if (!reliability::startEngine(argv[1], "cut_write_fixture")) {
    fprintf(stderr, "cannot start the engine\n");
    return 2;
  }
  logSealRandom = fixedRandom;
  if (deep) reliability::openCalls(1500);
  reliability::runWorkload(2, 2000);
  log_TlsFinalize(tlsGet());
  tlsSet(nullptr);
  if (recordLog != nullptr) fclose(recordLog);
  return cutWrite > 0 ? kNotReached : 0;
}
