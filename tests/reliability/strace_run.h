// tests/reliability/strace_run.h: running the fault fixture under strace, with
// a fault injected into one of its system calls, and reading strace's log.
//
// strace stops the process as it enters the call chosen; with a signal the
// call never runs, with an error it returns that error without running. The
// calls before it are complete, and the log says what each of them did.
#ifndef KUVLOG_TESTS_RELIABILITY_STRACE_RUN_H
#define KUVLOG_TESTS_RELIABILITY_STRACE_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/reliability/process_run.h"

namespace reliability {

// The file system calls the engine makes on trace files (fallocate only with
// the mapped writer, which makes fewer writes).
extern const char *const kTracedCalls;

// One finished system call as strace logged it.
struct Call {
  std::string name;
  int64_t last = 0;  // the last argument: the offset (writes, reads) or the length (ftruncate)
  int64_t result = 0;
};
std::vector<Call> readStraceLog(const std::string &path);

// The fixture's one trace file after the calls of a log: its length, and
// whether it has a name yet (it is made unnamed, labelled, then linked).
struct Replay {
  int64_t size = 0;
  bool named = false;
};
Replay replay(const std::vector<Call> &calls);

// A fixture process running under strace in a folder of its own.
struct Traced {
  pid_t pid = -1;
  std::string folder;  // the fixture's run folder
  std::string log;     // strace's log
  std::string output;  // the fixture's standard output and error
  std::string what;    // the fault, for messages
};

// Starts the fixture; `inject` is strace's injection ("" for none), for
// instance "pwritev:signal=KILL:when=5". The fixture writes with the writer
// that kMappedVariable in this process's environment chooses.
Traced startFixture(const std::string &inject);
// Removes the run's folder and files.
void removeRun(const Traced &run);
// True when strace can trace the fixture here (ptrace may be forbidden).
bool straceWorks();

// What one faulted run came to.
struct Verdict {
  bool met = false;     // the fault was injected: the run reached that call
  std::string failure;  // "" when every check held
};

// The calls `name` of an unfaulted run of the fixture: how many there are in
// all, and how many come before its trace file is made (the loader's reads).
struct Reach {
  int64_t first = 1;  // the number of the first call the engine makes
  int64_t last = 0;   // the number of the last
};
Reach reach(const std::string &name);

// Runs the fixture with the fault `fault(N)` for N = first, first + 1, ...,
// a few at a time, until a run no longer meets its fault (N passed the
// fixture's last such call) or N passes `limit`. Returns the failures, each
// "fault: what"; `met` counts the runs that met their fault.
template <typename Fault, typename Judge>
std::vector<std::string> sweep(int64_t first, int64_t limit, Fault fault, Judge judge,
                               int64_t *met);


template <typename Fault, typename Judge>
std::vector<std::string> sweep(int64_t first, int64_t limit, Fault fault, Judge judge,
                               int64_t *met) {
  constexpr size_t kWorkers = 3;
  std::vector<Traced> running;
  std::vector<std::string> failures;
  bool passed = false;
  *met = 0;
  auto reap = [&](const Traced &run) {
    const Verdict verdict = judge(run, waitStatus(run.pid));
    if (!verdict.met) passed = true;
    if (verdict.met) ++*met;
    if (!verdict.failure.empty()) failures.push_back(run.what + ": " + verdict.failure);
    removeRun(run);
  };
  for (int64_t n = first; !passed && n <= limit; n++) {
    running.push_back(startFixture(fault(n)));
    if (running.size() == kWorkers) {
      reap(running.front());
      running.erase(running.begin());
    }
  }
  for (const Traced &run : running) reap(run);
  return failures;
}

}  // namespace reliability

#endif  // KUVLOG_TESTS_RELIABILITY_STRACE_RUN_H
