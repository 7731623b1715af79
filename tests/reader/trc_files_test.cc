// tests/reader/trc_files_test.cc: trace file names read leniently, and
// folders expanded to their trace files.
#include "trc_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "reader_run.h"
#include "trc_bytes.h"

namespace {

TEST(TrcFiles, ReadsFileNamesFromTheirEnd) {
  struct Case {
    const char *path;
    bool parsed;
    const char *process;
    uint32_t created;
    int64_t pid, tid;
    const char *suffix;
  } cases[] = {
      {"/r/Mar_05_[09-07]/app D65E6E0B4 P4321 T99.trc", true, "app", 0x65E6E0B4, 4321, 99, ""},
      {"my app D0000000a P1 T-1472784576.trc", true, "my app", 10, 1, -1472784576, ""},
      {"x D1 y D6553f100 P7 T8 (1).trc", true, "x D1 y", 0x6553F100, 7, 8, " (1)"},
      {"app D65E6E0B4 P4321 T99-old.TRC", true, "app", 0x65E6E0B4, 4321, 99, "-old"},
      {" D65E6E0B4 P1 T2.trc", true, "", 0x65E6E0B4, 1, 2, ""},
      {"app D65E6E0B P4321 T99.trc", false, "", 0, 0, 0, ""},  // 7 hex digits
      {"app D65E6E0B4 P T99.trc", false, "", 0, 0, 0, ""},
      {"app D65E6E0B4 P4321 T99.log", false, "", 0, 0, 0, ""},
      {"trace.trc", false, "", 0, 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    TrcFileName n = trcParseFileName(c.path);
    EXPECT_EQ(n.parsed, c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(n.process, c.process);
    EXPECT_EQ(n.created, c.created);
    EXPECT_EQ(n.pid, c.pid);
    EXPECT_EQ(n.tid, c.tid);
    EXPECT_EQ(n.suffix, c.suffix);
  }
}

TEST(TrcFiles, FoldersGiveTheirTraceFilesSorted) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() + "/run/inner");
  dir.write("run/b.trc", {});
  dir.write("run/inner/a.trc", {});
  dir.write("run/notes.txt", {});
  const std::string single = dir.write("other.bin", {});
  std::vector<std::string> files;
  std::string error;
  ASSERT_TRUE(trcExpandPaths({dir.path() + "/run", single}, files, error)) << error;
  EXPECT_EQ(files, (std::vector<std::string>{dir.path() + "/run/b.trc",
                                             dir.path() + "/run/inner/a.trc", single}));
  EXPECT_FALSE(trcExpandPaths({dir.path() + "/missing"}, files, error));
  EXPECT_NE(error.find("no such file"), std::string::npos);
}

// A trace root is a folder where any user may put names: below a folder the
// reader lists regular files only, never follows a link in a file's place,
// never blocks on a FIFO, and reads a found file only while its name stands
// for the file listed. A file named by the caller may be a link.
TEST(TrcFiles, FilesBelowAFolderAreTheRegularFilesListed) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() + "/root/run");
  const Bytes trace = label(kLabelMs, fresh(kLabelMs)) + str(1, "only the owner may read this");
  const std::string secret = dir.write("secret.trc", trace);
  const std::string own = dir.write("root/run/own.trc", trace);
  ASSERT_EQ(symlink(secret.c_str(), (dir.path() + "/root/run/link.trc").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/root/run/fifo.trc").c_str(), 0666), 0);
  std::vector<TrcFoundFile> found;
  std::string error;
  ASSERT_TRUE(trcFindFiles({dir.path() + "/root", dir.path() + "/root/run/link.trc"}, found, error))
      << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, own);
  EXPECT_FALSE(found[0].given);
  EXPECT_TRUE(found[1].given);  // the link, named by the caller

  const struct {
    const char *what;
    std::function<void()> change;  // done between listing and opening
    const char *error;             // "" when the file is read
  } cases[] = {
      {"as listed", [] {}, ""},
      {"a link put in its place",
       [&] {
         ASSERT_EQ(unlink(own.c_str()), 0);
         ASSERT_EQ(symlink(secret.c_str(), own.c_str()), 0);
       },
       "a link, not a file (not followed)"},
      {"another file renamed to its name",
       [&] {
         ASSERT_EQ(unlink(own.c_str()), 0);
         ASSERT_EQ(link(secret.c_str(), own.c_str()), 0);
       },
       "not the file its folder listed (replaced since)"},
      {"a FIFO put in its place",
       [&] {
         ASSERT_EQ(unlink(own.c_str()), 0);
         ASSERT_EQ(mkfifo(own.c_str(), 0666), 0);
       },
       "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(own.c_str());
    dir.write("root/run/own.trc", trace);
    std::vector<TrcFoundFile> listed;
    ASSERT_TRUE(trcFindFiles({dir.path() + "/root"}, listed, error)) << error;
    ASSERT_EQ(listed.size(), 1u);
    c.change();
    for (bool follow : {false, true}) {
      ReaderInput input;
      error.clear();
      const bool read = input.add(listed[0], follow, error);
      EXPECT_EQ(read, *c.error == 0) << error;
      if (!read) {
        EXPECT_EQ(error, own + ": " + c.error);
      }
    }
  }
  // The caller's own link is followed; a FIFO the caller names is refused
  // without blocking.
  ReaderInput input;
  EXPECT_TRUE(input.add(found[1], false, error)) << error;
  TrcFoundFile fifo{dir.path() + "/root/run/fifo.trc"};
  EXPECT_FALSE(input.add(fifo, false, error));
  EXPECT_EQ(error, fifo.path + ": not a regular file");
}

}  // namespace
