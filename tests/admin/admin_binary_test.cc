// The sandbox build of the kuvtrace command itself: the administrator commands
// are wired into its command line and their exit status reaches the shell.
#include <sys/wait.h>
#include <unistd.h>

#include "tests/admin/admin_fixture.h"

namespace {

using AdminBinary = AdminSandbox;

// Runs the sandbox kuvtrace in the sandbox folder, output thrown away.
int runBinary(const std::string &folder, const std::vector<std::string> &args) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0 || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr))
      _exit(120);
    std::vector<std::string> words{KUVTRACE_SANDBOX_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(AdminBinary, ExitStatusReachesTheShell) {
  EXPECT_EQ(runBinary(folder_, {"status"}), 3);
  EXPECT_EQ(runBinary(folder_, {"enable", "--days", "1"}), 0);
  EXPECT_EQ(read("etc/Vandor.conf"), "[Log]\nEnabled=1\nDays=1\n");
  EXPECT_EQ(runBinary(folder_, {"status"}), 0);
  EXPECT_EQ(runBinary(folder_, {"disable"}), 0);
  EXPECT_EQ(runBinary(folder_, {"status"}), 3);
  write("etc/Vandor.conf", "keep\n");
  chmod(path("etc").c_str(), 0755);
  EXPECT_EQ(runBinary(folder_, {"enable", "--level", "loud"}), 2) << "a bad option";
  EXPECT_EQ(read("etc/Vandor.conf"), "keep\n");
}

}  // namespace
