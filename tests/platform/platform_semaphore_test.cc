// tests/platform/platform_semaphore_test.cc: unix_wait_semaphore with and
// without a time-out, against another thread that posts, and with the wall
// clock set away from the time the wait began.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TOOL/Tool.h"
#include "thread_state.h"

// Seconds added to every wall-clock reading of this program while a test sets
// it: the clock as it reads after an administrator set it, without setting the
// machine's clock. The tool library is linked in, so its readings come here.
std::atomic<int64_t> wallClockShift{0};

extern "C" int clock_gettime(clockid_t clock, struct timespec *now) noexcept {
  int result = static_cast<int>(syscall(SYS_clock_gettime, clock, now));
  if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += wallClockShift.load();
  return result;
}

namespace {

// Builds under ThreadSanitizer wait on the wall clock (TOOL/platform_linux.cc).
#if defined(__SANITIZE_THREAD__)
constexpr bool kWaitsOnTheWallClock = true;
#else
constexpr bool kWaitsOnTheWallClock = false;
#endif

class PlatformSemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sem_init(&semaphore_, 0, 0), 0);
    handle_.semaphore = &semaphore_;
  }
  void TearDown() override { sem_destroy(&semaphore_); }
  int value() {
    int count = -1;
    sem_getvalue(&semaphore_, &count);
    return count;
  }
  sem_t semaphore_;
  KuvSemaphore handle_;
};

TEST_F(PlatformSemaphoreTest, TimeOutGivesZeroAndTakesNothing) {
  for (int32_t timeout : {0, 20, -50}) {
    EXPECT_EQ(unix_wait_semaphore(&handle_, timeout), 0) << timeout;
    EXPECT_EQ(value(), 0);
  }
}

TEST_F(PlatformSemaphoreTest, AvailableCountsAreTakenOneByOne) {
  sem_post(&semaphore_);
  sem_post(&semaphore_);
  sem_post(&semaphore_);
  EXPECT_EQ(unix_wait_semaphore(&handle_, 0), 1);
  EXPECT_EQ(unix_wait_semaphore(&handle_, 1000), 1);
  EXPECT_EQ(unix_wait_semaphore(&handle_, -1), 1);
  EXPECT_EQ(value(), 0);
  EXPECT_EQ(unix_wait_semaphore(&handle_, 0), 0);
}

TEST_F(PlatformSemaphoreTest, NoHandleGivesZero) {
  EXPECT_EQ(unix_wait_semaphore(nullptr, 0), 0);
  KuvSemaphore empty = {nullptr};
  EXPECT_EQ(unix_wait_semaphore(&empty, -1), 0);
}

// A waiter blocked with the time-out given is woken by a post from another
// thread: -1 and 0x7FFFFFFF wait without limit, a long time-out until the post.
TEST_F(PlatformSemaphoreTest, AWaiterIsWokenByAPost) {
  for (int32_t timeout : {-1, 0x7FFFFFFF, 600000}) {
    std::atomic<bool> finished{false};
    std::atomic<pid_t> waiter{0};
    int32_t result = 99;
    std::thread thread([&] {
      waiter = gettid();
      result = unix_wait_semaphore(&handle_, timeout);
      finished = true;
    });
    while (waiter.load() == 0) sched_yield();
    waitUntilAsleep(waiter.load(), finished);
    EXPECT_FALSE(finished.load()) << timeout << ": returned without a post";
    sem_post(&semaphore_);
    thread.join();
    EXPECT_EQ(result, 1) << timeout;
    EXPECT_EQ(value(), 0);
  }
}

std::atomic<int> signalsSeen{0};
void countSignal(int) {
  signalsSeen.fetch_add(1);
}

// sem_wait and sem_timedwait stop with EINTR when a signal handler runs; that
// is neither the post nor the time-out, so the wait goes on.
TEST_F(PlatformSemaphoreTest, ASignalDoesNotEndTheWait) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (int32_t timeout : {-1, 600000}) {
    std::atomic<bool> finished{false};
    std::atomic<pid_t> waiter{0};
    int32_t result = 99;
    signalsSeen = 0;
    std::thread thread([&] {
      waiter = gettid();
      result = unix_wait_semaphore(&handle_, timeout);
      finished = true;
    });
    while (waiter.load() == 0) sched_yield();
    waitUntilAsleep(waiter.load(), finished);
    pthread_kill(thread.native_handle(), SIGUSR1);
    while (signalsSeen.load() == 0 && !finished.load()) sched_yield();
    // After the handler the waiter either waits again or has given up.
    waitUntilAsleep(waiter.load(), finished);
    EXPECT_FALSE(finished.load()) << timeout << ": the signal ended the wait";
    sem_post(&semaphore_);
    thread.join();
    EXPECT_EQ(result, 1) << timeout;
    while (sem_trywait(&semaphore_) == 0) {
    }
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// The wall clock reads an hour ahead: a deadline taken from it lay an hour
// beyond the time-out. The wait still ends after its 50 ms (a post after 20 s
// frees a wait that does not, and is then reported).
TEST_F(PlatformSemaphoreTest, AWallClockSetAheadDoesNotLengthenTheWait) {
  if (kWaitsOnTheWallClock) GTEST_SKIP() << "this build waits on the wall clock";
  std::atomic<bool> finished{false};
  std::thread rescue([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!finished.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) sem_post(&semaphore_);
  });
  wallClockShift = 3600;
  int32_t result = unix_wait_semaphore(&handle_, 50);
  wallClockShift = 0;
  finished = true;
  rescue.join();
  EXPECT_EQ(result, 0) << "the wait lasted until the rescuing post";
  EXPECT_EQ(value(), 0);
}

// The wall clock reads an hour behind: a deadline taken from it had passed
// before the wait began. A waiter with ten minutes to go still waits for the post.
TEST_F(PlatformSemaphoreTest, AWallClockSetBackDoesNotShortenTheWait) {
  if (kWaitsOnTheWallClock) GTEST_SKIP() << "this build waits on the wall clock";
  std::atomic<bool> finished{false};
  std::atomic<pid_t> waiter{0};
  int32_t result = 99;
  wallClockShift = -3600;
  std::thread thread([&] {
    waiter = gettid();
    result = unix_wait_semaphore(&handle_, 600000);
    finished = true;
  });
  while (waiter.load() == 0) sched_yield();
  waitUntilAsleep(waiter.load(), finished);
  EXPECT_FALSE(finished.load()) << "returned at once";
  sem_post(&semaphore_);
  thread.join();
  wallClockShift = 0;
  EXPECT_EQ(result, 1);
}

}  // namespace
