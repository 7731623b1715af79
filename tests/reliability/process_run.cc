// tests/reliability/process_run.cc: starting and waiting for the programs the
// fault tests run.
#include "tests/reliability/process_run.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/reliability/workload.h"

// Starts child programs for the tests and reaps them. The pid that spawnInto returns goes to
// waitStatus once the caller is done with the process. useWriter changes this process's own
// environment, which spawnInto copies at each start, so it has to run before the spawn it is meant
// to affect.
extern char **environ;

namespace reliability {

pid_t spawnInto(const std::vector<std::string> &arguments, const std::string &output) {
  std::vector<char *> argv;
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // LeakSanitizer cannot run under ptrace: in a sanitizer build the fixture
  // leaves leak checks to the tests that run it directly.
  std::vector<std::string> variables;
  for (char **v = environ; *v != nullptr; v++) {
    if (strncmp(*v, "ASAN_OPTIONS=", 13) != 0) variables.emplace_back(*v);
  }
  const char *asan = getenv("ASAN_OPTIONS");
  // With "a=1" set the child gets "a=1:detect_leaks=0"; unset or empty gives plain
  // "detect_leaks=0", with no stray colon in front.
  variables.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                      (asan != nullptr && *asan != '\0' ? ":" : "") + "detect_leaks=0");
  std::vector<char *> envp;
  // Taken only once the list is complete, as a later push_back could move the strings these
  // pointers refer to.
  for (std::string &v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: descriptor 2 copies what 1 is at that moment.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

const char *writerName(Writer writer) {
  return writer == Writer::Mapped ? "Mapped" : "WritePath";
}

void useWriter(Writer writer) {
  if (writer == Writer::Mapped) {
    setenv(kMappedVariable, "1", 1);
  } else {
    unsetenv(kMappedVariable);
  }
}

}  // namespace reliability
