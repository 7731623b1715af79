// tests/reliability/fault_fixture.cc: a process that traces through the engine
// while a test kills it or fails its system calls from outside (strace).
//
//   fault_fixture FOLDER            the workload (workload.h) into FOLDER until
//                                   its file has been rewritten twice, then a
//                                   little more; prints "rewrites R iterations I"
//                                   and exits 0, or 3 when a trace operation
//                                   changed errno
//   fault_fixture FOLDER THREADS    the workload on that many threads at once,
//                                   over and over, until the process is killed;
//                                   prints "running" once they have started
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "KUVLog/log_internal.h"
#include "tests/reliability/workload.h"

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: fault_fixture FOLDER [THREADS]\n");
    return 2;
  }
  if (!reliability::startEngine(argv[1], "fault_fixture")) {
    fprintf(stderr, "cannot start the engine\n");
    return 2;
  }
  if (argc == 3) {
    std::vector<std::thread> threads;
    for (int i = atoi(argv[2]); i > 0; i--) {
      threads.emplace_back([] {
        for (;;) reliability::runWorkload(1 << 30, 200);
      });
    }
    printf("running\n");
    fflush(stdout);
    for (std::thread &thread : threads) thread.join();
    return 0;
  }
  const reliability::WorkloadRun run = reliability::runWorkload(2, 2000);
  printf("rewrites %d iterations %d\n", run.rewrites, run.iterations);
  fflush(stdout);
  log_TlsFinalize(tlsGet());
  tlsSet(nullptr);
  return run.errnoKept ? 0 : 3;
}
