// tests/reliability/mapped_writer_test.cc: the mapped writer against the
// write path, through the engine linked in directly.
//
// The same operations must leave byte-identical closed files with both
// writers (the clock stands still and the trace key is made the same, so
// that both runs write the same blocks); a live mapped file must read as
// content plus one cover; failures of the reservation must fall back to the
// write path; the window must stay one bounded mapping; and a SIGKILL at any
// moment must keep the last call that returned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KUVLog/log_internal.h"
#include "tests/reliability/trace_check.h"
#include "tests/reliability/workload.h"

extern "C" {
int __real_gettimeofday(struct timeval *now, void *zone);
int __real_clock_gettime(clockid_t clock, struct timespec *now);
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
int __real_fallocate64(int fd, int mode, off_t offset, off_t length);
}

namespace {

namespace fs = std::filesystem;

// While true, the wall clock stands at its first reading (both writers then
// write the same time deltas and labels).
std::atomic<bool> clockStill{true};
// fallocate fails with this errno from its failAt-th call on (0: never).
std::atomic<int> fallocateError{0};
std::atomic<int> fallocateCalls{0};
std::atomic<int> fallocateFailAt{0};

}  // namespace

extern "C" {

int __wrap_gettimeofday(struct timeval *now, void *zone) {
  static struct timeval first = [] {
    struct timeval t;
    __real_gettimeofday(&t, nullptr);
    return t;
  }();
  if (!clockStill.load()) return __real_gettimeofday(now, zone);
  *now = first;
  return zone == nullptr ? 0 : __real_gettimeofday(nullptr, zone);
}

int __wrap_clock_gettime(clockid_t clock, struct timespec *now) {
  if (clock != CLOCK_REALTIME || !clockStill.load()) return __real_clock_gettime(clock, now);
  static struct timespec first = [] {
    struct timespec t;
    __real_clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }();
  *now = first;
  return 0;
}

int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
  const int call = fallocateCalls.fetch_add(1) + 1;
  const int failAt = fallocateFailAt.load();
  if (failAt != 0 && call >= failAt) {
    errno = fallocateError.load();
    return -1;
  }
  return __real_fallocate(fd, mode, offset, length);
}
int __wrap_fallocate64(int fd, int mode, off_t offset, off_t length) {
  return __wrap_fallocate(fd, mode, offset, length);
}

}  // extern "C"

namespace {

// The trace key drawn from a fixed sequence and "wrapped" by a copy, so that
// both runs write the same key-info and protected records (the real wrap
// pads with random bytes).
int32_t fixedRandom(uint8_t *out, int32_t length) {
  for (int32_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(i * 31 + 5);
  return length;
}
int copyWrap(int flen, const unsigned char *from, unsigned char *to, void *, int) {
  memset(to, 0xA5, LOG_WRAPPED_KEY_SIZE);
  memcpy(to, from, static_cast<size_t>(flen));
  return LOG_WRAPPED_KEY_SIZE;
}

std::string readAll(const std::string &path) {
  return reliability::fileBytes(path);
}

off_t sizeOf(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 ? status.st_size : -1;
}

std::string pathOf(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The address space mapped from `path`, in bytes, and in how many mappings.
std::pair<int64_t, int> mappedFrom(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int64_t bytes = 0;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path))
      continue;
    unsigned long from = 0, to = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) {
      bytes += static_cast<int64_t>(to - from);
      count++;
    }
  }
  return {bytes, count};
}

class MappedWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuvlog-mapped-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    ASSERT_TRUE(reliability::startEngine(folder, "mapped_writer"));
    logSealRandom = fixedRandom;
    libCrypto.RSA_public_encrypt = copyWrap;
    clockStill = true;
    fallocateFailAt = 0;
    fallocateCalls = 0;
  }
  void TearDown() override {
    close();
    logMapped = 0;
    fallocateFailAt = 0;
    logMaxFileSize = reliability::kWorkloadMaxFileSize;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Releases the calling thread's context: its file is closed normally.
  static void close() {
    log_TlsFinalize(tlsGet());
    tlsSet(nullptr);
  }

  // The workload (calls, messages, large and protected buffers, two rewrites)
  // with the writer `mapped`; the closed file's bytes.
  std::string workloadFile(int32_t mapped, int *rewrites = nullptr) {
    logMapped = mapped;
    const reliability::WorkloadRun run = reliability::runWorkload(2, 2000);
    if (rewrites != nullptr) *rewrites = run.rewrites;
    LogThread *context = tlsGet();
    if (context == nullptr) return "";
    const std::string path = pathOf(context->fd);
    close();
    return readAll(path);
  }

  std::string folder;
};

TEST_F(MappedWriter, ClosedFileIsTheWritePathsBytes) {
  int rewrites = 0;
  const std::string written = workloadFile(0, &rewrites);
  const std::string stored = workloadFile(1);
  ASSERT_GE(rewrites, 2);
  ASSERT_GT(written.size(), static_cast<size_t>(LOG_LABEL_SIZE));
  // Protected records went in too (the workload's sealed buffers).
  EXPECT_NE(written.find(std::string("\x02\x03\x00\x10\x01", 5)), std::string::npos);
  EXPECT_EQ(stored.size(), written.size());
  EXPECT_TRUE(stored == written);
}

TEST_F(MappedWriter, FallsBackToTheWritePathWhenTheReservationFails) {
  const std::string written = workloadFile(0);
  // A file system without fallocate from the first reservation on, and a disk
  // that fills after a few: the same bytes either way.
  const struct {
    int error;
    int failAt;
  } cases[] = {{EOPNOTSUPP, 1}, {ENOSPC, 1}, {ENOSPC, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " from call " + std::to_string(c.failAt));
    fallocateCalls = 0;
    fallocateError = c.error;
    fallocateFailAt = c.failAt;
    const std::string stored = workloadFile(1);
    EXPECT_TRUE(stored == written) << stored.size() << " vs " << written.size();
    EXPECT_GE(fallocateCalls.load(), c.failAt);
  }
}

// While open, the file is its content and one cover: a string definition of
// the last id with a 4-byte length that runs to the end of the file.
TEST_F(MappedWriter, LiveFileEndsInOneCover) {
  logMapped = 1;
  logMaxFileSize = LOG_MIN_FILE_SIZE;
  // A file that holds little reserves little: the least step and cover.
  vdLogOutput_Execute(1, "small");
  ASSERT_NE(tlsGet(), nullptr);
  EXPECT_EQ(sizeOf(tlsGet()->fd), 128 << 10);
  std::vector<uint8_t> data(50000, 0x5A);
  for (int i = 0; i < 60; i++) {
    const int64_t call = vdLogEnterFunction_Prepare("mod", "Fill", 0);
    vdLogBuffer(call, "data", LOG_TYPE_BYTES, data.data(), 50000);
    vdLogEnterFunction_Execute(call);
    vdLogLeaveFunction_Execute(call, 0);
  }
  LogThread *context = tlsGet();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(context->mapMode, 1);
  const std::string path = pathOf(context->fd);
  const int64_t content = context->fileSize;
  const int64_t length = sizeOf(context->fd);
  ASSERT_GT(length, content + 65536);
  // The reservation stays within a step and the least cover.
  EXPECT_LE(length, content + 65536 + 7 + (1 << 20));
  const std::string live = readAll(path);
  ASSERT_EQ(static_cast<int64_t>(live.size()), length);
  const uint32_t cover = static_cast<uint32_t>(length - content - 7);
  EXPECT_EQ(live.substr(content, 7), std::string("\x13\xFE\xFF", 3) + std::string(
                                         reinterpret_cast<const char *>(&cover), 4));
  const reliability::TraceSummary summary = reliability::summarize(path);
  EXPECT_EQ(summary.damage, "");
  EXPECT_TRUE(summary.cover);
  // About 3 MB went through the window: still one mapping of 2 MiB.
  EXPECT_GT(content, 3000000);
  const std::pair<int64_t, int> window = mappedFrom(path);
  EXPECT_EQ(window.second, 1);
  EXPECT_EQ(window.first, 2 << 20);
  close();
  EXPECT_EQ(static_cast<int64_t>(readAll(path).size()), content);
  EXPECT_EQ(mappedFrom(path).second, 0);
}

// A child made by fork has no mapping of its parent's file and leaves the
// file alone; the parent's file closes as the write path's would.
TEST_F(MappedWriter, ForkedChildLeavesTheParentsFileAlone) {
  const std::string written = [&] {
    logMapped = 0;
    for (int i = 0; i < 20; i++) vdLogOutput_Execute(1, ("before " + std::to_string(i)).c_str());
    for (int i = 0; i < 20; i++) vdLogOutput_Execute(1, ("after " + std::to_string(i)).c_str());
    const std::string path = pathOf(tlsGet()->fd);
    close();
    return readAll(path);
  }();
  logMapped = 1;
  for (int i = 0; i < 20; i++) vdLogOutput_Execute(1, ("before " + std::to_string(i)).c_str());
  LogThread *context = tlsGet();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->mapBase, nullptr);
  const std::string path = pathOf(context->fd);
  const std::string live = readAll(path);
  const pid_t child = fork();
  if (child == 0) {
    // No window in the child; its own trace operations give the context up
    // and make a file of their own.
    const int mappings = mappedFrom(path).second;
    vdLogOutput_Execute(1, "from the child");
    LogThread *own = tlsGet();
    const bool ownFile = own != nullptr && pathOf(own->fd) != path;
    _exit(mappings == 0 && ownFile && readAll(path) == live ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(readAll(path) == live);
  for (int i = 0; i < 20; i++) vdLogOutput_Execute(1, ("after " + std::to_string(i)).c_str());
  close();
  EXPECT_TRUE(readAll(path) == written);
}

// Under a soft RLIMIT_FSIZE the file grows up to it and no further, without
// SIGXFSZ, in a child (the signal would end it).
TEST_F(MappedWriter, StopsAtTheFileSizeLimitWithoutASignal) {
  constexpr rlim_t kLimit = 300000;
  const pid_t child = fork();
  if (child == 0) {
    struct rlimit limit = {kLimit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    logMapped = 1;
    logMaxFileSize = LOG_MIN_FILE_SIZE;
    std::vector<uint8_t> data(3000, 0x33);
    for (int i = 0; i < 400; i++) {
      const intptr_t gate = vdLogOutput_PrepareEx(LOG_LEVEL_INFO);
      vdLogBuffer(gate, "data", LOG_TYPE_BYTES, data.data(), 3000);
      vdLogOutput_Execute(gate, "fill");
    }
    LogThread *context = tlsGet();
    if (context == nullptr) _exit(3);
    const off_t length = sizeOf(context->fd);
    const int32_t content = context->fileSize;
    close();
    _exit(length <= static_cast<off_t>(kLimit) && content > 290000 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const std::string &file : reliability::traceFilesBelow(folder)) {
    SCOPED_TRACE(file);
    EXPECT_LE(fs::file_size(file), kLimit);
    EXPECT_EQ(reliability::summarize(file).damage, "");
  }
}

// A child traces calls through rewrites with the mapped writer and notes,
// in shared memory, the number of each call as soon as its leave returned;
// it is killed at a random moment, and the call noted last is in its file.
TEST_F(MappedWriter, KillKeepsTheLastCallThatReturned) {
  auto *returned = static_cast<std::atomic<int64_t> *>(
      mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(returned, MAP_FAILED);
  clockStill = false;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayUs(2000, 120000);
  int rolledOver = 0;
  for (int run = 0; run < 30; run++) {
    const std::string runFolder = folder + "/" + std::to_string(run);
    fs::create_directory(runFolder);
    returned->store(-1);
    const pid_t child = fork();
    if (child == 0) {
      reliability::useRunFolder(runFolder);
      logMapped = 1;
      std::vector<uint8_t> data(3000, 0x77);
      for (int64_t n = 0;; n++) {
        const int64_t call = vdLogEnterFunction_Prepare("killed", "Call", 0);
        vdLogNumber64(call, "n", LOG_TYPE_DEC, static_cast<uint64_t>(n));
        vdLogBuffer(call, "data", LOG_TYPE_BYTES, data.data(), static_cast<int32_t>(n % 2900));
        vdLogEnterFunction_Execute(call);
        vdLogOutput_Execute(vdLogOutput_PrepareEx(LOG_LEVEL_INFO),
                            ("returned " + std::to_string(n)).c_str());
        vdLogLeaveFunction_Execute(call, 0);
        returned->store(n, std::memory_order_release);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const int64_t last = returned->load(std::memory_order_acquire);
    const std::vector<std::string> files = reliability::traceFilesBelow(runFolder);
    if (last < 0) continue;  // killed before its first call returned
    ASSERT_EQ(files.size(), 1u);
    SCOPED_TRACE(files[0] + " last returned " + std::to_string(last));
    const reliability::TraceSummary summary = reliability::summarize(files[0]);
    EXPECT_EQ(summary.damage, "");
    const std::string text = "returned " + std::to_string(last);
    bool found = false;
    for (const std::string &message : summary.messages) found = found || message == text;
    EXPECT_TRUE(found);
    // The file keeps only the recent part once it has rolled over.
    if (!summary.messages.empty() && summary.messages.front() != "returned 0") rolledOver++;
  }
  munmap(returned, sizeof(std::atomic<int64_t>));
  // Most runs lived through rewrites before they were killed.
  EXPECT_GT(rolledOver, 10);
}

}  // namespace
