// What `status` and `enable` tell an administrator about the files every
// user's processes depend on: settings files some users cannot read, the
// trace root that enable makes and the owner it must have, and an enable
// whose window could not be renewed.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/admin/admin_fixture.h"

namespace {

using AdminNotes = AdminSandbox;

const char kMachine[] = "etc/Vandor.conf";
constexpr uid_t kOtherUser = 4242;

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_F(AdminNotes, StatusNamesSettingsFilesThatSomeUsersCannotRead) {
  struct Row {
    const char *what;
    mode_t mode;
    bool asNobody;       // run as nobody when the tests run as root
    const char *note;    // the note status must print
    const char *source;  // how the Enabled line names its source
  };
  const Row rows[] = {
      {"this user cannot read it", 0, true,
       "note: etc/Vandor.conf exists but this user cannot read it (Permission denied): the "
       "library in this user's processes takes it for missing",
       "default (set by neither file this user can read)"},
      {"this user can, not every user", 0640, false,
       "note: etc/Vandor.conf is not readable by every user (mode 0640): processes of a user "
       "who cannot read it take it for missing",
       "etc/Vandor.conf"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    write(kMachine, "[Log]\nEnabled=1\n");
    ASSERT_EQ(chmod(path(kMachine).c_str(), row.mode), 0);
    AdminRun run = kuvtrace({"status"}, row.asNobody && geteuid() == 0);
    EXPECT_TRUE(has(run.out, row.note)) << run.out;
    EXPECT_TRUE(has(run.out, std::string("  Enabled     ") +
                                 (row.mode == 0 ? "0           " : "1           ") + row.source))
        << run.out;
  }
  // A file every user reads gets no note.
  ASSERT_EQ(chmod(path(kMachine).c_str(), 0644), 0);
  AdminRun run = kuvtrace({"status"});
  EXPECT_FALSE(has(run.out, "etc/Vandor.conf is not readable")) << run.out;
  EXPECT_FALSE(has(run.out, "etc/Vandor.conf exists but")) << run.out;
}

// The window cannot be renewed where a file stands in the trace root's place:
// enable says what it did to the settings, never two things at once.
TEST_F(AdminNotes, EnableThatCannotRenewTheWindowSaysWhatItWrote) {
  struct Row {
    const char *what;
    const char *before;  // the machine file before, or null for none
    const char *said;    // what the refusal says of the settings
  };
  const Row rows[] = {
      {"settings written", nullptr, "the settings are written but the window was not renewed"},
      {"settings said so already", "[Log]\nEnabled=1\n",
       "the settings said so already but the window was not renewed"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    unlink(path(kMachine).c_str());
    if (row.before != nullptr) write(kMachine, row.before);
    write("trace", "a file, not the trace root\n");
    AdminRun run = kuvtrace({"enable"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(has(run.err, row.said)) << run.err;
    const std::string all = run.out + run.err;
    EXPECT_FALSE(has(all, "nothing written") && has(all, "the settings are written")) << all;
    EXPECT_EQ(read(kMachine), "[Log]\nEnabled=1\n");
  }
}

// Any local user may make a folder in the trace root: its name reaches the
// administrator's terminal only with its control bytes escaped.
TEST_F(AdminNotes, StatusEscapesTheNamesOfRunFolders) {
  ASSERT_EQ(mkdir(path("trace").c_str(), 01777), 0);
  ASSERT_EQ(mkdir(path("trace/run\x1b]0;owned\x07\nfake line").c_str(), 0755), 0);
  AdminRun run = kuvtrace({"status"});
  EXPECT_TRUE(has(run.out, "  run\\x1b]0;owned\\x07\\x0afake line")) << run.out;
  for (unsigned char c : run.out) EXPECT_TRUE(c >= 0x20 || c == '\n') << int{c} << run.out;
}

TEST_F(AdminNotes, EnableMakesTheTraceRootEveryUsersProcessesUse) {
  AdminRun run = kuvtrace({"enable"});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat status;
  ASSERT_EQ(lstat(path("trace").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode, S_IFDIR | 01777);
  EXPECT_EQ(status.st_uid, geteuid());
  // Made by an ordinary user, the root serves that user's processes alone.
  EXPECT_EQ(has(run.out, "note: the trace root trace belongs to"), geteuid() != 0) << run.out;
}

TEST_F(AdminNotes, EnableLeavesAnotherUsersTraceRootAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  ASSERT_EQ(mkdir(path("trace").c_str(), 01777), 0);
  ASSERT_EQ(chown(path("trace").c_str(), kOtherUser, kOtherUser), 0);
  AdminRun run = kuvtrace({"enable"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(has(run.err, "belongs to a user other than root and this user")) << run.err;
  EXPECT_TRUE(has(run.err, "run kuvtrace enable as root")) << run.err;
  EXPECT_FALSE(exists("trace/timestamp.log")) << "a marker was made in another user's root";

  AdminRun status = kuvtrace({"status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_TRUE(has(status.out, "tracing off: trace root unusable: trace belongs to user 4242"))
      << status.out;
}

}  // namespace
