// tests/platform/thread_state.h: lets a test see that another thread of its
// process is blocked in the kernel, so that what happens next happens while
// it waits. Reads /proc; no timing involved.
#ifndef TESTS_PLATFORM_THREAD_STATE_H
#define TESTS_PLATFORM_THREAD_STATE_H

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

// The scheduler state letter of thread `tid` of this process ('R', 'S', ...),
// or 0 when it cannot be read.
inline char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name in parentheses may hold blanks; the state follows it.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Returns once thread `tid` sleeps (state 'S') or `finished` is set.
inline void waitUntilAsleep(pid_t tid, const std::atomic<bool> &finished) {
  while (!finished.load() && threadState(tid) != 'S') sched_yield();
}

#endif  // TESTS_PLATFORM_THREAD_STATE_H
