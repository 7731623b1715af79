// Text utilities: tables of cases for search, comparison, copies, formatting
// and comma lists, including their bounds and bytes from 0x80 up.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "TOOL/Tool.h"

namespace {

// Feeds the text utilities small inputs and compares the results, in many tests through a table of
// rows that one loop walks and prints on failure. Letter case is folded for ASCII letters alone;
// bytes from 0x80 up are kept and compared as they are. Functions that return a copy give a
// counted block, which the test measures with std_blockLength and releases with std_free.
// Functions that change text in place get writable arrays, never literals.
TEST(Text, StrnlenBounds) {
  struct {
    const char *text;
    int32_t maximum;
    int32_t expected;
  } rows[] = {{"", 5, 0},    {"abc", 0, 0},  {"abc", 2, 2},           {"abc", 3, 3},
              {"abc", 4, 3}, {"abc", -1, 3}, {"abcdef", INT32_MIN, 6}};
  // A negative maximum sets no bound, so "abc" with -1 gives 3, while a maximum of 0 gives 0.
  for (const auto &r : rows) {
    EXPECT_EQ(std_strnlen(r.text, r.maximum), r.expected) << r.text << " " << r.maximum;
  }
  // The bound is respected: nothing past it is read.
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(std_strnlen(unterminated, 4), 4);
}

TEST(Text, StristrTable) {
  struct {
    const char *text;
    const char *pattern;
    int offset;  // -1: no match
  } rows[] = {
      {"Hello World", "WORLD", 6},
      {"aab", "ab", 1},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", -1},
      {"abc", "abcd", -1},
      {"abc", "C", 2},
      {"xAbAbC", "abc", 3},
      {"\xE9\xC9", "\xC9", 1},
      {"\xE9", "\xC9", -1},
      {"a-b", "A-B", 0},
      {"ab", "b\xE9", -1},
  };
  // A match is a pointer into the searched text itself. In "xAbAbC" the pattern "abc" fails at
  // offset 1 on its third character and must be tried again from inside that partial match to be
  // found at 3.
  for (const auto &r : rows) {
    const char *found = std_stristr(r.text, r.pattern);
    if (r.offset < 0) {
      EXPECT_EQ(found, nullptr) << r.text << " / " << r.pattern;
    } else {
      EXPECT_EQ(found, r.text + r.offset) << r.text << " / " << r.pattern;
    }
  }
}

TEST(Text, CaseConversionInPlaceLeavesHighBytes) {
  char upper[] = "abc-\xE9z";
  EXPECT_EQ(std_strupr(upper), upper);
  EXPECT_STREQ(upper, "ABC-\xE9Z");
  char lower[] = "ABC-\xC9Z9";
  EXPECT_EQ(std_strlwr(lower), lower);
  EXPECT_STREQ(lower, "abc-\xC9z9");
  char empty[] = "";
  EXPECT_STREQ(std_strupr(empty), "");
}

TEST(Text, MemicmpTable) {
  struct {
    const char *first;
    const char *second;
    int32_t length;
    int32_t expected;
  } rows[] = {
      {"level", "LEVEL", 5, 0},
      {"Levex", "Level", 5, 'X' - 'L'},
      {"Levex", "Level", 4, 0},
      {"\xE9", "A", 1, -23 - 65},
      {"A", "\xE9", 1, 65 + 23},
      {"a\0b", "A\0c", 3, 'B' - 'C'},  // a NUL is compared like any other byte
      {"abc", "xyz", -3, 0},
  };
  // The result is the difference of the first unequal pair after folding to upper case, with bytes
  // taken as signed: 0xE9 is -23, so against 'A' it gives -23 - 65 = -88. A negative length
  // compares nothing and gives 0.
  for (const auto &r : rows) {
    EXPECT_EQ(std_memicmp(r.first, r.second, r.length), r.expected)
        << r.first << " / " << r.second << " " << r.length;
  }
  // Length 0 reads neither area.
  EXPECT_EQ(std_memicmp(nullptr, nullptr, 0), 0);
}

TEST(Text, StrtokKeepsItsStateInTheCallersPlace) {
  char first[] = ",a,,b";
  char second[] = "x y";
  char *s1 = nullptr, *s2 = nullptr;
  // The two scans are interleaved, so a position kept inside the function would mix them up.
  // Leading and repeated separators are skipped: ",a,,b" yields just "a" and "b".
  EXPECT_STREQ(std_strtok(first, ",", &s1), "a");
  EXPECT_STREQ(std_strtok(second, " ", &s2), "x");
  EXPECT_STREQ(std_strtok(nullptr, ",", &s1), "b");
  EXPECT_STREQ(std_strtok(nullptr, " ", &s2), "y");
  EXPECT_EQ(std_strtok(nullptr, ",", &s1), nullptr);
  EXPECT_EQ(std_strtok(nullptr, " ", &s2), nullptr);
}

TEST(Text, StrndupTable) {
  struct {
    const char *text;
    int32_t maximum;
    const char *copy;  // nullptr: no copy
    int32_t blockLength;
  } rows[] = {
      {"abcdef", 3, "ab", 4},     {"abcdef", 10, "abcdef", 7}, {"abcdef", 6, "abcde", 7},
      {"abcdef", 7, "abcdef", 7}, {"abcdef", -1, "abcdef", 7}, {"abcdef", 1, "", 2},
      {"abc", 0, nullptr, 0},     {"", 5, nullptr, 0},         {nullptr, 5, nullptr, 0},
  };
  // A positive maximum leaves room for the terminator, so 3 copies "ab". The block length is the
  // smaller of text length and maximum, plus one: 3 + 1 = 4 there, and 6 + 1 = 7 for a maximum of
  // 10. Empty text or a maximum of 0 gives no copy.
  for (const auto &r : rows) {
    char *copy = std_strndup(r.text, r.maximum);
    if (r.copy == nullptr) {
      EXPECT_EQ(copy, nullptr) << r.maximum;
      continue;
    }
    ASSERT_NE(copy, nullptr) << r.text << " " << r.maximum;
    EXPECT_STREQ(copy, r.copy) << r.text << " " << r.maximum;
    EXPECT_EQ(std_blockLength(copy), r.blockLength) << r.text << " " << r.maximum;
    std_free(copy);
  }
}

TEST(Text, StrdupCopiesTheWholeText) {
  char *x = std_strdup("x");
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(x, "x");
  EXPECT_EQ(std_blockLength(x), 2);
  std_free(x);
  std::string longText(5000, 'q');
  char *copy = std_strdup(longText.c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy, longText);
  EXPECT_EQ(std_blockLength(copy), 5001);
  std_free(copy);
  EXPECT_EQ(std_strdup(""), nullptr);
}

TEST(Text, SprintfnCutsAndReportsTheWholeLength) {
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  // The return value is the length the whole text needs without its terminator, so a result not
  // below the size means the output was cut.
  EXPECT_EQ(std_sprintfn(buffer, 4, "%s", "abcdef"), 6);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], '#');

  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(std_sprintfn(buffer, 8, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(buffer, "42-ab");

  // With no room at all not even a terminator is written, yet the length is still reported.
  for (int32_t size : {0, -1, INT32_MIN}) {
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(std_sprintfn(buffer, size, "%s", "abc"), 3) << size;
    EXPECT_EQ(buffer[0], '#') << size;
  }
  EXPECT_EQ(std_sprintfn(buffer, 1, "%s", "abc"), 3);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(Text, FindInCommaListTable) {
  struct {
    const char *text;
    const char *list;
    int32_t expected;
  } rows[] = {
      {"b", "a,B,c", 1}, {"b", "a, b", 0}, {"", "a,,c", 1},   {"", "a,", 0},     {"", ",a", 1},
      {"", "", 0},       {"a", "a", 1},    {"A", "a", 1},     {"c", "a,b,c", 1}, {"ab", "a,b", 0},
      {"a,b", "a,b", 0}, {"x", "a,b,", 0}, {"b ", "a,b ", 1}, {nullptr, "a", 0},
  };
  // Items match whole and without regard to case, and spaces belong to them: "b" is not in "a, b".
  // An empty text matches an empty item before or between commas, but not the end of "a," or an
  // empty list.
  for (const auto &r : rows) {
    std::string list = r.list;
    std::string before = list;
    EXPECT_EQ(findStrInListWithCommas(r.text, list.data()), r.expected)
        << (r.text ? r.text : "(null)") << " in " << r.list;
    // The list is passed as writable memory, so it is compared afterwards to show that the search
    // left it unchanged.
    EXPECT_EQ(list, before);
  }
  EXPECT_EQ(findStrInListWithCommas("a", nullptr), 0);
}

}  // namespace
