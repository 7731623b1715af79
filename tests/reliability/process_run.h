// tests/reliability/process_run.h: starting and waiting for the programs the
// fault tests run (the fixtures, strace, kuvtrace).
#ifndef KUVLOG_TESTS_RELIABILITY_PROCESS_RUN_H
#define KUVLOG_TESTS_RELIABILITY_PROCESS_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace reliability {

// Spawns `arguments` with standard output and error into `output`; -1 when
// it cannot be started.
pid_t spawnInto(const std::vector<std::string> &arguments, const std::string &output);
// Waits for the process; its wait status.
int waitStatus(pid_t pid);

// The writers a test runs its fixtures with.
enum class Writer { WritePath, Mapped };
// The writer's name, for test names.
const char *writerName(Writer writer);
// Makes the fixtures this process starts from now on write with `writer`
// (through the fixtures' kMappedVariable).
void useWriter(Writer writer);

}  // namespace reliability

#endif  // KUVLOG_TESTS_RELIABILITY_PROCESS_RUN_H
