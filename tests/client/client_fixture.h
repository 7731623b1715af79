// tests/client/client_fixture.h: what the binding tests share: a forked child
// for each test that must meet the binding (and the loader) as a freshly
// started process would, a temporary folder, and the fake library's record.
#ifndef TESTS_CLIENT_CLIENT_FIXTURE_H
#define TESTS_CLIENT_CLIENT_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fake_kuvlog.h"

// Runs `body` in a forked child and expects it to pass. The child's failures
// are printed by the child and make it exit with 1.
inline void inFreshProcess(const std::function<void()> &body) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child process failed (wait status " << status << ")";
}

// A fresh folder under /tmp, by its canonical path, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/kuvlog-client-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The canonical path of a file, or "" when it has none.
inline std::string canonicalPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The file that holds the code at `address`, canonical; "" when none.
inline std::string fileOf(const void *address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return canonicalPath(info.dli_fname);
}

// The record of the fake library loaded from `path`, or nullptr when that
// file is not loaded in this process.
inline FakeLogState *loadedFake(const std::string &path) {
  void *library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto state = reinterpret_cast<FakeLogStateFn>(dlsym(library, "fakeLogState"));
  return state != nullptr ? state() : nullptr;
}

#endif  // TESTS_CLIENT_CLIENT_FIXTURE_H
