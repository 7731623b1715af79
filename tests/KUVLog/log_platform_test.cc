// tests/KUVLog/log_platform_test.cc: the engine's platform hooks held to the
// contracts in log_platform.h, which a port's platform file must keep too.
#include "KUVLog/platform/log_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "KUVLog/log_internal.h"

namespace {

// A fresh folder, removed with what is in it at the end.
class PlatformFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuvlog_platform_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
    folder_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    for (const char *name : kNames) unlinkat(folder_, name, 0);
    if (folder_ >= 0) close(folder_);
    rmdir(path_.c_str());
  }
  std::string at(const char *name) const { return path_ + "/" + name; }
  int entries() const {
    int count = 0;
    for (const char *name : kNames) {
      struct stat status;
      if (lstat(at(name).c_str(), &status) == 0) count++;
    }
    return count;
  }

  // Every name a test here makes.
  static constexpr const char *kNames[] = {"a.trc", "b.trc", "taken.trc", "link.trc"};

  std::string path_;
  int folder_ = -1;
};

std::string contents(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(none)";
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The kernel's name of the main thread, which /proc/self/comm shows, set for
// one test and put back after it.
class ProcessName : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_GET_NAME, saved_), 0); }
  void TearDown() override { prctl(PR_SET_NAME, saved_); }
  char saved_[17] = {};
};

TEST_F(ProcessName, TheKernelsNameWithoutLineEndCutToTheRoomGiven) {
  ASSERT_EQ(prctl(PR_SET_NAME, "kuv/plat"), 0);
  struct Row {
    int32_t size;
    int32_t length;  // 0: nothing to use
    const char *name;
  } rows[] = {{LOG_PATH_SIZE, 8, "kuv/plat"},
              {9, 8, "kuv/plat"},
              {5, 4, "kuv/"},
              {2, 1, "k"},
              {1, 0, ""},
              {0, 0, ""}};
  for (const Row &row : rows) {
    char name[LOG_PATH_SIZE];
    memset(name, 'x', sizeof name);
    const int32_t length = logPlatformProcessName(name, row.size);
    if (row.length == 0) {
      EXPECT_LE(length, 0) << "size " << row.size;
      continue;
    }
    EXPECT_EQ(length, row.length) << "size " << row.size;
    EXPECT_STREQ(name, row.name) << "size " << row.size;
  }
}

TEST_F(ProcessName, AFolderSeparatorCannotReachTraceFileNames) {
  ASSERT_EQ(prctl(PR_SET_NAME, "a/b/c"), 0);
  char name[LOG_PATH_SIZE];
  getCurrentProcessName(name);
  EXPECT_STREQ(name, "a_b_c");
}

TEST_F(PlatformFolder, AnUnnamedFileAppearsOnlyOnceNamed) {
  const int fd = logPlatformOpenUnnamed(folder_);
  if (fd < 0) GTEST_SKIP() << "no unnamed files on this file system";
  ASSERT_EQ(write(fd, "label", 5), 5);
  EXPECT_EQ(entries(), 0);
  const int flags = fcntl(fd, F_GETFD);
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);

  ASSERT_EQ(logPlatformNameUnnamed(fd, folder_, "a.trc"), 0) << strerror(errno);
  EXPECT_EQ(contents(at("a.trc")), "label");
  struct stat named, unnamed;
  ASSERT_EQ(stat(at("a.trc").c_str(), &named), 0);
  ASSERT_EQ(fstat(fd, &unnamed), 0);
  EXPECT_EQ(named.st_ino, unnamed.st_ino);
  close(fd);
}

TEST_F(PlatformFolder, NamingNeverReplacesWhatStandsThere) {
  const int fd = logPlatformOpenUnnamed(folder_);
  if (fd < 0) GTEST_SKIP() << "no unnamed files on this file system";
  ASSERT_EQ(write(fd, "new", 3), 3);
  const int taken = open(at("taken.trc").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(taken, 0);
  ASSERT_EQ(write(taken, "old", 3), 3);
  close(taken);
  ASSERT_EQ(symlink(at("b.trc").c_str(), at("link.trc").c_str()), 0);

  for (const char *name : {"taken.trc", "link.trc"}) {
    errno = 0;
    EXPECT_EQ(logPlatformNameUnnamed(fd, folder_, name), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(contents(at("taken.trc")), "old");
  EXPECT_EQ(contents(at("b.trc")), "(none)");  // the link's target was not made
  close(fd);
}

TEST_F(PlatformFolder, ReplacingADescriptorKeepsItsNumberAndBothOpen) {
  const int a = openat(folder_, "a.trc", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int b = openat(folder_, "b.trc", O_RDWR | O_CREAT | O_EXCL, 0600);  // not close-on-exec
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(logPlatformReplaceDescriptor(a, b), 0);
  struct stat fromA, atB;
  ASSERT_EQ(fstat(a, &fromA), 0);
  ASSERT_EQ(fstat(b, &atB), 0);
  EXPECT_EQ(fromA.st_ino, atB.st_ino);
  EXPECT_NE(fcntl(b, F_GETFD) & FD_CLOEXEC, 0);
  close(a);
  close(b);

  errno = 0;
  EXPECT_EQ(logPlatformReplaceDescriptor(-1, 1000), -1);
  EXPECT_EQ(errno, EBADF);
}

// Open numbers below `limit`, asked of the kernel one by one.
int64_t openBelow(int64_t limit) {
  int64_t open = 0;
  for (int fd = 0; fd < limit; fd++) {
    if (fcntl(fd, F_GETFD) >= 0) open++;
  }
  return open;
}

TEST(PlatformDescriptors, CountsTheOpenOnesBelowTheLimit) {
  int extra[3];
  for (int &fd : extra) {
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  // Below the lowest of them, below them all, and far above: the listing's
  // own descriptor may count as one more.
  const int lowest = std::min({extra[0], extra[1], extra[2]});
  const int highest = std::max({extra[0], extra[1], extra[2]});
  for (int64_t limit : {static_cast<int64_t>(lowest), static_cast<int64_t>(highest) + 1,
                        static_cast<int64_t>(1) << 16}) {
    const int64_t expected = openBelow(limit);
    const int64_t counted = logPlatformOpenDescriptors(limit);
    EXPECT_GE(counted, expected) << "limit " << limit;
    EXPECT_LE(counted, expected + 1) << "limit " << limit;
  }
  const int64_t withExtra = logPlatformOpenDescriptors(highest + 1);
  for (int fd : extra) close(fd);
  // The listing may now take one of the numbers let go.
  const int64_t without = logPlatformOpenDescriptors(highest + 1);
  EXPECT_GE(without, withExtra - 3);
  EXPECT_LE(without, withExtra - 2);
  EXPECT_EQ(logPlatformOpenDescriptors(0), 0);
}

TEST(PlatformRandom, DeliversWhatWasAskedAndTouchesNothingBeyond) {
  uint8_t first[80], second[80];
  memset(first, 0xA5, sizeof first);
  memset(second, 0xA5, sizeof second);
  ASSERT_EQ(logPlatformRandom(first, 64), 64);
  ASSERT_EQ(logPlatformRandom(second, 64), 64);
  EXPECT_NE(memcmp(first, second, 64), 0);
  for (int i = 64; i < 80; i++) EXPECT_EQ(first[i], 0xA5) << i;
  EXPECT_EQ(logPlatformRandom(first, 0), 0);
}

TEST_F(PlatformFolder, ReservingGivesDiskBlocksAndKeepsTheSize) {
  const int fd = openat(folder_, "a.trc", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  constexpr int64_t kLength = 1 << 20;
  if (logPlatformReserve(fd, 0, kLength) != 0) {
    close(fd);
    GTEST_SKIP() << "this file system reserves nothing: " << strerror(errno);
  }
  struct stat status;
  ASSERT_EQ(fstat(fd, &status), 0);
  EXPECT_EQ(status.st_size, 3);
  EXPECT_GE(static_cast<int64_t>(status.st_blocks) * 512, kLength);
  close(fd);
}

TEST_F(PlatformFolder, AMappingKeptFromChildrenIsNotInTheChild) {
  const int fd = openat(folder_, "a.trc", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  void *kept = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  void *shared = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(kept, MAP_FAILED);
  ASSERT_NE(shared, MAP_FAILED);
  ASSERT_EQ(logPlatformMapNotInherited(kept, 8192), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // msync fails with ENOMEM on an address range that is not mapped.
    const bool keptGone = msync(kept, 8192, MS_ASYNC) != 0 && errno == ENOMEM;
    const bool sharedThere = msync(shared, 8192, MS_ASYNC) == 0;
    _exit(keptGone && sharedThere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  munmap(kept, 8192);
  munmap(shared, 8192);
}

// The coarse wall clock trails the full one by at most a few ticks, the raw
// clock only counts forward, and where the counter may be used it counts.
TEST(PlatformClocks, TheCoarseAndRawClocksAndTheCounterKeepTheirContracts) {
  struct timespec full;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &full), 0);
  const int64_t coarse = logPlatformCoarseWallNs();
  const int64_t fullNs = static_cast<int64_t>(full.tv_sec) * 1000000000 + full.tv_nsec;
  ASSERT_GE(coarse, 0);
  EXPECT_LE(coarse - fullNs, 50000000) << "ahead of the full clock";
  EXPECT_LE(fullNs - coarse, 50000000) << "behind it by more than a few ticks";

  const int64_t raw0 = logPlatformRawNs();
  usleep(2000);
  const int64_t raw1 = logPlatformRawNs();
  ASSERT_GE(raw0, 0);
  EXPECT_GE(raw1 - raw0, 2000000);

  if (logPlatformCyclesUsable() == 0 || logPlatformCyclesAllowed() == 0)
    GTEST_SKIP() << "the counter is not used here";
  const uint64_t cycles0 = logPlatformCycles();
  usleep(2000);
  EXPECT_GT(logPlatformCycles() - cycles0, 2000u * 100u) << "slower than 100 MHz";
}

}  // namespace
