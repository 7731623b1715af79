// Settings reader: one table of files and the values they leave in the four
// targets (the same bytes parsed in memory alike), the 255-byte pieces of long
// lines, the machine file winning over the shared file key by key, and the
// keys that a text sets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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
    // The same bytes in memory read alike.
    const Targets before;
    int32_t values[CFG_KEY_COUNT] = {before.level, before.maxFileSize, before.enabled, before.days,
                                     0};
    cfgParseText(row.text.data(), row.text.size(), values, nullptr);
    EXPECT_EQ(
        with(values[CFG_LEVEL], values[CFG_MAX_FILE_SIZE], values[CFG_ENABLED], values[CFG_DAYS]),
        row.expected)
        << row.what << " (as text)";
  }
}

TEST_F(SettingsFile, MissingOrUnreadableFileChangesNothing) {
  for (const char *path : {"/nonexistent/Vandor.conf", "/tmp"}) {
    Targets t{5, 6, 7, 8};
    parse(path, t);
    EXPECT_EQ(t, with(5, 6, 7, 8)) << path;
    int32_t values[CFG_KEY_COUNT] = {1, 2, 3, 4, 5};
    uint32_t set = 99;
    cfgReadFile(path, values, &set);
    EXPECT_EQ(set, 0u) << path;
    EXPECT_EQ(values[CFG_MAPPED], 5) << path;
  }
}

// The file is read whole whatever its length: lines well past the first
// few KiB count, including one that straddles a power of two.
TEST_F(SettingsFile, LongFileIsReadToItsEnd) {
  std::string text = "[Log]\n";
  while (text.size() < 4000) text += "[Other]\nDays=9\n[Log]\n";
  text += "; " + std::string(4092 - text.size() - 3, 'x') + "\n";
  text += "Level=2\n";  // bytes 4092 to 4099
  while (text.size() < 70000) text += "; filler of another module's section\n";
  text += "Enabled=1";
  Targets t;
  parse(write("Vandor.conf", text), t);
  EXPECT_EQ(t, with(2, 20000000, 1, 1));
}

// A literal's bytes, NULs included.
template <size_t N>
std::string withNul(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Which keys a text sets, and that the others keep their values.
TEST(SettingsText, KeysSet) {
  struct Row {
    const char *what;
    std::string text;
    size_t length;  // bytes given to the parser; npos: the whole text
    uint32_t set;
    int32_t level, days;  // their values after; 77 is the value before
  };
  constexpr size_t kAll = std::string::npos;
  constexpr uint32_t kLevel = CFG_KEY_BIT(CFG_LEVEL), kDays = CFG_KEY_BIT(CFG_DAYS);
  const Row rows[] = {
      {"empty text", "", kAll, 0, 77, 77},
      {"key absent", "[Log]\nEnabled=0\n", kAll, CFG_KEY_BIT(CFG_ENABLED), 77, 77},
      {"key present", "[Log]\nLevel=1\n", kAll, kLevel, 1, 77},
      {"key present twice: the last wins", "[Log]\nLevel=1\nLevel=2\n", kAll, kLevel, 2, 77},
      {"a valid line, then a malformed one", "[Log]\nLevel=1\nLevel=2x\n", kAll, kLevel, 1, 77},
      {"malformed lines only", "[Log]\nLevel=2 \nDays=\nLevel=-1\n", kAll, 0, 77, 77},
      {"a value of 77 is still a key set", "[Log]\nDays=77\n", kAll, kDays, 77, 77},
      {"no final line feed", "[Log]\nDays=3", kAll, kDays, 77, 3},
      {"all five keys", "[Log]\nLevel=0\nMaxFileSize=0\nEnabled=0\nDays=0\nMapped=0\n", kAll, 0x1F,
       0, 0},
      {"outside the section", "Level=1\n[Other]\nDays=2\n", kAll, 0, 77, 77},
      {"a NUL ends its line", withNul("[Log]\nLevel=2\0Days=3\nDays=4\n"), kAll, kLevel | kDays, 2,
       4},
      {"a NUL inside the digits", withNul("[Log]\nDays=3\0009\n"), kAll, kDays, 77, 3},
      {"a NUL in the name", withNul("[Log]\nDa\0ys=3\n"), kAll, 0, 77, 77},
      {"a length short of the text: the last line cut", "[Log]\nLevel=25\n", 13, kLevel, 2, 77},
      {"a length that ends before the key", "[Log]\nLevel=25\n", 6, 0, 77, 77},
      {"a length that cuts the section line", "[Log]\nLevel=2\n", 4, 0, 77, 77},
      {"a length of 0", "[Log]\nLevel=2\n", 0, 0, 77, 77},
  };
  for (const Row &row : rows) {
    int32_t values[CFG_KEY_COUNT] = {77, 77, 77, 77, 77};
    uint32_t set = 0xDEAD;
    const size_t length = row.length == kAll ? row.text.size() : row.length;
    // A copy of just the bytes given, so that a read past them shows under ASan.
    const std::vector<char> bytes(row.text.begin(), row.text.begin() + length);
    cfgParseText(bytes.data(), bytes.size(), values, &set);
    EXPECT_EQ(set, row.set) << row.what;
    EXPECT_EQ(values[CFG_LEVEL], row.level) << row.what;
    EXPECT_EQ(values[CFG_DAYS], row.days) << row.what;
    for (int key = 0; key < CFG_KEY_COUNT; key++) {
      if ((row.set & CFG_KEY_BIT(key)) != 0) continue;
      EXPECT_EQ(values[key], 77) << row.what << ": " << cfgKeyNames[key];
    }
  }
}

// A text that ends inside "[Log]" leaves nothing open for the next, and its
// long lines break into pieces where a file's do.
TEST(SettingsText, EachTextStartsOutsideTheSection) {
  int32_t values[CFG_KEY_COUNT] = {};
  uint32_t set = 0;
  const std::string first = "[Log]\n", second = "Level=2\n";
  cfgParseText(first.data(), first.size(), values, &set);
  cfgParseText(second.data(), second.size(), values, &set);
  EXPECT_EQ(set, 0u);
  EXPECT_EQ(values[CFG_LEVEL], 0);
  // A line of 256 bytes: its first 255 set "Days" to 0, its last digit alone
  // sets nothing.
  values[CFG_DAYS] = 7;
  const std::string wide = "[Log]\nDays=" + std::string(250, '0') + "4\nLevel=1\n";
  cfgParseText(wide.data(), wide.size(), values, &set);
  EXPECT_EQ(set, CFG_KEY_BIT(CFG_DAYS) | CFG_KEY_BIT(CFG_LEVEL));
  EXPECT_EQ(values[CFG_DAYS], 0);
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
