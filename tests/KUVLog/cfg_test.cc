// Settings file reader: one table of files and the values they leave in the
// four targets, the 255-byte pieces of long lines, and the machine file
// winning over the shared file key by key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "KUVLog/log_internal.h"

namespace {

struct Targets {
  int32_t level = 0, maxFileSize = 20000000, enabled = 0, days = 1;
  bool operator==(const Targets &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Targets &t) {
  return out << "{Level " << t.level << ", MaxFileSize " << t.maxFileSize << ", Enabled "
             << t.enabled << ", Days " << t.days << "}";
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuvlog-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    for (const std::string &path : written_) unlink(path.c_str());
    rmdir(folder_.c_str());
  }
  std::string write(const std::string &name, const std::string &text) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    written_.push_back(path);
    return path;
  }
  static void parse(const std::string &path, Targets &t) {
    cfgParseFile(path.c_str(), &t.level, &t.maxFileSize, &t.enabled, &t.days);
  }

 private:
  std::string folder_;
  std::vector<std::string> written_;
};

Targets with(int32_t level, int32_t maxFileSize, int32_t enabled, int32_t days) {
  return Targets{level, maxFileSize, enabled, days};
}

const Targets kUnchanged{};

TEST_F(SettingsFile, LinesAndTheirEffect) {
  struct Row {
    const char *what;
    std::string text;
    Targets expected;
  };
  const std::string piece255(255, 'x');
  const Row rows[] = {
      {"all four keys", "[Log]\nLevel=2\nMaxFileSize=50000000\nEnabled=1\nDays=7\n",
       with(2, 50000000, 1, 7)},
      {"letter case of keys and section", "[lOG]\nlEvEl=1\nENABLED=1\n", with(1, 20000000, 1, 1)},
      {"blanks around =", "[Log]\nLevel \t= \t2\n", with(2, 20000000, 0, 1)},
      {"blanks before the key", "[Log]\n  \tEnabled=1\n", with(0, 20000000, 1, 1)},
      {"a leading 0xA0 is a blank",
       "[Log]\n\xA0"
       "Enabled=1\n",
       with(0, 20000000, 1, 1)},
      {"no line feed at the end", "[Log]\nDays=3", with(0, 20000000, 0, 3)},
      {"later line wins", "[Log]\nLevel=1\nLevel=2\n", with(2, 20000000, 0, 1)},
      {"trailing blank", "[Log]\nLevel=2 \n", kUnchanged},
      {"trailing CR", "[Log]\nLevel=2\r\n", kUnchanged},
      {"trailing letter", "[Log]\nLevel=2x\n", kUnchanged},
      {"minus sign", "[Log]\nLevel=-1\n", kUnchanged},
      {"plus sign", "[Log]\nLevel=+1\n", kUnchanged},
      {"empty value", "[Log]\nLevel=\nDays=  \n", kUnchanged},
      {"no =", "[Log]\nLevel 2\n", kUnchanged},
      {"last letter changed", "[Log]\nLeveX=2\nEnablex=1\n", kUnchanged},
      {"letter added", "[Log]\nLevels=2\nDayss=3\n", kUnchanged},
      {"key cut short", "[Log]\nLeve=2\nDay=3\n", kUnchanged},
      {"blank before [Log]", " [Log]\nLevel=2\n", kUnchanged},
      {"blank behind [Log]", "[Log] \nLevel=2\n", kUnchanged},
      {"CR behind [Log]", "[Log]\r\nLevel=2\n", kUnchanged},
      {"keys before any section", "Level=2\n[Log]\n", kUnchanged},
      {"keys of another section", "[Log]\n[Other]\nLevel=2\n", kUnchanged},
      {"another section, then [Log] again", "[Other]\nLevel=1\n[LOG]\nLevel=2\n",
       with(2, 20000000, 0, 1)},
      {"4294967295 wraps to -1", "[Log]\nLevel=4294967295\n", with(-1, 20000000, 0, 1)},
      {"4294967296 wraps to 0", "[Log]\nEnabled=4294967296\n", kUnchanged},
      {"3000000000 wraps negative", "[Log]\nMaxFileSize=3000000000\n", with(0, -1294967296, 0, 1)},
      {"no clamp while reading", "[Log]\nMaxFileSize=5\nDays=0\n", with(0, 5, 0, 0)},
      {"byte 0 ends the line", std::string("[Log]\nLevel=2\0junk\n", 19), with(2, 20000000, 0, 1)},
      // Lines arrive in pieces of at most 255 bytes, each read as a line.
      {"a 300-character line is read as 255 + 45", "[Log]\nDays=" + std::string(294, '0') + "7\n",
       with(0, 20000000, 0, 0)},
      {"a long line's rest starting a key", "[Log]\n" + piece255 + "Days=4" + "\n",
       with(0, 20000000, 0, 4)},
      {"a long line's rest as a section line", "[Log]\n" + piece255 + "[x]\nLevel=1\n", kUnchanged},
  };
  for (const Row &row : rows) {
    Targets t;
    parse(write("Vandor.conf", row.text), t);
    EXPECT_EQ(t, row.expected) << row.what;
  }
}

TEST_F(SettingsFile, MissingFileChangesNothing) {
  Targets t{5, 6, 7, 8};
  parse("/nonexistent/Vandor.conf", t);
  EXPECT_EQ(t, with(5, 6, 7, 8));
}

TEST_F(SettingsFile, MachineFileWinsKeyByKeyAndSectionStateStartsAfresh) {
  // The shared file ends inside "[Log]"; the machine file's first lines lie
  // before any section and must not count.
  std::string common = write("Vandor.common.conf", "[Log]\nLevel=1\nDays=5\nEnabled=1\n");
  std::string machine = write("Vandor.conf", "Enabled=0\n[Log]\nLevel=2\n");
  Targets t;
  parse(common, t);
  parse(machine, t);
  EXPECT_EQ(t, with(2, 20000000, 1, 5));
}

// "Mapped" is read by the same rules as the four keys, only through
// cfgParseFileEx; cfgParseFile leaves it alone and reads the four as before.
TEST_F(SettingsFile, MappedKey) {
  struct Row {
    const char *what;
    const char *text;
    int32_t mapped;  // -5: unchanged
  };
  const Row rows[] = {
      {"set", "[Log]\nMapped=1\n", 1},
      {"any case, blanks around =", "[lOg]\n mAPPED \t= 0\n", 0},
      {"later line wins", "[Log]\nMapped=1\nMapped=3\n", 3},
      {"trailing CR", "[Log]\nMapped=1\r\n", -5},
      {"letter added", "[Log]\nMappedX=1\n", -5},
      {"key cut short", "[Log]\nMappe=1\n", -5},
      {"another section", "[Other]\nMapped=1\n", -5},
  };
  for (const Row &row : rows) {
    const std::string path = write("Vandor.conf", std::string(row.text) + "Level=2\n");
    Targets t;
    int32_t mapped = -5;
    cfgParseFileEx(path.c_str(), &t.level, &t.maxFileSize, &t.enabled, &t.days, &mapped);
    EXPECT_EQ(mapped, row.mapped) << row.what;
    Targets four;
    parse(path, four);
    EXPECT_EQ(t, four) << row.what << ": the four keys read alike either way";
  }
}

}  // namespace
