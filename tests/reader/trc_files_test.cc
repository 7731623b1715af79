// tests/reader/trc_files_test.cc: trace file names read leniently, and
// folders expanded to their trace files.
#include "trc_files.h"

#include <gtest/gtest.h>

#include "reader_run.h"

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

}  // namespace
