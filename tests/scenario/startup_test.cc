// Start-up and unload of the sandbox library, each case in a fresh process:
// settings that leave tracing off, the trace root, marker and run folder with
// their names and modes, the level, unreadable settings, a run folder shared
// by two processes, a missing cryptographic library, what start-up takes from
// the process while tracing is off (libcrypto, a thread-storage key, a
// descriptor), paths that are not real folders, and the loading thread's
// trace file closed at unload.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/scenario/scenario.h"
#include "tests/scenario/startup_helpers.h"

namespace fs = std::filesystem;
using scenario::Library;
using scenario::report;
using scenario::Result;
using scenario::Settings;

namespace {

// The largest signed 32-bit number, so a threshold that ordinary message levels do not reach.
constexpr int64_t kOff = 2147483647;  // vdLogLevel while tracing is off
const std::string kEnabled = "[Log]\nEnabled=1\n";

Settings machine(const std::string &text) {
  Settings setup;
  setup.machine = text;
  return setup;
}

// Loads the library, tries a message and a call, and reports the level seen.
void loadAndTrace() {
  Library lib;
  report("level", lib.api.vdLogLevel());
  lib.api.vdLogOutput_Execute(1, "message");
  report("handle", lib.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "module", "call", 0));
}

// Looks at the entry itself, so a link does not pass for what it points to. A missing path gives
// 0, which no expected mode equals because those include the file type.
mode_t modeOf(const fs::path &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

bool isEmptyFolder(const fs::path &path) {
  // The type is tested first because is_empty throws for a path that does not exist.
  return fs::is_directory(fs::symlink_status(path)) && fs::is_empty(path);
}

TEST(Startup, SettingsThatLeaveTracingOffCreateNothing) {
  struct Row {
    const char *what;
    Settings setup;
  };
  // The two files disagree about "Enabled"; the value in the machine file has to win.
  Settings both;
  both.common = "[Log]\nEnabled=1\n";
  both.machine = "[Log]\nEnabled=0\n";
  const Row rows[] = {
      {"no settings files", Settings{}},
      {"Enabled 0 with a level", machine("[Log]\nEnabled=0\nLevel=2\n")},
      {"Enabled outside [Log]", machine("Enabled=1\n[Other]\nEnabled=1\n")},
      {"machine file switches off", both},
  };
  for (const Row &row : rows) {
    Result r = scenario::run(row.setup, loadAndTrace);
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("level"), kOff) << row.what;
    EXPECT_EQ(r.number("handle"), 0) << row.what;
    // Asks about the entry itself, so even a dangling link named "trace" would count as something
    // created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.root()))) << row.what;
  }
}

TEST(Startup, EnabledCreatesRootMarkerAndRunFolderNamedAfterTheBoot) {
  Result r = scenario::run(machine(kEnabled), [] {
    // A zone east of UTC by 5:30, so that a name shifted by the offset twice
    // shows.
    setenv("TZ", "KUV-05:30", 1);
    tzset();
    SCENARIO_CHECK(prctl(PR_SET_NAME, "kuvScenario") == 0);
    // Reported from inside the child, since the trace file's name carries the child's process id
    // and not the test's.
    report("pid", getpid());
    loadAndTrace();
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("level"), LOG_LEVEL_INFO);

  // umask 022 in the child: 01777 only if the mode was set after creation.
  EXPECT_EQ(modeOf(r.root()), S_IFDIR | 01777);
  fs::path marker = r.root() / "timestamp.log";
  EXPECT_EQ(modeOf(marker), S_IFREG | 0644);

  std::vector<fs::path> runs = r.runFolders();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(modeOf(runs[0]), S_IFDIR | 01777);
  // The offset is 19800 seconds. In TZ the sign is reversed, so the "-05:30" set above means east
  // of UTC: a boot at 20:00 UTC must be named 01:30 of the next day.
  std::set<std::string> names = startup::bootFolderNames(5 * 3600 + 30 * 60);
  EXPECT_EQ(names.count(runs[0].filename().string()), 1u) << runs[0].filename();

  std::vector<fs::path> files = r.traceFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("kuvScenario D", 0), 0u) << name;
  // The blank and the "T" around the number make sure the whole process id is matched and not the
  // beginning of a longer one.
  EXPECT_NE(name.find(" P" + r.value("pid") + " T"), std::string::npos) << name;
  EXPECT_GE(fs::file_size(files[0]), 28u);
}

TEST(Startup, ExistingMarkerIsKeptAndItsWindowUsed) {
  Settings setup = machine(kEnabled);
  // Makes the child create the marker before the body runs, so start-up finds it already there.
  setup.marker = true;
  Result r = scenario::run(setup, [] {
    struct stat before, after;
    SCENARIO_CHECK(stat("trace/timestamp.log", &before) == 0);
    loadAndTrace();
    SCENARIO_CHECK(stat("trace/timestamp.log", &after) == 0);
    // The marker is empty, so its content could not show a replacement; the inode number is
    // compared instead.
    SCENARIO_CHECK(before.st_ino == after.st_ino);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("level"), LOG_LEVEL_INFO);
  EXPECT_EQ(r.traceFiles().size(), 1u);
}

TEST(Startup, PassedWindowLeavesTracingOffWithoutRunFolder) {
  // "Days" 4294967295 reads as -1: the window ended a day before the marker
  // was made.
  Result r = scenario::run(machine("[Log]\nEnabled=1\nDays=4294967295\n"), loadAndTrace);
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("level"), kOff);
  // The setup plants no marker, so start-up made this one and then found the window counted from
  // it already over.
  EXPECT_TRUE(fs::exists(r.root() / "timestamp.log"));
  EXPECT_TRUE(r.runFolders().empty());
}

TEST(Startup, LevelFromTheSettingsGatesCallsAndMessages) {
  struct Row {
    const char *what;
    std::optional<std::string> common, machine;
    int32_t level;
  };
  // When both files give a level, the machine file's is used. 4294967295 reads as -1, which lets
  // each of the probed levels through.
  const Row rows[] = {
      {"machine file wins", "[Log]\nLevel=1\n", "[Log]\nEnabled=1\nLevel=2\n", 2},
      {"shared file alone", "[Log]\nLevel=1\nEnabled=1\n", std::nullopt, 1},
      {"4294967295 is verbose", std::nullopt, "[Log]\nEnabled=1\nLevel=4294967295\n", -1},
  };
  for (const Row &row : rows) {
    Settings setup;
    setup.common = row.common;
    setup.machine = row.machine;
    Result r = scenario::run(setup, [] {
      Library lib;
      report("level", lib.api.vdLogLevel());
      // Probes both sides of the threshold. With a level of 1 the messages at -1 and 0 are refused
      // and those at 1 and 2 accepted.
      for (int32_t level = -1; level <= 2; level++) {
        report("message" + std::to_string(level), lib.api.vdLogOutput_PrepareEx(level));
      }
    });
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("level"), row.level) << row.what;
    for (int32_t level = -1; level <= 2; level++) {
      EXPECT_EQ(r.number("message" + std::to_string(level)), level >= row.level ? 1 : 0)
          << row.what << ", level " << level;
    }
  }
}

TEST(Startup, UnreadableSettingsFileCountsAsMissing) {
  struct Row {
    const char *what;
    std::optional<std::string> common;
    int64_t level;
  };
  // The unreadable machine file asks for level 2 in both rows, so seeing 2 would mean that it had
  // been read after all.
  const Row rows[] = {
      {"the shared file's values stay", "[Log]\nEnabled=1\nLevel=1\n", 1},
      {"nothing else enables", std::nullopt, kOff},
  };
  for (const Row &row : rows) {
    Settings setup;
    setup.common = row.common;
    setup.machine = "[Log]\nEnabled=1\nLevel=2\n";
    Result r = scenario::run(setup, [] {
      // Done in the body because the child writes the settings files just before it. Changing the
      // user must follow, as root would read the file despite its mode.
      SCENARIO_CHECK(chmod("etc/Vandor.conf", 0) == 0);
      startup::becomeUnprivileged();
      // Confirms the precondition; if the file were still readable, the level reported would say
      // nothing about a missing file.
      SCENARIO_CHECK(access("etc/Vandor.conf", R_OK) != 0);
      loadAndTrace();
    });
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("level"), row.level) << row.what;
  }
}

TEST(Startup, TwoProcessesOfOneBootShareTheRunFolder) {
  auto body = [] {
    report("pid", getpid());
    loadAndTrace();
  };
  Result first = scenario::run(machine(kEnabled), body);
  ASSERT_TRUE(first.ok()) << first.failure;
  // Runs in the first result's folder, which that result goes on owning, so `first` must outlive
  // the checks below.
  Result second = scenario::runAgain(first, body);
  ASSERT_TRUE(second.ok()) << second.failure;

  ASSERT_EQ(first.runFolders().size(), 1u);
  std::vector<fs::path> files = first.traceFiles();
  // One file for each process, both in the single run folder.
  ASSERT_EQ(files.size(), 2u);
  std::string names = files[0].filename().string() + "|" + files[1].filename().string();
  // The blank after the number keeps process 12 from being found in the file name of process 123.
  EXPECT_NE(names.find(" P" + first.value("pid") + " "), std::string::npos) << names;
  EXPECT_NE(names.find(" P" + second.value("pid") + " "), std::string::npos) << names;
}

// Hides every libcrypto file of the loader's usual folders behind an empty
// file, in a mount namespace of this process alone. False (with the reason
// reported as "skipped") where namespaces are not allowed.
bool hideLibcrypto() {
  // The ids are read before entering a user namespace; until its maps are written, the process
  // would see the overflow ids there instead of its own.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // A mount namespace alone needs privilege. Without it, a new user namespace is created along
  // with it, in which the process may mount.
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      report("skipped", std::string("no mount namespace: ") + strerror(errno));
      return false;
    }
    // The kernel lets an unprivileged process write its group map only after setgroups has been
    // denied, so this line comes before gid_map.
    scenario::writeFile("/proc/self/setgroups", "deny");
    // The three numbers are the id inside, the id outside and the length of the range: "0 1000 1"
    // makes user 1000 appear as root inside and maps nobody else.
    scenario::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    scenario::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Private first, so that nothing mounted here reaches the rest of the system.
  const std::string refused = scenario::makeMountsPrivate();
  if (!refused.empty()) {
    report("skipped", refused);
    return false;
  }
  // A file can only be covered by another file, hence an empty one in the scenario's folder. The
  // loader rejects it because it is no ELF file.
  scenario::writeFile("empty", "");
  const char *folders[] = {"/lib",
                           "/lib64",
                           "/usr/lib",
                           "/usr/lib64",
                           "/usr/local/lib",
                           "/lib/x86_64-linux-gnu",
                           "/usr/lib/x86_64-linux-gnu"};
  for (const char *folder : folders) {
    std::error_code error;
    // Folders from the list that this system lacks give an empty iteration and are passed over.
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
      // Comparing the beginning of the name catches the plain name as well as those with a version
      // after it.
      if (entry.path().filename().string().rfind("libcrypto.so", 0) != 0) continue;
      // Follows links, so a dangling one, which gives mount nothing to cover, is left alone.
      if (!fs::exists(entry.path())) continue;
      SCENARIO_CHECK(mount("empty", entry.path().c_str(), nullptr, MS_BIND, nullptr) == 0);
    }
  }
  return true;
}

TEST(Startup, CryptoLibraryNotFoundKeepsTracingOff) {
  Result r = scenario::run(machine("[Log]\nEnabled=1\nLevel=2\n"), [] {
    // The child still ends with status 0 here, so the parent finds a clean result carrying
    // "skipped" and skips the test instead of failing it.
    if (!hideLibcrypto()) return;
    // Both names must fail to load before the library is tried; otherwise the test would say
    // nothing about a missing libcrypto.
    SCENARIO_CHECK(dlopen("libcrypto.so.3", RTLD_NOW) == nullptr);
    SCENARIO_CHECK(dlopen("libcrypto.so", RTLD_NOW) == nullptr);
    loadAndTrace();
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  if (r.has("skipped")) GTEST_SKIP() << r.value("skipped");
  EXPECT_EQ(r.number("level"), kOff);
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.root())));
}

TEST(Startup, CryptoLibraryWithoutItsEntryPointsKeepsTracingOff) {
  Result r = scenario::run(machine("[Log]\nEnabled=1\nLevel=2\n"), [] {
    // Stand-ins answer to "libcrypto.so.3" and "libcrypto.so" before the real
    // one can be found.
    std::string paths = FAKE_CRYPTO_LIBRARIES;
    for (size_t start = 0; start <= paths.size();) {
      size_t end = paths.find(':', start);
      if (end == std::string::npos) end = paths.size();
      SCENARIO_CHECK(dlopen(paths.substr(start, end - start).c_str(), RTLD_NOW) != nullptr);
      start = end + 1;
    }
    loadAndTrace();
    SCENARIO_CHECK(dlsym(RTLD_DEFAULT, "BN_bin2bn") == nullptr);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("level"), kOff);
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.root())));
}

// 1 when a library whose file name starts with `name` is mapped into this
// process.
int64_t mapped(const std::string &name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path is the last thing on a line, so the text after the last slash is the file name.
    // Lines for anonymous memory have no slash and are passed over.
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return 1;
  }
  return 0;
}

// The thread-storage key that pthread_key_create gives next; the lowest free
// one, so a key taken in between shows as a higher number.
int64_t nextThreadKey() {
  pthread_key_t key;
  SCENARIO_CHECK(pthread_key_create(&key, nullptr) == 0);
  // Gives the key straight back, so that asking does not itself change the next answer.
  SCENARIO_CHECK(pthread_key_delete(key) == 0);
  return static_cast<int64_t>(key);
}

// Counts the descriptor that the listing itself uses as well. Callers subtract two counts, so this
// extra one cancels out.
int64_t openDescriptors() {
  int64_t open = 0;
  std::error_code error;
  for (auto entry = fs::directory_iterator("/proc/self/fd", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    open++;
  }
  return open;
}

TEST(Startup, TracingOffTakesNoCryptoLibraryKeyOrDescriptor) {
  struct Row {
    const char *what;
    Settings setup;
    bool on;
  };
  Settings passed = machine("[Log]\nEnabled=1\nDays=4294967295\n");
  // The marker exists beforehand, so start-up can find the window over without creating anything.
  passed.marker = true;
  const Row rows[] = {
      {"no settings files", Settings{}, false},
      {"Enabled 0", machine("[Log]\nEnabled=0\nLevel=2\n"), false},
      {"window passed by the marker there", passed, false},
      {"tracing on", machine(kEnabled), true},
  };
  for (const Row &row : rows) {
    Result r = scenario::run(row.setup, [] {
      // A libcrypto already mapped before the load would make the "crypto" value below
      // meaningless.
      SCENARIO_CHECK(mapped("libcrypto.so") == 0);
      // The baselines are taken just before loading, and the second readings while `lib` is still
      // alive, so the differences show what the loaded library holds.
      const int64_t key = nextThreadKey();
      const int64_t descriptors = openDescriptors();
      Library lib;
      report("crypto", mapped("libcrypto.so"));
      // If the next free key was 2 before loading and is 3 now, one key has been taken.
      report("keys taken", nextThreadKey() - key);
      report("descriptors held", openDescriptors() - descriptors);
      report("level", lib.api.vdLogLevel());
    });
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("crypto"), row.on ? 1 : 0) << row.what;
    EXPECT_EQ(r.number("keys taken"), row.on ? 1 : 0) << row.what;
    // The run folder, held open from start-up on.
    EXPECT_EQ(r.number("descriptors held"), row.on ? 1 : 0) << row.what;
    EXPECT_EQ(r.number("level") != kOff, row.on) << row.what;
  }
}

TEST(Startup, TraceRootThatIsNoRealFolderKeepsTracingOff) {
  struct Row {
    const char *what;
    void (*plant)();
  };
  // Three things that can stand at "trace" without being a real folder. The second link's target
  // does not exist, so creating a folder through it would leave "none" inside elsewhere/.
  const Row rows[] = {
      {"link to a folder", [] { SCENARIO_CHECK(symlink("elsewhere", "trace") == 0); }},
      {"link to nothing", [] { SCENARIO_CHECK(symlink("elsewhere/none", "trace") == 0); }},
      {"regular file", [] { scenario::writeFile("trace", ""); }},
  };
  for (const Row &row : rows) {
    Result r = scenario::run(machine(kEnabled), [&row] {
      SCENARIO_CHECK(mkdir("elsewhere", 0777) == 0);
      // Planted before loading, because the trace root is looked at during the library's start-up.
      row.plant();
      loadAndTrace();
    });
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("level"), kOff) << row.what;
    // Tracing being off is not enough: nothing may have been written through the link before
    // start-up gave up.
    EXPECT_TRUE(isEmptyFolder(r.folder / "elsewhere")) << row.what;
  }
}

TEST(Startup, RunFolderThatIsALinkKeepsTracingOff) {
  Result r = scenario::run(machine(kEnabled), [] {
    // The link names below are computed for offset 0, so start-up has to name its folder in UTC
    // too.
    setenv("TZ", "UTC0", 1);
    tzset();
    SCENARIO_CHECK(mkdir("elsewhere", 0777) == 0);
    SCENARIO_CHECK(mkdir("trace", 0777) == 0);
    std::set<std::string> names = startup::bootFolderNames(0);
    // The set is empty when the boot time cannot be read; the loop would then plant nothing and
    // start-up would meet no link.
    SCENARIO_CHECK(!names.empty());
    // The exact boot second is uncertain, so each name that start-up could choose is occupied by a
    // link.
    for (const std::string &name : names) {
      SCENARIO_CHECK(symlink("../elsewhere", ("trace/" + name).c_str()) == 0);
    }
    loadAndTrace();
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("level"), kOff);
  EXPECT_TRUE(isEmptyFolder(r.folder / "elsewhere"));
  // runFolders leaves links out, so an empty list means that no real folder was made beside the
  // planted ones.
  EXPECT_TRUE(r.runFolders().empty());
}

// The trace files this process holds open.
std::vector<std::string> openTraceFiles() {
  std::vector<std::string> open;
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    fs::path target = fs::read_symlink(entry.path(), linkError);
    if (!linkError && target.extension() == ".trc") open.push_back(target.string());
  }
  return open;
}

TEST(Startup, UnloadClosesTheLoadingThreadsTraceFile) {
  Result r = scenario::run(machine(kEnabled), [] {
    Library lib;
    lib.api.vdLogOutput_Execute(1, "before unload");
    std::vector<std::string> open = openTraceFiles();
    SCENARIO_CHECK(open.size() == 1);
    // Taken while the file is still open, for the parent to compare with the size after unloading.
    report("size", static_cast<int64_t>(fs::file_size(open[0])));
    lib.unload();
    // A message only: the library did not keep itself loaded.
    SCENARIO_CHECK(dlopen(Library::path(), RTLD_NOW | RTLD_NOLOAD) == nullptr);
    report("open after", static_cast<int64_t>(openTraceFiles().size()));
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("open after"), 0);
  std::vector<fs::path> files = r.traceFiles();
  ASSERT_EQ(files.size(), 1u);
  // Equal sizes show that closing neither added to the file nor cut it short.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(files[0])), r.number("size"));
}

TEST(Startup, ProcessNameWithSlashesStaysInsideTheRunFolder) {
  Result r = scenario::run(machine(kEnabled), [] {
    // A process may name itself anything; its trace file must still be
    // created in the run folder, not where the name points.
    SCENARIO_CHECK(prctl(PR_SET_NAME, "../../escape") == 0);
    Library lib;
    lib.api.vdLogOutput_Execute(1, "named");
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  std::vector<fs::path> files = r.traceFiles();
  ASSERT_EQ(files.size(), 1u);
  // Each slash becomes an underscore while the dots stay, so the name is a single path component.
  EXPECT_EQ(files[0].filename().string().rfind(".._.._escape D", 0), 0u) << files[0];
  int named = 0;
  // Followed literally from trace/ and the run folder, "../../escape" would land in the scenario's
  // own folder. The search therefore starts there, and only the one trace file may carry the name.
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(r.folder)) {
    if (entry.path().filename().string().find("escape") != std::string::npos) named++;
  }
  EXPECT_EQ(named, 1) << "a file was created where the process name points";
}

}  // namespace
