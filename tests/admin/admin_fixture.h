// tests/admin/admin_fixture.h: a fresh sandbox folder per test and a way to
// run the administrator commands in it, in a child process.
//
// The sandbox build reads "etc" and writes "trace" relative to the working
// directory, so every test gets its own folder and nothing touches /etc.
#ifndef KUVLOG_TESTS_ADMIN_FIXTURE_H
#define KUVLOG_TESTS_ADMIN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What one run of a command left behind.
struct AdminRun {
  int status;       // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

class AdminSandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Path of a file inside the sandbox folder.
  std::string path(const std::string &relative) const;
  // Writes a file (and its folders) inside the sandbox folder.
  void write(const std::string &relative, const std::string &text);
  // The content of a file inside the sandbox folder ("" when missing).
  std::string read(const std::string &relative) const;
  bool exists(const std::string &relative) const;

  // Runs `kuvtrace ARGS...` with the sandbox folder as working directory.
  // `unprivileged`: as the user nobody, so that file permissions apply even
  // when the tests run as root.
  AdminRun kuvtrace(const std::vector<std::string> &args, bool unprivileged = false) const;

  std::string folder_;
};

// Runs `kuvtrace ARGS...` in this process, in the current folder, and returns
// its exit status; standard output and error are captured into *out and *err.
int adminRunHere(const std::vector<std::string> &args, std::string *out, std::string *err);

// The user the unprivileged runs take.
constexpr unsigned kNobody = 65534;

#endif  // KUVLOG_TESTS_ADMIN_FIXTURE_H
