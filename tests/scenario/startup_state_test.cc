// Start-up seen from inside: log_Init runs in a fresh process and folder, and
// the library-wide trace state it leaves is read back. Covers the window's
// end from the marker's change time, "Days" 0, the clamp of "MaxFileSize", a
// marker or root that cannot be opened or made, a renewed marker, a missing
// cryptographic library and the process name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KUVLog/log_internal.h"
#include "tests/scenario/scenario.h"
#include "tests/scenario/startup_helpers.h"

namespace fs = std::filesystem;
using scenario::report;
using scenario::Result;
using scenario::Settings;

namespace {

// Seconds in a day: the deadline and the marker's change time are both compared in seconds.
constexpr int64_t kDay = 86400;

// Leaves the shared file and the marker unset, so etc/Vandor.conf is the only file there before
// start-up.
Settings machine(const std::string &text) {
  Settings setup;
  setup.machine = text;
  return setup;
}

// Runs start-up and reports the state it leaves, and the marker's change time.
void startAndReport() {
  // Called directly instead of through Library, because the state read below is internal to the
  // code linked into this test.
  log_Init();
  report("enabled", logEnabled.load());
  report("level", logLevel);
  report("maxFileSize", logMaxFileSize);
  report("deadLine", logDeadLine);
  report("folder", logFolder);
  report("name", logProcessName);
  struct stat status;
  // Reported only when the marker exists, so that has("changeTime") can tell a missing marker from
  // a time of 0.
  if (stat("trace/timestamp.log", &status) == 0) report("changeTime", status.st_ctim.tv_sec);
}

TEST(StartupState, DeadLineIsTheMarkersChangeTimePlusDays) {
  struct Row {
    const char *settings;
    int64_t days;
  };
  // Without "Days" the window is one day. With "Days" 0 the expected count follows the number in
  // "Enabled": Enabled=3 gives 3 days, a deadline 259200 seconds after the change time.
  const Row rows[] = {
      {"[Log]\nEnabled=1\n", 1},
      {"[Log]\nEnabled=1\nDays=3\n", 3},
      {"[Log]\nEnabled=3\nDays=0\n", 3},
      {"[Log]\nEnabled=1\nDays=0\n", 1},
  };
  for (const Row &row : rows) {
    Result r = scenario::run(machine(row.settings), [] {
      // Fixes the zone before start-up names the run folder, to match the offset of 0 given to
      // bootFolderNames below.
      setenv("TZ", "UTC0", 1);
      tzset();
      startAndReport();
    });
    ASSERT_TRUE(r.ok()) << row.settings << r.failure;
    ASSERT_TRUE(r.has("changeTime")) << row.settings;
    EXPECT_EQ(r.number("enabled"), 1) << row.settings;
    EXPECT_EQ(r.number("deadLine"), r.number("changeTime") + row.days * kDay) << row.settings;

    // The run folder's absolute path, resolved against the folder at load time.
    std::string folder = r.value("folder");
    std::string prefix = (r.folder / "trace").string() + "/";
    // Has to hold before the prefix is cut off, since substr throws when asked to start past the
    // end.
    ASSERT_EQ(folder.rfind(prefix, 0), 0u) << folder;
    EXPECT_EQ(startup::bootFolderNames(0).count(folder.substr(prefix.size())), 1u) << folder;
  }
}

TEST(StartupState, MaxFileSizeIsClampedWhetherOrNotTracingIsOn) {
  struct Row {
    const char *settings;
    int64_t maxFileSize;
  };
  // Values below 20000000 are raised to it and values above 200000000 lowered to it. 3000000000
  // does not fit a signed 32-bit number; wrapped it would be -1294967296, and the row expects the
  // lower bound. The last row shows that the clamp applies with tracing off too.
  const Row rows[] = {
      {"[Log]\nEnabled=1\n", 20000000},
      {"[Log]\nEnabled=1\nMaxFileSize=5\n", 20000000},
      {"[Log]\nEnabled=1\nMaxFileSize=19999999\n", 20000000},
      {"[Log]\nEnabled=1\nMaxFileSize=20000000\n", 20000000},
      {"[Log]\nEnabled=1\nMaxFileSize=50000000\n", 50000000},
      {"[Log]\nEnabled=1\nMaxFileSize=200000000\n", 200000000},
      {"[Log]\nEnabled=1\nMaxFileSize=999999999\n", 200000000},
      {"[Log]\nEnabled=1\nMaxFileSize=3000000000\n", 20000000},
      {"[Log]\nEnabled=0\nMaxFileSize=999999999\n", 200000000},
  };
  for (const Row &row : rows) {
    Result r = scenario::run(machine(row.settings), startAndReport);
    ASSERT_TRUE(r.ok()) << row.settings << r.failure;
    EXPECT_EQ(r.number("maxFileSize"), row.maxFileSize) << row.settings;
  }
}

TEST(StartupState, MarkerThatCannotBeOpenedGivesTracingWithoutWindow) {
  struct Row {
    const char *what;
    void (*plant)();
  };
  // Each plant runs in the child, inside a trace root that already exists, and leaves a marker
  // that start-up cannot open.
  const Row rows[] = {
      {"not readable by this user",
       [] {
         scenario::writeFile("trace/timestamp.log", "");
         // Mode 0 does not stop root, so the user is changed afterwards; a test not started as
         // root is already refused as the file's owner.
         SCENARIO_CHECK(chmod("trace/timestamp.log", 0) == 0);
         startup::becomeUnprivileged();
       }},
      {"a symbolic link",
       [] {
         scenario::writeFile("old", "");
         // The target is resolved from trace/, so it names the file "old" written just above. The
         // link therefore leads to an existing file, and only its being a link stands in the way.
         SCENARIO_CHECK(symlink("../old", "trace/timestamp.log") == 0);
       }},
  };
  for (const Row &row : rows) {
    // Capturing the row by reference works because the child has a copy of the parent's memory
    // from the fork.
    Result r = scenario::run(machine("[Log]\nEnabled=1\n"), [&row] {
      // The root is made here and not through Settings::marker, which would also create the
      // marker.
      SCENARIO_CHECK(mkdir("trace", 0777) == 0 && chmod("trace", 01777) == 0);
      row.plant();
      startAndReport();
    });
    ASSERT_TRUE(r.ok()) << row.what << "\n" << r.failure;
    EXPECT_EQ(r.number("enabled"), 1) << row.what;
    // The deadline stays -1 when there is no window, yet tracing is on and the run folder is made.
    EXPECT_EQ(r.number("deadLine"), -1) << row.what;
    EXPECT_NE(r.value("folder"), "") << row.what;
    EXPECT_EQ(r.runFolders().size(), 1u) << row.what;
  }
}

TEST(StartupState, RootThatCannotBeCreatedGivesTracingWithoutWindow) {
  Result r = scenario::run(machine("[Log]\nEnabled=1\n"), [] {
    // Mode 0555 denies writing to the owner as well, so trace/ cannot be created whether or not
    // the test was started as root.
    startup::becomeUnprivileged(0555);
    startAndReport();
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("enabled"), 1);
  EXPECT_EQ(r.number("deadLine"), -1);
  // The path is still worked out and kept although nothing could be created at it, as the next
  // check confirms.
  EXPECT_EQ(r.value("folder").rfind((r.folder / "trace").string() + "/", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.root())));
}

TEST(StartupState, DeletingTheMarkerOpensANewWindow) {
  Result first = scenario::run(machine("[Log]\nEnabled=1\n"), startAndReport);
  ASSERT_TRUE(first.ok()) << first.failure;
  ASSERT_TRUE(first.has("changeTime"));
  // The new marker must carry a later change time: wait for the next second.
  while (time(nullptr) <= first.number("changeTime")) usleep(10000);
  ASSERT_TRUE(fs::remove(first.root() / "timestamp.log"));

  // Runs with the same settings file in the same folder, so the missing marker is the only
  // difference.
  Result second = scenario::runAgain(first, startAndReport);
  ASSERT_TRUE(second.ok()) << second.failure;
  EXPECT_GT(second.number("changeTime"), first.number("changeTime"));
  EXPECT_EQ(second.number("deadLine"), second.number("changeTime") + kDay);
  EXPECT_GT(second.number("deadLine"), first.number("deadLine"));
}

TEST(StartupState, PassedWindowLeavesNoFolderAndNoName) {
  Result r = scenario::run(machine("[Log]\nEnabled=1\nDays=4294967295\n"), startAndReport);
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("enabled"), 0);
  // The count reads as -1 day, so a marker changed at 1000000 gives a deadline of 913600, already
  // past at start-up.
  EXPECT_EQ(r.number("deadLine"), r.number("changeTime") - kDay);
  EXPECT_EQ(r.value("folder"), "");
  EXPECT_EQ(r.value("name"), "");
}

TEST(StartupState, WithoutCryptoLibraryNoSettingIsRead) {
  Result r = scenario::run(machine("[Log]\nEnabled=1\nLevel=2\nMaxFileSize=5\n"), [] {
    std::string paths = FAKE_CRYPTO_LIBRARIES;
    // Walks a list separated by colons. For "a:b" the starts are 0 and 2; after the last entry,
    // start becomes 4, past the size of 3, and the loop ends.
    for (size_t start = 0; start <= paths.size();) {
      size_t end = paths.find(':', start);
      if (end == std::string::npos) end = paths.size();
      // The handles are deliberately not closed, so the libraries are still loaded when start-up
      // looks for them.
      SCENARIO_CHECK(dlopen(paths.substr(start, end - start).c_str(), RTLD_NOW) != nullptr);
      start = end + 1;
    }
    startAndReport();
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.number("enabled"), 0);
  // The telling value: had the settings been read, the level would be 2, while a MaxFileSize of 5
  // gives 20000000 either way.
  EXPECT_EQ(r.number("level"), 0);
  EXPECT_EQ(r.number("maxFileSize"), 20000000);
  EXPECT_EQ(r.number("deadLine"), -1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.root())));
}

TEST(StartupState, ProcessNameIsTheKernelsShortName) {
  Result r = scenario::run(machine("[Log]\nEnabled=1\n"), [] {
    // The kernel keeps 15 characters of it.
    SCENARIO_CHECK(prctl(PR_SET_NAME, "kuvScenarioProcess") == 0);
    startAndReport();
    // The comparison ignores case but needs the whole kept name: the uncut 18 characters and the
    // first 14 both fail to match, and so does null.
    report("same name", isProcessName("KUVSCENARIOPROC"));
    report("full name", isProcessName("kuvScenarioProcess"));
    report("prefix", isProcessName("kuvScenarioPro"));
    report("null", isProcessName(nullptr));
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.value("name"), "kuvScenarioProc");
  EXPECT_EQ(r.number("same name"), 1);
  EXPECT_EQ(r.number("full name"), 0);
  EXPECT_EQ(r.number("prefix"), 0);
  EXPECT_EQ(r.number("null"), 0);
}

}  // namespace
