// tests/admin/admin_fixture.cc: the sandbox folder and the child process that
// runs a kuvtrace command line made of the administrator commands.
//
// The child is forked rather than executed, so that it can drop to an
// unprivileged user before the command runs.
#include "tests/admin/admin_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/kuvtrace/admin/admin.h"

namespace {

// Callback for nftw. A result other than 0 ends the walk, so the first entry that cannot be
// removed stops the clean-up.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// A file that cannot be opened gives an empty string, so callers cannot tell a missing file from
// an empty one by this result.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int adminRunHere(const std::vector<std::string> &args, std::string *out, std::string *err) {
  std::vector<std::string> words{"kuvtrace"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers lead into the strings of `words`, so that vector must not change from here until
  // parse has returned.
  for (std::string &word : words) argv.push_back(word.data());
  std::ostringstream outText, errText;
  // The command's output is caught by swapping the buffers of cout and cerr. Text written straight
  // to descriptors 1 and 2 would pass this by.
  std::streambuf *oldOut = std::cout.rdbuf(outText.rdbuf());
  std::streambuf *oldErr = std::cerr.rdbuf(errText.rdbuf());
  int code;
  {
    CLI::App app{"kuvtrace"};
    app.require_subcommand(1);
    kuvtraceAddAdminCommands(app);
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
      // A command that returns normally counts as 0. Any other status has to arrive as an
      // exception derived from CLI::ParseError, which app.exit turns into a code after printing
      // its message into the swapped buffers.
      code = 0;
    } catch (const CLI::ParseError &e) {
      code = app.exit(e);
    }
  }
  // The old buffers go back before outText and errText are destroyed, or the streams would point
  // at dead buffers.
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  *out = outText.str();
  *err = errText.str();
  return code;
}

void AdminSandbox::SetUp() {
  char pattern[] = "/tmp/kuvtrace-admin-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  folder_ = pattern;
  // Unprivileged runs must reach their working directory.
  chmod(folder_.c_str(), 0755);
}

void AdminSandbox::TearDown() {
  // FTW_DEPTH visits a folder after its content, as remove fails on a folder that is not empty.
  // FTW_PHYS removes links themselves and keeps the walk from following them out of the sandbox.
  nftw(folder_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string AdminSandbox::path(const std::string &relative) const {
  return folder_ + "/" + relative;
}

void AdminSandbox::write(const std::string &relative, const std::string &text) {
  std::string full = path(relative);
  // The search starts behind the slash that follows the sandbox folder, so only folders inside it
  // are made. For "conf/real.conf" that is one mkdir, for "conf"; a folder that exists already
  // just makes mkdir fail.
  for (size_t slash = full.find('/', folder_.size() + 1); slash != std::string::npos;
       slash = full.find('/', slash + 1))
    mkdir(full.substr(0, slash).c_str(), 0755);
  std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
}

std::string AdminSandbox::read(const std::string &relative) const {
  return slurp(path(relative));
}

bool AdminSandbox::exists(const std::string &relative) const {
  struct stat status;
  // lstat does not follow links, so a link whose target is missing still counts as existing.
  return lstat(path(relative).c_str(), &status) == 0;
}

AdminRun AdminSandbox::kuvtrace(const std::vector<std::string> &args, bool unprivileged) const {
  std::string outPath = folder_ + "/.out", errPath = folder_ + "/.err";
  // Output still buffered at the fork would be copied into the child and written a second time
  // when the child flushes.
  std::cout.flush();
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The output files are opened before the change of user, since nobody could not create them in
    // a folder that belongs to root. The exit codes 120 to 122 mark a child that failed before the
    // command ran.
    int outFile = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFile < 0 || errFile < 0 || dup2(outFile, 1) < 0 || dup2(errFile, 2) < 0) _exit(120);
    if (chdir(folder_.c_str()) != 0) _exit(121);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (unprivileged &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(122);
    std::string out, err;
    int code = adminRunHere(args, &out, &err);
    std::cout << out;
    std::cerr << err;
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    // _exit ends the child without running exit handlers or returning into the test runner, which
    // would otherwise go on with the remaining tests in a second process.
    _exit(code);
  }
  // The status stays -1 when the fork or the wait fails. A child killed by signal 11 gives 139.
  AdminRun run{-1, "", ""};
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}
