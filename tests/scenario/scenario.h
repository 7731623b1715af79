// tests/scenario/scenario.h: end-to-end scenarios in a fresh process and folder.
//
// A scenario is a function run in a forked child whose working directory is a
// fresh temporary folder holding the settings files the test asked for. There
// it loads the sandbox libKUVLog.so (settings in "etc", traces in "trace",
// both relative to that folder, read when the library is loaded) and drives
// it. Back in the test, the Result holds the child's exit status, the values
// it reported, and the folder with every trace file, removed with the Result.
//
//   scenario::Settings settings;
//   settings.machine = "[Log]\nEnabled=1\n";
//   scenario::Result r = scenario::run(settings, [] {
//     scenario::Library lib;
//     lib.api.vdLogOutput_Execute(1, "hello");
//     scenario::report("level", lib.api.vdLogLevel());
//   });
//   ASSERT_TRUE(r.ok()) << r.failure;
//   EXPECT_EQ(r.traceFiles().size(), 1u);
//
// Scenarios of one test run one after another; tests run in parallel, each in
// folders of their own. A scenario must not leave processes of its own behind.
#ifndef KUVLOG_TESTS_SCENARIO_H
#define KUVLOG_TESTS_SCENARIO_H

#include <dlfcn.h>
#include <stdint.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KUVLog/KUVLog.h"

namespace scenario {

// The files written into the fresh folder before the scenario runs. An unset
// file is absent.
struct Settings {
  std::optional<std::string> common;   // etc/Vandor.common.conf
  std::optional<std::string> machine;  // etc/Vandor.conf
  bool marker = false;                 // trace/ and an empty trace/timestamp.log
};

class Result;
namespace detail {
Result runIn(const std::filesystem::path &folder, const Settings *settings,
             const std::function<void()> &body);
}

// What the parent sees of a finished scenario.
class Result {
 public:
  int status = -1;      // the child's exit status; 128 + the signal if it was killed
  std::string failure;  // the child's failed checks, one per line
  std::map<std::string, std::string> values;  // what the child reported
  std::filesystem::path folder;               // the scenario's working directory

  // Status 0 and no failed check.
  bool ok() const { return status == 0 && failure.empty(); }
  // A reported value; "" (or 0) when the child did not report it.
  std::string value(const std::string &key) const;
  int64_t number(const std::string &key) const;
  bool has(const std::string &key) const { return values.count(key) != 0; }

  std::filesystem::path root() const { return folder / "trace"; }
  // The folders in the trace root (the run folders), sorted.
  std::vector<std::filesystem::path> runFolders() const;
  // Every "*.trc" file in the run folders, sorted.
  std::vector<std::filesystem::path> traceFiles() const;
  // The whole content of a file, byte for byte.
  static std::string bytes(const std::filesystem::path &file);

  Result() = default;
  Result(Result &&other) noexcept;
  Result &operator=(Result &&other) noexcept;
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  // Removes the folder, unless this is a later run in another Result's folder.
  ~Result();

 private:
  friend Result detail::runIn(const std::filesystem::path &, const Settings *,
                              const std::function<void()> &);
  bool ownsFolder_ = false;
};

// Runs `body` in a forked child, in a fresh folder prepared from `settings`, with
// umask 022. The child ends with status 0 when the body returns, 1 after a
// failed check, 2 when the body throws.
Result run(const Settings &settings, const std::function<void()> &body);
// Runs `body` in another fresh process, in the folder of `earlier` as that
// left it (for instance a second process of the same boot). The folder stays
// `earlier`'s.
Result runAgain(const Result &earlier, const std::function<void()> &body);

// ---- Inside a scenario (the child) ----------------------------------------

// Hands a value to the parent (Result::values). Keys and values are one line.
void report(const std::string &key, const std::string &value);
void report(const std::string &key, int64_t value);
// Records a failed check and ends the scenario with status 1.
[[noreturn]] void fail(const std::string &what);
#define SCENARIO_CHECK(condition) \
  ((condition)                    \
       ? (void)0                  \
       : ::scenario::fail(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #condition))

// Goes on as user `uid` and group `gid` with no supplementary groups (the
// process must run as root). The sandbox library is copied into the
// scenario's folder first and Library loads that copy from then on: the build
// tree may lie below a folder that user cannot enter (a clone under /root).
void becomeUser(uid_t uid, gid_t gid);

// In a scenario that has its own mount namespace: makes every mount in it
// private, so that nothing mounted there reaches the rest of the system. ""
// when done, else why not, for the test to skip with ("/" is no mount point
// in a plain chroot).
std::string makeMountsPrivate();

// Writes a whole file (creating or replacing it).
void writeFile(const std::filesystem::path &file, const std::string &text);

// The fourteen exported trace operations, bound by name.
struct Api {
  decltype(&::vdLogEnterFunction_Prepare) vdLogEnterFunction_Prepare;
  decltype(&::vdLogEnterFunction_PrepareEx) vdLogEnterFunction_PrepareEx;
  decltype(&::vdLogEnterFunction_Execute) vdLogEnterFunction_Execute;
  decltype(&::vdLogLeaveFunction_Prepare) vdLogLeaveFunction_Prepare;
  decltype(&::vdLogLeaveFunction_Execute) vdLogLeaveFunction_Execute;
  decltype(&::vdLogOutput_Prepare) vdLogOutput_Prepare;
  decltype(&::vdLogOutput_PrepareEx) vdLogOutput_PrepareEx;
  decltype(&::vdLogOutput_Execute) vdLogOutput_Execute;
  decltype(&::vdLogLevel) vdLogLevel;
  decltype(&::vdLogEnable) vdLogEnable;
  decltype(&::vdLogNumber) vdLogNumber;
  decltype(&::vdLogNumber64) vdLogNumber64;
  decltype(&::vdLogStruct) vdLogStruct;
  decltype(&::vdLogBuffer) vdLogBuffer;
};

// The sandbox library, loaded with dlopen by its absolute path: its start-up
// runs in the constructor, on this thread, and reads the settings of the
// current folder. A library that cannot be loaded fails the scenario.
class Library {
 public:
  explicit Library(int flags = RTLD_NOW | RTLD_LOCAL);
  ~Library();  // unload()
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  // dlclose: runs the library's finaliser unless it keeps itself loaded
  // (it does once a call has been traced). Then api must not be used.
  void unload();
  // Any symbol the library exports, or nullptr.
  void *symbol(const char *name) const;
  // The absolute path of the sandbox library (of its copy after becomeUser).
  static const char *path();

  Api api{};

 private:
  void *handle_ = nullptr;
};

}  // namespace scenario

#endif  // KUVLOG_TESTS_SCENARIO_H
