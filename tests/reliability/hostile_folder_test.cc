// tests/reliability/hostile_folder_test.cc: another user's objects in place of
// the names the library uses in the shared trace root, in fresh processes
// with the sandbox library, the library's process running as root and as an
// ordinary user.
//
// In place of the trace root, the run folder, the marker or a thread's trace
// file name stands a symbolic link to a canary file, a hard link to it, a FIFO
// or a folder of that other user (with or without the sticky bit). The canary
// never changes, nothing blocks (a watchdog would end the process), no file
// appears outside the trace root, and the library refuses the name (tracing
// stays off) or steps around it (another name, or no window). A run folder
// swapped for a link after start-up does not move the trace files either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/reliability/trace_check.h"
#include "tests/scenario/scenario.h"
#include "tests/scenario/startup_helpers.h"

namespace {

namespace fs = std::filesystem;
using scenario::report;

constexpr uid_t kOtherUser = 4242;
constexpr int32_t kOff = 2147483647;
const char *const kCanaryText = "canary: nothing may write here";

enum class Target { Root, RunFolder, Marker, TraceFile };
enum class Object { Symlink, HardLink, Fifo, Folder, StickyFolder };
enum class Victim { Root, Ordinary };

// Makes `object` at `path`, owned by the other user.
void plant(Object object, const std::string &path) {
  switch (object) {
    case Object::Symlink:
      SCENARIO_CHECK(symlink(fs::absolute("canary").c_str(), path.c_str()) == 0);
      break;
    case Object::HardLink:
      SCENARIO_CHECK(link("canary", path.c_str()) == 0);
      break;
    case Object::Fifo:
      SCENARIO_CHECK(mkfifo(path.c_str(), 0666) == 0);
      break;
    case Object::Folder:
      SCENARIO_CHECK(mkdir(path.c_str(), 0777) == 0);
      SCENARIO_CHECK(chmod(path.c_str(), 0777) == 0);  // world-writable, no sticky bit
      break;
    case Object::StickyFolder:
      SCENARIO_CHECK(mkdir(path.c_str(), 0777) == 0);
      SCENARIO_CHECK(chmod(path.c_str(), 01777) == 0);
      break;
  }
  SCENARIO_CHECK(lchown(path.c_str(), kOtherUser, kOtherUser) == 0);
}

// The names this thread's trace file would take in the next seconds.
std::vector<std::string> comingTraceFileNames(const std::string &folder) {
  char process[64] = "";
  int fd = open("/proc/self/comm", O_RDONLY);
  ssize_t n = read(fd, process, sizeof process - 1);
  close(fd);
  while (n > 0 && process[n - 1] == '\n') n--;
  process[n > 0 ? n : 0] = '\0';
  std::vector<std::string> names;
  const time_t now = time(nullptr);
  for (time_t second = now; second <= now + 5; second++) {
    char name[256];
    snprintf(name, sizeof name, "%s/%s D%08X P%d T%d.trc", folder.c_str(), process,
             static_cast<uint32_t>(second), static_cast<int>(getpid()),
             static_cast<int32_t>(static_cast<uint32_t>(pthread_self())));
    names.push_back(name);
  }
  return names;
}

struct Case {
  Target target;
  Object object;
  Victim victim;
  bool traces;  // whether the library traces all the same
};

std::string nameOf(const Case &c) {
  static const char *const targets[] = {"Root", "RunFolder", "Marker", "TraceFile"};
  static const char *const objects[] = {"Symlink", "HardLink", "Fifo", "Folder", "StickyFolder"};
  return std::string(targets[static_cast<int>(c.target)]) + objects[static_cast<int>(c.object)] +
         (c.victim == Victim::Root ? "AsRoot" : "AsUser");
}

void prepareCanary() {
  scenario::writeFile("canary", kCanaryText);
  SCENARIO_CHECK(chmod("canary", 0666) == 0);
  SCENARIO_CHECK(chown("canary", kOtherUser, kOtherUser) == 0);
  SCENARIO_CHECK(mkdir("elsewhere", 0777) == 0 && chmod("elsewhere", 0777) == 0);
  SCENARIO_CHECK(chmod(".", 0777) == 0);
  struct stat canary;
  SCENARIO_CHECK(stat("canary", &canary) == 0);
  report("canary mtime",
         static_cast<int64_t>(canary.st_mtim.tv_sec) * 1000000000 + canary.st_mtim.tv_nsec);
}

void trace(const scenario::Api &api) {
  api.vdLogOutput_Execute(1, "main thread");
  std::thread([&] { api.vdLogOutput_Execute(1, "second thread"); }).join();
}

class HostileFolder : public ::testing::TestWithParam<Case> {};

TEST_P(HostileFolder, CanaryUntouchedAndNameRefusedOrSteppedAround) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const Case c = GetParam();
  scenario::Settings settings;
  settings.machine = "[Log]\nEnabled=1\n";
  scenario::Result r = scenario::run(settings, [&] {
    alarm(30);  // a library that blocks ends the scenario here
    setenv("TZ", "UTC0", 1);
    tzset();
    prepareCanary();
    if (c.target == Target::Root) {
      plant(c.object, "trace");
    } else {
      SCENARIO_CHECK(mkdir("trace", 0777) == 0 && chmod("trace", 01777) == 0);
      if (c.target == Target::Marker) plant(c.object, "trace/timestamp.log");
      for (const std::string &name : startup::bootFolderNames(0)) {
        const std::string run = "trace/" + name;
        if (c.target == Target::RunFolder) plant(c.object, run);
        if (c.target != Target::TraceFile) continue;
        // A run folder as start-up makes it, holding the names this thread
        // is about to take.
        SCENARIO_CHECK(mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 01777) == 0);
        for (const std::string &file : comingTraceFileNames(run)) plant(c.object, file);
      }
    }
    if (c.victim == Victim::Ordinary) startup::becomeUnprivileged();
    scenario::Library lib;
    report("level", lib.api.vdLogLevel());
    trace(lib.api);
  });
  ASSERT_TRUE(r.ok()) << "status " << r.status << " (" << 128 + SIGALRM << ": blocked)\n"
                      << r.failure;
  EXPECT_EQ(reliability::fileBytes(r.folder / "canary"), kCanaryText);
  struct stat canary;
  ASSERT_EQ(lstat((r.folder / "canary").c_str(), &canary), 0);
  EXPECT_TRUE(S_ISREG(canary.st_mode));
  EXPECT_EQ(static_cast<int64_t>(canary.st_mtim.tv_sec) * 1000000000 + canary.st_mtim.tv_nsec,
            r.number("canary mtime"));
  EXPECT_TRUE(fs::is_empty(r.folder / "elsewhere"));

  // Every trace file the library made reads whole; the planted names (links
  // to the canary) are the other user's.
  std::vector<std::string> files;
  for (const std::string &file : reliability::traceFilesBelow(r.folder / "trace")) {
    struct stat status;
    if (lstat(file.c_str(), &status) != 0 || S_ISLNK(status.st_mode) ||
        status.st_ino == canary.st_ino) {
      continue;
    }
    files.push_back(file);
  }
  std::set<std::string> messages;
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    const reliability::TraceSummary s = reliability::summarize(file);
    EXPECT_EQ(s.damage, "");
    messages.insert(s.messages.begin(), s.messages.end());
    if (c.target == Target::TraceFile && s.messages == std::vector<std::string>{"main thread"}) {
      EXPECT_NE(file.find("_1.trc"), std::string::npos) << "the taken name was not stepped around";
    }
  }
  if (c.traces) {
    EXPECT_NE(r.number("level"), kOff);
    EXPECT_EQ(messages, (std::set<std::string>{"main thread", "second thread"}));
  } else {
    EXPECT_TRUE(files.empty());
  }
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (Victim victim : {Victim::Root, Victim::Ordinary}) {
    for (Object object : {Object::Symlink, Object::HardLink, Object::Fifo}) {
      all.push_back({Target::Root, object, victim, false});
      all.push_back({Target::RunFolder, object, victim, false});
    }
    // A trace root of another user: that user could rename or replace
    // whatever is made below it, so it is refused whatever its mode. A run
    // folder may be anyone's, as long as the sticky bit keeps each user's
    // files their own.
    all.push_back({Target::Root, Object::Folder, victim, false});
    all.push_back({Target::Root, Object::StickyFolder, victim, false});
    all.push_back({Target::RunFolder, Object::Folder, victim, false});
    all.push_back({Target::RunFolder, Object::StickyFolder, victim, true});
    for (Object object : {Object::Symlink, Object::HardLink, Object::Fifo, Object::Folder}) {
      all.push_back({Target::Marker, object, victim, true});
      all.push_back({Target::TraceFile, object, victim, true});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Objects, HostileFolder, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return nameOf(info.param);
                         });

// The run folder the library made, "" when there is none.
std::string runFolder() {
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator("trace", error)) {
    if (entry.is_directory() && !entry.is_symlink()) return entry.path().string();
  }
  return "";
}

// The run folder is swapped for a link to another folder after start-up,
// before a thread makes its file: the file is still made in the folder that
// start-up checked.
class SwappedRunFolder : public ::testing::TestWithParam<Victim> {};

TEST_P(SwappedRunFolder, TraceFilesStayInTheFolderStartUpChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const Victim victim = GetParam();
  scenario::Settings settings;
  settings.machine = "[Log]\nEnabled=1\n";
  scenario::Result r = scenario::run(settings, [&] {
    alarm(30);
    prepareCanary();
    if (victim == Victim::Ordinary) startup::becomeUnprivileged();
    scenario::Library lib;
    const std::string run = runFolder();
    SCENARIO_CHECK(!run.empty());
    SCENARIO_CHECK(rename(run.c_str(), (run + ".kept").c_str()) == 0);
    SCENARIO_CHECK(symlink(fs::absolute("elsewhere").c_str(), run.c_str()) == 0);
    trace(lib.api);
  });
  ASSERT_TRUE(r.ok()) << "status " << r.status << "\n" << r.failure;
  EXPECT_TRUE(fs::is_empty(r.folder / "elsewhere"));
  const std::vector<std::string> files = reliability::traceFilesBelow(r.folder / "trace");
  EXPECT_EQ(files.size(), 2u);
  for (const std::string &file : files) EXPECT_NE(file.find(".kept/"), std::string::npos) << file;
}

INSTANTIATE_TEST_SUITE_P(Victims, SwappedRunFolder,
                         ::testing::Values(Victim::Root, Victim::Ordinary),
                         [](const ::testing::TestParamInfo<Victim> &info) {
                           return info.param == Victim::Root ? "AsRoot" : "AsUser";
                         });

}  // namespace
