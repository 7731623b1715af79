// tests/reliability/fault_fixture.cc: a process that traces through the engine
// while a test kills it or fails its system calls from outside (strace).
//
//   fault_fixture FOLDER
//
// Runs the workload (workload.h) into FOLDER until its file has been
// rewritten twice, then a little more. Prints "rewrites R iterations I" and
// exits 0; exits 3 when a trace operation changed errno.
#include <stdio.h>

#include "KUVLog/log_internal.h"
#include "tests/reliability/workload.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fault_fixture FOLDER\n");
    return 2;
  }
  if (!reliability::startEngine(argv[1], "fault_fixture")) {
    fprintf(stderr, "cannot start the engine\n");
    return 2;
  }
  const reliability::WorkloadRun run = reliability::runWorkload(2, 2000);
  printf("rewrites %d iterations %d\n", run.rewrites, run.iterations);
  fflush(stdout);
  log_TlsFinalize(tlsGet());
  tlsSet(nullptr);
  return run.errnoKept ? 0 : 3;
}
