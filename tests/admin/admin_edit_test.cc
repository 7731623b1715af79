// `kuvtrace enable` and `disable` on the sandbox's machine file: the bytes
// they leave, owner and mode, links, dry runs, and refusals that leave the
// file as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/admin/admin_fixture.h"

namespace {

using AdminEdit = AdminSandbox;

// The path is relative because the command runs with the sandbox folder as its working directory.
// The same spelling therefore turns up in its messages, and the refusal tests look for it there.
const char kMachine[] = "etc/Vandor.conf";

// Settings of other modules, with their comments, around a "[Log]" section.
const char kShared[] =
    "; smart-card middleware\n"
    "[Token]\n"
    "Slots = 4   ; comment of another module\n"
    "Enabled=0\n"
    "\n"
    "[Log]\n"
    "Level=1\n"
    "\n"
    "[Pcsc]\r\n"
    "Reader=\"ACME 0\"\r\n";

// Counts hidden files too, so a leftover temporary file named like ".tmp" shows up: its second
// byte is neither the end of the name nor a dot. The entries "." and ".." are passed over. A
// folder that cannot be opened counts as 0, the same as an empty one.
int entriesIn(const std::string &folder) {
  int count = 0;
  if (DIR *dir = opendir(folder.c_str())) {
    while (struct dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.')) count++;
    closedir(dir);
  }
  return count;
}

TEST_F(AdminEdit, EnableKeepsOtherSectionsOwnerAndMode) {
  write(kMachine, kShared);
  ASSERT_EQ(chmod(path(kMachine).c_str(), 0640), 0);
  // Only root can give a file to another user, so the ownership half of this test runs only as
  // root. Owner and group get different numbers, so that mixing them up would be noticed.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path(kMachine).c_str(), 1234, 4321), 0);
  }

  AdminRun run = kuvtrace({"enable", "--level", "error", "--days", "3", "--max-size", "5"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Level stands in the section already, so its digits change in place from 1 to 2. The three keys
  // that are missing go behind it, before the blank line that ends the section. "Enabled=0" under
  // [Token] must survive, because it belongs to another module.
  EXPECT_EQ(read(kMachine),
            "; smart-card middleware\n"
            "[Token]\n"
            "Slots = 4   ; comment of another module\n"
            "Enabled=0\n"
            "\n"
            "[Log]\n"
            "Level=2\n"
            "Enabled=1\n"
            "Days=3\n"
            "MaxFileSize=5\n"
            "\n"
            "[Pcsc]\r\n"
            "Reader=\"ACME 0\"\r\n");
  // A size outside the range is no error: the 5 is written to the file as given, and the output
  // names the value the library will use in its place.
  EXPECT_NE(run.out.find("MaxFileSize 5 is below the range 20000000..200000000: the library uses "
                         "20000000"),
            std::string::npos)
      << run.out;
  struct stat status;
  ASSERT_EQ(stat(path(kMachine).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 4321u);
  }
  EXPECT_EQ(entriesIn(path("etc")), 1) << "a temporary file was left behind";
  EXPECT_TRUE(exists("trace/timestamp.log"));
}

TEST_F(AdminEdit, DisableCreatesTheFileWhenMissing) {
  // SetUp makes only the sandbox folder, so the command has to make "etc" as well as the file in
  // it.
  AdminRun run = kuvtrace({"disable"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read(kMachine), "[Log]\nEnabled=0\n");
  struct stat status;
  ASSERT_EQ(stat(path(kMachine).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u) << "every user's processes read the settings";
  EXPECT_FALSE(exists("trace")) << "disable leaves the trace root alone";
}

TEST_F(AdminEdit, EnableRenewsTheMarker) {
  write("trace/timestamp.log", "");
  struct stat before;
  ASSERT_EQ(stat(path("trace/timestamp.log").c_str(), &before), 0);
  // A new change time needs the next second.
  while (time(nullptr) <= before.st_ctim.tv_sec) usleep(20000);
  AdminRun run = kuvtrace({"enable"});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat after;
  ASSERT_EQ(stat(path("trace/timestamp.log").c_str(), &after), 0);
  // The change times are compared in whole seconds, which is why the loop above first waits until
  // the clock has left the second in which the marker was made.
  EXPECT_GT(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_mode & 0444, 0444u) << "every user's start-up opens the marker";
}

TEST_F(AdminEdit, EditFollowsALink) {
  write("conf/real.conf", "[Log]\nEnabled=0\n");
  mkdir(path("etc").c_str(), 0755);
  // A relative link target is resolved from the folder that holds the link, so "../conf/real.conf"
  // leads from etc to conf/real.conf in the sandbox.
  ASSERT_EQ(symlink("../conf/real.conf", path(kMachine).c_str()), 0);
  AdminRun run = kuvtrace({"enable"});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat status;
  // lstat looks at the link itself. An edit that renamed a new file over the link would leave a
  // regular file here, and conf/real.conf would keep its old content.
  ASSERT_EQ(lstat(path(kMachine).c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays a link";
  EXPECT_EQ(read("conf/real.conf"), "[Log]\nEnabled=1\n");
}

TEST_F(AdminEdit, DryRunShowsTheFileAndChangesNothing) {
  write(kMachine, kShared);
  AdminRun run = kuvtrace({"enable", "--dry-run", "--level", "-1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The level -1 is shown as its unsigned 32-bit value, 4294967295. The carriage return behind
  // [Pcsc] must appear in the preview too.
  EXPECT_NE(run.out.find("[Log]\nLevel=4294967295\nEnabled=1\n\n[Pcsc]\r\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(read(kMachine), kShared);
  EXPECT_FALSE(exists("trace"));
}

// --mapped alone writes 1, --mapped=0 writes 0; status then names the key.
TEST_F(AdminEdit, EnableMappedSetsTheKeyAndStatusShowsIt) {
  // A status line names the key, its value and where the value came from. The last row leaves
  // Mapped out of the file, so status has to show 0 with "default" as its source.
  struct Row {
    std::vector<std::string> args;
    const char *file;
    const char *statusLine;
  };
  const Row rows[] = {
      {{"enable", "--mapped"}, "[Log]\nEnabled=1\nMapped=1\n", "  Mapped      1           etc/"},
      {{"enable", "--mapped=0"}, "[Log]\nEnabled=1\nMapped=0\n", "  Mapped      0           etc/"},
      {{"enable"}, "[Log]\nEnabled=1\n", "  Mapped      0           default"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args.back());
    // Each row starts without a machine file. Otherwise the last row would still find the Mapped=0
    // that the row before it wrote. On the first row there is nothing to remove, and the failing
    // unlink does no harm.
    unlink(path(kMachine).c_str());
    AdminRun run = kuvtrace(row.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read(kMachine), row.file);
    AdminRun status = kuvtrace({"status"});
    EXPECT_NE(status.out.find(row.statusLine), std::string::npos) << status.out;
  }
}

// Each row breaks one option: an unknown level word, a negative number of days, a size of 2^32,
// which is one more than 32 bits hold, and a switch value other than 0 or 1. The file must keep
// all its bytes, so a refusal has to come before any write.
TEST_F(AdminEdit, BadOptionsAreRefused) {
  write(kMachine, kShared);
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"enable", "--level", "loud"},
                                             {"enable", "--days", "-2"},
                                             {"enable", "--max-size", "4294967296"},
                                             {"enable", "--mapped", "2"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    AdminRun run = kuvtrace(args);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(read(kMachine), kShared);
  }
}

// As root every permission check passes, so the refusals run as nobody.
class AdminRefusal : public AdminSandbox {
 protected:
  // True when the tests run as root, in which case the command is run as nobody. Otherwise the
  // command runs as the same user as the tests, and that user's own write permission is taken away
  // with chmod instead.
  bool unprivileged() const { return geteuid() == 0; }
  // Under root there is nothing to do, since a folder root made with mode 0755 is already closed
  // to nobody. A failed ASSERT in here leaves only this helper, not the test that called it.
  void lockUp(const std::string &relative) {
    if (!unprivileged()) {
      ASSERT_EQ(chmod(path(relative).c_str(), 0555), 0);
    }
  }
};

TEST_F(AdminRefusal, AFileThisUserMayNotWriteStaysUnchanged) {
  write(kMachine, kShared);
  if (!unprivileged()) {
    ASSERT_EQ(chmod(path(kMachine).c_str(), 0444), 0);
  }
  // Both commands can use the same file because the first refusal must leave it as it was. The
  // count of entries also catches a temporary file made before the refusal.
  for (const char *command : {"enable", "disable"}) {
    SCOPED_TRACE(command);
    AdminRun run = kuvtrace({command}, unprivileged());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("may not write " + std::string(kMachine)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("is unchanged"), std::string::npos) << run.err;
    EXPECT_EQ(read(kMachine), kShared);
    EXPECT_EQ(entriesIn(path("etc")), 1);
    EXPECT_FALSE(exists("trace")) << "no window is renewed after a refusal";
  }
}

TEST_F(AdminRefusal, AFolderThisUserMayNotWriteGetsNoNewFile) {
  mkdir(path("etc").c_str(), 0755);
  lockUp("etc");
  AdminRun run = kuvtrace({"enable"}, unprivileged());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("may not create files in etc"), std::string::npos) << run.err;
  EXPECT_FALSE(exists(kMachine));
  // The count catches a temporary file left under another name, which the check for the settings
  // file alone would miss.
  EXPECT_EQ(entriesIn(path("etc")), 0);
}

// A path through a file cannot be written by anyone, root included.
TEST_F(AdminRefusal, ASettingsFolderThatIsAFile) {
  write("etc", "not a folder\n");
  AdminRun run = kuvtrace({"disable"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("etc/Vandor.conf"), std::string::npos) << run.err;
  EXPECT_EQ(read("etc"), "not a folder\n");
}

}  // namespace
