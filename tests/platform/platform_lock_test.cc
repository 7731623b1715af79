// tests/platform/platform_lock_test.cc: the whole-file lock between processes.
// A forked child holds or probes the lock; pipes order the two sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "TOOL/Tool.h"
#include "thread_state.h"

namespace {

// Checks std_lock, std_try_lock and std_unlock across process boundaries. The fixture keeps one
// descriptor on a temporary file, while forked children open the same path anew to probe or hold
// the lock. Children report through exit codes and pipe bytes, and the assertions stay in the
// parent. In the waiting test the child takes the lock first, a second thread of the parent then
// blocks in std_lock, and only after that is the child told to let go.
class PlatformLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuvlog-lock-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "lock", 4), 4);
    close(fd);
    path_ = pattern;
    fd_ = std_open_file(path_.c_str(), 1);
    ASSERT_GT(fd_, 0);
  }
  void TearDown() override {
    std_close(fd_);
    unlink(path_.c_str());
  }
  // std_try_lock's answer in a fresh child process with its own descriptor.
  int tryLockInChild() {
    pid_t child = fork();
    if (child == 0) {
      int32_t fd = std_open_file(path_.c_str(), 1);
      // _exit skips the exit handlers and buffered output inherited from the parent. 99 marks a
      // failed open, apart from the answers 0 and 1.
      _exit(fd > 0 ? std_try_lock(fd) : 99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string path_;
  // 0 stands for no file, so TearDown after a failed SetUp does not close standard input.
  int32_t fd_ = 0;
};

TEST_F(PlatformLockTest, TryLockAnswersAtOnce) {
  EXPECT_EQ(tryLockInChild(), 1) << "nobody holds it";
  // The probing child got the lock and exited without unlocking, so this succeeds only if its exit
  // released the lock.
  ASSERT_EQ(std_try_lock(fd_), 1);
  EXPECT_EQ(tryLockInChild(), 0) << "held by this process";
  EXPECT_EQ(std_unlock(fd_), 0);
  EXPECT_EQ(tryLockInChild(), 1) << "released";
  EXPECT_EQ(std_lock(fd_), 0) << "free: granted without waiting";
  EXPECT_EQ(tryLockInChild(), 0);
  EXPECT_EQ(std_unlock(fd_), 0);
  EXPECT_EQ(std_try_lock(0), 0) << "no file";
  EXPECT_EQ(std_lock(-1), -1);
}

// The child holds the lock; std_lock in this process waits until the child
// unlocks, or until it exits without unlocking.
class PlatformLockWaitTest : public PlatformLockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlatformLockWaitTest, LockWaitsForTheOtherProcess) {
  const bool childUnlocks = GetParam();
  // locked carries bytes from child to parent, release from parent to child.
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  if (child == 0) {
    int32_t fd = std_open_file(path_.c_str(), 1);
    // Failure is reported with a byte too: the parent holds its own copy of the write end, so a
    // silent exit would leave its read blocked instead of giving end of file.
    char byte = fd > 0 && std_lock(fd) == 0 ? 'L' : 'E';
    if (write(locked[1], &byte, 1) != 1) _exit(2);
    if (read(release[0], &byte, 1) != 1) _exit(3);
    if (childUnlocks && std_unlock(fd) != 0) _exit(4);
    // Staying alive until a second byte arrives makes the unlock itself, not the exit, end the
    // parent's wait.
    if (childUnlocks && read(release[0], &byte, 1) != 1) _exit(5);  // hold the file open
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'L');
  EXPECT_EQ(std_try_lock(fd_), 0) << "the child holds it";

  std::atomic<bool> finished{false};
  std::atomic<pid_t> waiter{0};
  // A plain integer is enough because it is read only after join; 99 is not the success value 0.
  int32_t result = 99;
  std::thread locker([&] {
    waiter = gettid();
    result = std_lock(fd_);
    finished = true;
  });
  while (waiter.load() == 0) sched_yield();
  // If std_lock returns too early, finished ends this loop as well, and the next check reports it
  // instead of hanging.
  waitUntilAsleep(waiter.load(), finished);
  EXPECT_FALSE(finished.load()) << "std_lock returned while another process held the lock";
  ASSERT_EQ(write(release[1], "r", 1), 1);
  locker.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tryLockInChild(), 0) << "now held by this process";
  if (childUnlocks) {
    // Only the unlocking child reads a second byte; the other one has left after the first.
    ASSERT_EQ(write(release[1], "x", 1), 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Exit codes 2 to 5 name the step at which the child failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std_unlock(fd_), 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(UnlockOrExit, PlatformLockWaitTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ChildUnlocks" : "ChildExits";
                         });

}  // namespace
