// The run folder that start-up opens and checks, as the sandbox library uses
// it in fresh processes: no trace file is ever made by the folder's path (a
// root this user may not read, no descriptor left at load), and a run folder
// removed while the process runs is opened again under start-up's checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/scenario/scenario.h"
#include "tests/scenario/startup_helpers.h"

namespace fs = std::filesystem;
using scenario::Library;
using scenario::report;
using scenario::Result;

namespace {

constexpr uid_t kOtherUser = 4242;

scenario::Settings enabled() {
  scenario::Settings setup;
  setup.machine = "[Log]\nEnabled=1\n";
  return setup;
}

// Every "*.trc" file below `folder`, links and all, wherever it was made.
std::vector<fs::path> traceFilesAnywhere(const fs::path &folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
    if (it->path().extension() == ".trc") files.push_back(it->path());
  }
  return files;
}

// A link to "elsewhere" under each name this boot's run folder may carry.
void plantRunFolderLinks() {
  std::set<std::string> names = startup::bootFolderNames(0);
  SCENARIO_CHECK(!names.empty());
  for (const std::string &name : names) {
    SCENARIO_CHECK(symlink("../elsewhere", ("trace/" + name).c_str()) == 0);
  }
}

// The lowest descriptor number free now.
int lowestFreeDescriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  SCENARIO_CHECK(fd >= 0);
  close(fd);
  return fd;
}

void traceOnTwoThreads(const scenario::Api &api) {
  api.vdLogOutput_Execute(1, "main thread");
  std::thread([&api] { api.vdLogOutput_Execute(1, "second thread"); }).join();
}

// Start-up holds the root but cannot open the run folder (or cannot open the
// root at all), while a link to another folder stands at the run folder's
// name: threads trace nothing rather than make their files through the link.
TEST(RunFolder, NoTraceFileByPathWhenStartUpCouldNotOpenIt) {
  struct Row {
    const char *what;
    bool otherUsersRoot;  // the root and its links are another user's (needs root)
    void (*prepare)();    // right before the library is loaded
  };
  const Row rows[] = {
      {"a root of mode 0711 made by another user", true, [] {}},
      {"a root this user may not read", false,
       [] {
         // Write and search, but no read: the root cannot be opened, while a
         // path through it still leads on.
         SCENARIO_CHECK(chmod("trace", 0311) == 0);
       }},
      {"no descriptor left for the run folder", false,
       [] {
         // libcrypto loaded now takes no descriptor at load; the library's
         // file, the settings and the root each take the one left, in turn.
         SCENARIO_CHECK(dlopen("libcrypto.so.3", RTLD_NOW) != nullptr ||
                        dlopen("libcrypto.so", RTLD_NOW) != nullptr);
         const rlim_t limit = static_cast<rlim_t>(lowestFreeDescriptor()) + 1;
         struct rlimit tiny = {limit, limit};
         SCENARIO_CHECK(setrlimit(RLIMIT_NOFILE, &tiny) == 0);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.otherUsersRoot && geteuid() != 0) continue;
    Result r = scenario::run(enabled(), [&row] {
      setenv("TZ", "UTC0", 1);
      tzset();
      if (row.otherUsersRoot) {
        SCENARIO_CHECK(mkdir("trace", 0777) == 0);
        plantRunFolderLinks();
        for (const std::string &name : startup::bootFolderNames(0)) {
          SCENARIO_CHECK(lchown(("trace/" + name).c_str(), kOtherUser, kOtherUser) == 0);
        }
        SCENARIO_CHECK(chmod("trace", 0711) == 0 && chown("trace", kOtherUser, kOtherUser) == 0);
      }
      // Otherwise the process owns the root, as a user whose root it is:
      // root's privileges would read any folder.
      startup::becomeUnprivileged();
      SCENARIO_CHECK(mkdir("elsewhere", 0777) == 0 && chmod("elsewhere", 0777) == 0);
      if (!row.otherUsersRoot) {
        SCENARIO_CHECK(mkdir("trace", 0777) == 0 && chmod("trace", 01777) == 0);
        plantRunFolderLinks();
      }
      row.prepare();
      Library lib;
      traceOnTwoThreads(lib.api);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_TRUE(fs::is_empty(r.folder / "elsewhere")) << "a trace file was made through the link";
    EXPECT_TRUE(traceFilesAnywhere(r.folder).empty());
  }
}

// After start-up, the run folder is removed (by an administrator or a cleaner
// of /tmp) and something, or nothing, takes its name; then threads trace.
TEST(RunFolder, RemovedRunFolderIsOpenedAgainUnderStartUpsChecks) {
  struct Row {
    const char *what;
    bool needsRoot;
    void (*replace)(const std::string &run);  // after the removal
    bool traces;  // the threads' files are in a real folder under the old name
  };
  const Row rows[] = {
      {"made again as start-up makes it", false,
       [](const std::string &run) {
         SCENARIO_CHECK(mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 01777) == 0);
       },
       true},
      {"not made again: the library makes it", false, [](const std::string &) {}, true},
      {"made again by another user", true,
       [](const std::string &run) {
         SCENARIO_CHECK(mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 01777) == 0);
         SCENARIO_CHECK(chown(run.c_str(), kOtherUser, kOtherUser) == 0);
       },
       true},
      {"a link in its place", false,
       [](const std::string &run) { SCENARIO_CHECK(symlink("../elsewhere", run.c_str()) == 0); },
       false},
      {"a folder without the sticky bit", false,
       [](const std::string &run) {
         SCENARIO_CHECK(mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 0777) == 0);
       },
       false},
      {"the root now another user's", true,
       [](const std::string &run) {
         SCENARIO_CHECK(chown("trace", kOtherUser, kOtherUser) == 0);
         SCENARIO_CHECK(mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 01777) == 0);
       },
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && geteuid() != 0) continue;
    Result r = scenario::run(enabled(), [&row] {
      SCENARIO_CHECK(mkdir("elsewhere", 0777) == 0);
      Library lib;
      std::vector<fs::path> runs;
      for (const fs::directory_entry &entry : fs::directory_iterator("trace")) {
        if (entry.is_directory()) runs.push_back(entry.path());
      }
      SCENARIO_CHECK(runs.size() == 1);
      const std::string run = runs[0].string();
      SCENARIO_CHECK(rmdir(run.c_str()) == 0);
      row.replace(run);
      traceOnTwoThreads(lib.api);
      report("run", run);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_TRUE(fs::is_empty(r.folder / "elsewhere"));
    const std::vector<fs::path> files = traceFilesAnywhere(r.folder);
    if (!row.traces) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 2u);
    const fs::path run = r.folder / r.value("run");
    struct stat status;
    ASSERT_EQ(lstat(run.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, S_IFDIR | 01777);
    for (const fs::path &file : files) EXPECT_EQ(file.parent_path(), run) << file;
  }
}

}  // namespace
