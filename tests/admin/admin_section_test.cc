// The "[Log]" section editor: a table of files and the exact bytes each edit
// gives, and the library's reader agreeing with the edit afterwards.
#include <gtest/gtest.h>

#include <string>

#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

const std::vector<AdminAssignment> kEnable{{ADMIN_ENABLED, 1}};

// One edit: the file's text before it, the keys to set, and the exact text expected after it.
struct Row {
  const char *what;
  std::string before;
  std::vector<AdminAssignment> assignments;
  std::string after;
};

// Each row is checked twice: the edited text byte for byte, then the values that the settings
// reader finds in that text. The second check catches an edit that looks right but lands on a line
// the reader ignores.
TEST(AdminSection, EditsKeepEveryOtherByte) {
  const std::string longLine(300, 'x');
  // With these 244 blanks the line "Level=0" is 251 bytes long. Putting 4294967295 in place of the
  // 0 would make it 260 and pass the 255 bytes the row speaks of, so the old line stays and a new
  // section at the end carries the value.
  const std::string wideBlanks(244, ' ');
  const Row rows[] = {
      {"no file", "", kEnable, "[Log]\nEnabled=1\n"},
      {"other sections only, no final line feed", "[Pcsc]\nReaders=2", kEnable,
       "[Pcsc]\nReaders=2\n\n[Log]\nEnabled=1\n"},
      {"other sections ending in a blank line", "[Pcsc]\nReaders=2\n\n", kEnable,
       "[Pcsc]\nReaders=2\n\n[Log]\nEnabled=1\n"},
      {"digits replaced, spelling and blanks kept", "[log]\n  enabled =\t0\n", kEnable,
       "[log]\n  enabled =\t1\n"},
      {"new key behind the section's last line, before its blank lines and the next section",
       "[Log]\nLevel=1\n\n\n[Other]\nEnabled=0\n", kEnable,
       "[Log]\nLevel=1\nEnabled=1\n\n\n[Other]\nEnabled=0\n"},
      {"the deciding (last) line of a key is the one replaced",
       "[Log]\nEnabled=0\nEnabled=5\n",
       {{ADMIN_ENABLED, 0}},
       "[Log]\nEnabled=0\nEnabled=0\n"},
      {"key of an earlier section replaced there, new key into the last section",
       "[Log]\nDays=2\n[A]\n[LOG]\nLevel=0\n",
       {{ADMIN_DAYS, 7}, {ADMIN_MAX_FILE_SIZE, 50000000}},
       "[Log]\nDays=7\n[A]\n[LOG]\nLevel=0\nMaxFileSize=50000000\n"},
      {"unterminated last line gets its line feed", "[Log]\nLevel=2", kEnable,
       "[Log]\nLevel=2\nEnabled=1\n"},
      {"a section line with a carriage return opens nothing", "[Log]\r\nEnabled=1\r\n", kEnable,
       "[Log]\r\nEnabled=1\r\n\n[Log]\nEnabled=1\n"},
      {"a blank before [Log] closes the section", " [Log]\nEnabled=0\n", kEnable,
       " [Log]\nEnabled=0\n\n[Log]\nEnabled=1\n"},
      {"an ignored look-alike line stays, a valid line follows", "[Log]\nEnabled=0 \n", kEnable,
       "[Log]\nEnabled=0 \nEnabled=1\n"},
      {"key lines before the first section stay ignored", "Enabled=0\n[Log]\n", kEnable,
       "Enabled=0\n[Log]\nEnabled=1\n"},
      {"a negative value is written as its 32 bits",
       "[Log]\nLevel=0\n",
       {{ADMIN_LEVEL, -1}},
       "[Log]\nLevel=4294967295\n"},
      {"a long line inside the section", "[Log]\n" + longLine + "\n", kEnable,
       "[Log]\n" + longLine + "\nEnabled=1\n"},
      {"a replacement that would pass 255 bytes makes a section of its own",
       "[Log]\n" + wideBlanks + "Level=0\n",
       {{ADMIN_LEVEL, -1}},
       "[Log]\n" + wideBlanks + "Level=0\n\n[Log]\nLevel=4294967295\n"},
      {"blank bytes from 0x80 up before a key",
       "[Log]\n\xA0"
       "Enabled=0\n",
       kEnable,
       "[Log]\n\xA0"
       "Enabled=1\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    std::string after = adminSectionEdit(row.before, row.assignments, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(after, row.after);
    AdminFileKeys keys;
    // Where a key stands twice, the later line must win. In the row with "Enabled=0" and
    // "Enabled=5" the edit changes the second line, and in the over-long row the added section
    // overrides the old Level line.
    adminSettingsReadText(after, &keys);
    for (const AdminAssignment &assignment : row.assignments) {
      EXPECT_TRUE(keys.set[assignment.key]) << cfgKeyNames[assignment.key];
      // The values are compared as signed numbers: 4294967295 in the text must read back as the -1
      // that was assigned.
      EXPECT_EQ(keys.value[assignment.key], assignment.value) << cfgKeyNames[assignment.key];
    }
  }
}

// The reader takes every other key as it was, in every row above; this one
// holds all four keys and comments of other modules around them.
TEST(AdminSection, OtherKeysReadAsBefore) {
  // The "# tracing" comment stands before [Reader] and so counts as part of the [Log] section. The
  // new key goes behind it rather than straight behind Days.
  const std::string before =
      "; middleware settings\n[Token]\nEnabled=0\n[Log]\nLevel=1\nMaxFileSize=5\nDays=0\n"
      "# tracing\n[Reader]\nDays=9\n";
  std::string error;
  std::string after = adminSectionEdit(before, kEnable, &error);
  EXPECT_EQ(after,
            "; middleware settings\n[Token]\nEnabled=0\n[Log]\nLevel=1\nMaxFileSize=5\nDays=0\n"
            "# tracing\nEnabled=1\n[Reader]\nDays=9\n");
  AdminFileKeys keys;
  adminSettingsReadText(after, &keys);
  // The reader hands back what the file says: 5 stays 5 although it lies below the usable range.
  // Days must come from [Log], where it is 0, and not from [Reader], where it is 9.
  EXPECT_EQ(keys.value[ADMIN_LEVEL], 1);
  EXPECT_EQ(keys.value[ADMIN_MAX_FILE_SIZE], 5);
  EXPECT_EQ(keys.value[ADMIN_DAYS], 0);
  EXPECT_EQ(keys.value[ADMIN_ENABLED], 1);
}

// Lines an administrator meant for the library but that it ignores are named;
// valid lines and other modules' sections are not.
TEST(AdminSection, IgnoredLinesAreNamed) {
  const std::string text =
      "[Token]\nEnabled = yes\n"
      "[Log]\r\nEnabled=1\r\n"
      " [Log]\n"
      "[Log]\nLevel=1\nenabled = 1 \nDays=-3\nMaxFileSize=\nDaysLeft=4\n# Enabled=1\n";
  std::vector<std::string> notes = adminSectionIgnored(text);
  const std::vector<std::string> expected = {
      "line 3 \"[Log]\\r\" opens no [Log] section: nothing may stand before or behind [Log] on "
      "its line",
      "line 5 \" [Log]\" opens no [Log] section: nothing may stand before or behind [Log] on its "
      "line",
      "line 8 \"enabled = 1 \" sets nothing: only digits may follow the \"=\"",
      "line 9 \"Days=-3\" sets nothing: only digits may follow the \"=\"",
      "line 10 \"MaxFileSize=\" sets nothing: only digits may follow the \"=\"",
  };
  // The whole list is compared, so an extra note, a missing one or a changed order fails the test.
  // The carriage return must show as the two characters \r.
  EXPECT_EQ(notes, expected);
}

}  // namespace
