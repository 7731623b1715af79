// `kuvtrace status` against the library itself: in each fresh process the
// command runs first, then the sandbox library is loaded there and a call is
// traced. The command's exit status must say whether that call made a trace
// file, and the command must not have changed anything on disk.
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "tests/admin/admin_fixture.h"
#include "tests/scenario/scenario.h"
#include "tests/scenario/startup_helpers.h"

namespace {

using scenario::Library;
using scenario::report;
using scenario::Result;
using scenario::Settings;

constexpr int64_t kOff = 2147483647;  // vdLogLevel while tracing is off

// Every path under the current folder with its mode, size and change time.
std::set<std::string> *snapshotInto;
// nftw passes no argument of the caller's to its callback, so the set to fill is reached through
// snapshotInto. Returning 0 keeps the walk going. With the change time to the nanosecond in the
// line, a file rewritten with the same bytes or given a new mode also counts as changed.
int snapshotEntry(const char *path, const struct stat *status, int, struct FTW *) {
  std::ostringstream line;
  line << path << " " << status->st_mode << " " << status->st_size << " " << status->st_ctim.tv_sec
       << "." << status->st_ctim.tv_nsec;
  snapshotInto->insert(line.str());
  return 0;
}
std::set<std::string> snapshot() {
  std::set<std::string> entries;
  // The pointer leads to a local set and is meant for this walk alone; each call sets it anew.
  // FTW_PHYS records a link as a link, which matters for the rows that plant one.
  snapshotInto = &entries;
  nftw(".", snapshotEntry, 16, FTW_PHYS);
  return entries;
}

// Gives the first line with this start, or an empty string when there is none. rfind with position
// 0 can match only at the beginning of the line, so it serves as a prefix test.
std::string lineStarting(const std::string &text, const std::string &start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

// In the scenario: status, then the library with one traced call.
void statusThenTrace() {
  // The order is the point of this function. The second snapshot has to be taken before the
  // library is loaded, because a traced call writes files and would make status look as if it had
  // changed the folder.
  std::set<std::string> before = snapshot();
  std::string out, err;
  report("status", adminRunHere({"status"}, &out, &err));
  report("verdict", lineStarting(out, "tracing "));
  report("level line", lineStarting(out, "  Level "));
  report("unchanged", snapshot() == before ? 1 : 0);
  Library lib;
  report("level", lib.api.vdLogLevel());
  // The call id from the prepare step is needed by both later steps, so they run in this order.
  // The call is made at error level, and whether it leaves a trace file is what the test holds
  // against the command's exit status.
  int64_t call = lib.api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "admin", "call", 0);
  lib.api.vdLogEnterFunction_Execute(call);
  lib.api.vdLogLeaveFunction_Execute(call, 0);
}

void loadFakeCrypto() {
  // Stand-ins that answer to libcrypto's names but lack its entry points.
  std::string paths = ADMIN_FAKE_CRYPTO_LIBRARIES;
  for (size_t start = 0; start <= paths.size();) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    SCENARIO_CHECK(dlopen(paths.substr(start, end - start).c_str(), RTLD_NOW) != nullptr);
    start = end + 1;
  }
}

// One start-up situation: the two settings files, where nullopt means none, the marker, and a step
// that prepares the folder. The step is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct Row {
  const char *what;
  std::optional<std::string> common;
  std::optional<std::string> machine;
  bool marker;
  void (*plant)();         // run in the scenario before the command, or null
  const char *verdict;     // what the command's verdict line starts with
  bool needsRoot = false;  // the plant makes another user's folder
};

constexpr uid_t kOtherUser = 4242;

// A trace root as start-up makes it, and in it, under every name this boot's
// run folder may carry (in UTC), what `make` makes.
void plantRunFolders(void (*make)(const std::string &run)) {
  // The zone is set in the scenario's own process, ahead of the command and the library, so that
  // both work in the same UTC as the folder names made here.
  setenv("TZ", "UTC0", 1);
  tzset();
  // The umask cuts down the mode given to mkdir, so chmod sets the exact bits afterwards. 01777
  // adds the sticky bit, which lets users remove only their own entries.
  SCENARIO_CHECK(mkdir("trace", 0777) == 0 && chmod("trace", 01777) == 0);
  for (const std::string &name : startup::bootFolderNames(0)) make("trace/" + name);
}

// The library is the judge here: each row runs status and a traced call in one process and
// compares the command's answer with the files the call left. The verdict text is checked as well,
// so that a right answer given for a wrong reason also fails.
TEST(AdminStatus, AgreesWithTheLibrarysStartUp) {
  const Row rows[] = {
      {"no settings files", std::nullopt, std::nullopt, false, nullptr, "tracing off: disabled"},
      {"machine file disables what the shared file enables", "[Log]\nEnabled=1\n",
       "[Log]\nEnabled=0\n", false, nullptr, "tracing off: disabled"},
      {"enabled without Days, no marker", std::nullopt, "[Log]\nEnabled=1\n", false, nullptr,
       "tracing on: a process started now traces, until"},
      {"enabled with Days from the shared file, marker present", "[Log]\nDays=3\nLevel=1\n",
       "[Log]\nEnabled=1\n", true, nullptr, "tracing on: a process started now traces, until"},
      {"Days 0 takes Enabled", std::nullopt, "[Log]\nEnabled=2\nDays=0\n", true, nullptr,
       "tracing on:"},
      {"clamped size and the verbose level", std::nullopt,
       "[Log]\nEnabled=1\nMaxFileSize=5\nLevel=4294967295\n", false, nullptr, "tracing on:"},
      {"root present, marker missing", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] { SCENARIO_CHECK(mkdir("trace", 0777) == 0 && chmod("trace", 01777) == 0); },
       "tracing on:"},
      {"marker this user cannot read", std::nullopt, "[Log]\nEnabled=1\n", true,
       [] {
         // The mode goes to 0 first and the user changes after that, because root could still read
         // a file with no permission bits. The verdict then has to say that there is no time
         // limit, as the marker cannot be read.
         SCENARIO_CHECK(chmod("trace/timestamp.log", 0) == 0);
         startup::becomeUnprivileged();
       },
       "tracing on: a process started now traces, without a time limit"},
      {"window passed", std::nullopt, "[Log]\nEnabled=1\nDays=4294967295\n", true, nullptr,
       "tracing off: the window ended"},
      {"cryptographic library missing", std::nullopt, "[Log]\nEnabled=1\n", false, loadFakeCrypto,
       "tracing off: the cryptographic library"},
      {"trace root is a file", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] { scenario::writeFile("trace", ""); }, "tracing off: trace root unusable"},
      {"trace root is a link", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] {
         // The target is a real folder, so the only thing wrong with this trace root is that it is
         // reached through a link.
         SCENARIO_CHECK(mkdir("elsewhere", 0777) == 0);
         SCENARIO_CHECK(symlink("elsewhere", "trace") == 0);
       },
       "tracing off: trace root unusable"},
      {"trace root cannot be created", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] { startup::becomeUnprivileged(0555); }, "tracing off: trace root unusable"},
      {"trace root of another user", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] {
         SCENARIO_CHECK(mkdir("trace", 0777) == 0 && chmod("trace", 01777) == 0);
         // Giving a folder to another user takes root, hence the true at the end of this row.
         SCENARIO_CHECK(chown("trace", kOtherUser, kOtherUser) == 0);
       },
       "tracing off: trace root unusable: trace belongs to user 4242", true},
      {"trace root this user may not read", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] {
         // The user changes first, so that the folder belongs to the user who then fails to open
         // it. Mode 0311 leaves the owner write and search permission but no read permission.
         startup::becomeUnprivileged();
         SCENARIO_CHECK(mkdir("trace", 0777) == 0 && chmod("trace", 0311) == 0);
       },
       "tracing off: trace root unusable: this user may not open trace"},
      {"run folder without the sticky bit", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] {
         plantRunFolders([](const std::string &run) {
           // The chmod makes sure of 0777 whatever the umask is, so that the missing sticky bit is
           // what sets this folder apart.
           SCENARIO_CHECK(mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 0777) == 0);
         });
       },
       "tracing off: trace root unusable: the run folder"},
      {"run folder is a link", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] {
         SCENARIO_CHECK(mkdir("elsewhere", 0777) == 0);
         plantRunFolders([](const std::string &run) {
           // The link lies inside "trace", so its target has to go up one level to reach
           // "elsewhere".
           SCENARIO_CHECK(symlink("../elsewhere", run.c_str()) == 0);
         });
       },
       "tracing off: trace root unusable: the run folder"},
      {"run folder of another user, sticky", std::nullopt, "[Log]\nEnabled=1\n", false,
       [] {
         plantRunFolders([](const std::string &run) {
           // Together with the row for a foreign trace root this shows a difference: another
           // user's folder is refused as the root but accepted as the run folder, as long as it
           // has the sticky bit.
           SCENARIO_CHECK(mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 01777) == 0);
           SCENARIO_CHECK(chown(run.c_str(), kOtherUser, kOtherUser) == 0);
         });
       },
       "tracing on:", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Without root only the rows that need it are left out, and the rest of the table still runs.
    if (row.needsRoot && geteuid() != 0) continue;
    Settings settings;
    settings.common = row.common;
    settings.machine = row.machine;
    settings.marker = row.marker;
    Result r = scenario::run(settings, [&row] {
      if (row.plant != nullptr) row.plant();
      statusThenTrace();
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    // Whether a trace file exists decides what the command should have said: exit status 0 for a
    // traced call, 3 for none.
    bool traced = !r.traceFiles().empty();
    EXPECT_EQ(r.number("status"), traced ? 0 : 3) << r.value("verdict");
    EXPECT_EQ(r.value("verdict").rfind(row.verdict, 0), 0u) << r.value("verdict");
    EXPECT_EQ(r.number("unchanged"), 1) << "status changed the folder";
    // The level is compared only while tracing is on, since the library reports kOff otherwise.
    // From the status line the first word goes into key and the number behind it into level.
    if (r.number("level") != kOff) {
      std::istringstream line(r.value("level line"));
      std::string key;
      int64_t level = 0;
      line >> key >> level;
      EXPECT_EQ(level, r.number("level")) << r.value("level line");
    }
  }
}

TEST(AdminStatus, EnableThenATracedProcessTracesAndDisableStopsTheNext) {
  Result first = scenario::run(Settings{}, [] {
    std::string out, err;
    report("enable", adminRunHere({"enable", "--days", "2", "--level", "warning"}, &out, &err));
    report("enable err", err);
    statusThenTrace();
  });
  ASSERT_TRUE(first.ok()) << first.failure;
  EXPECT_EQ(first.number("enable"), 0) << first.value("enable err");
  EXPECT_EQ(first.number("status"), 0) << first.value("verdict");
  EXPECT_EQ(first.number("level"), LOG_LEVEL_WARN);
  EXPECT_EQ(first.traceFiles().size(), 1u);
  // The keys come out as Enabled, Level, Days, although the command line gave the days before the
  // level. The word "warning" is stored as 1.
  EXPECT_EQ(scenario::Result::bytes(first.folder / "etc/Vandor.conf"),
            "[Log]\nEnabled=1\nLevel=1\nDays=2\n");

  // The second process works in the folder the first one left, with its settings and its trace
  // file. That is why the count of trace files below has to stay at 1 and not drop to 0.
  Result second = scenario::runAgain(first, [] {
    std::string out, err;
    report("disable", adminRunHere({"disable"}, &out, &err));
    statusThenTrace();
  });
  ASSERT_TRUE(second.ok()) << second.failure;
  EXPECT_EQ(second.number("disable"), 0);
  EXPECT_EQ(second.number("status"), 3) << second.value("verdict");
  EXPECT_EQ(second.value("verdict").rfind("tracing off: disabled", 0), 0u);
  EXPECT_EQ(second.number("level"), kOff);
  EXPECT_EQ(second.traceFiles().size(), 1u) << "the second process traced";
}

TEST(AdminStatus, SaysHowManyThreadsCanTraceUnderTheDescriptorLimit) {
  struct Row {
    rlim_t limit;
    const char *line;  // the line for this limit; the usual 1024 follows it
  };
  // The thread count is not a fixed share of the limit: 256 keeps back 64 descriptors, a quarter,
  // while 4096 keeps back 512 and 1024 keeps back 128, an eighth each. With the limit at 1024
  // already, one line serves both purposes and carries no "(this shell's)".
  const Row rows[] = {
      {256, "  soft limit 256 (this shell's): at most 192 threads trace at once"},
      {4096, "  soft limit 4096 (this shell's): at most 3584 threads trace at once"},
      {1024, "  soft limit 1024: at most 896 threads trace at once"},
  };
  for (const Row &row : rows) {
    Result r = scenario::run(Settings{}, [&row] {
      // The limit is changed inside the scenario, so the test process keeps its own. Only the soft
      // limit moves; the hard limit is written back as it was read, and it must be at least as
      // high as the row's value or setrlimit fails.
      struct rlimit limit;
      SCENARIO_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
      limit.rlim_cur = row.limit;
      SCENARIO_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
      std::string out, err;
      adminRunHere({"status"}, &out, &err);
      report("line", lineStarting(out, "  soft limit " + std::to_string(row.limit)));
      report("usual", lineStarting(out, "  soft limit 1024:"));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.value("line").rfind(row.line, 0), 0u) << r.value("line");
    EXPECT_EQ(r.value("usual").rfind("  soft limit 1024: at most 896 threads", 0), 0u);
  }
}

}  // namespace
