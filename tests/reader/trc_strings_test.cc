// tests/reader/trc_strings_test.cc: composed keys taken apart, and the string
// table's latest-definition rule.
#include "trc_strings.h"

#include <gtest/gtest.h>

namespace {

TEST(TrcStrings, SplitsComposedKeys) {
  struct Case {
    const char *stored;
    bool substring;
    bool hasParent;
    uint16_t parent;
    bool hasTag;
    uint8_t tag;
    const char *text;
  } cases[] = {
      {"$0001$01C_Login", true, true, 1, true, 1, "C_Login"},
      {"$00ab$ffDo", true, true, 0xab, true, 0xff, "Do"},
      {"$00AB$0Fupper", true, true, 0xab, true, 0x0f, "upper"},
      {"$0001C_Logout", true, true, 1, false, 0, "C_Logout"},
      {"$0002$00text", true, true, 2, false, 0, "$00text"},  // tag 0 is never written
      {"$05count", false, false, 0, true, 5, "count"},
      {"$05", false, false, 0, true, 5, ""},
      {"plain text", false, false, 0, false, 0, "plain text"},
      {"$zzwhat", false, false, 0, false, 0, "$zzwhat"},
      {"$00x", false, false, 0, false, 0, "$00x"},
      {"$12", true, false, 0, false, 0, "$12"},  // too short for a parent
      {"", false, false, 0, false, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    TrcKey k = trcSplitKey(c.stored, c.substring);
    EXPECT_EQ(k.hasParent, c.hasParent);
    EXPECT_EQ(k.parent, c.parent);
    EXPECT_EQ(k.hasTag, c.hasTag);
    EXPECT_EQ(k.tag, c.tag);
    EXPECT_EQ(k.text, c.text);
  }
}

TEST(TrcStrings, NamesCallsByTheirOuterNameAtDefinition) {
  TrcStrings t;
  t.define(1, false, 0, "token");
  t.define(2, true, 1, "$0001$01C_Login");
  t.define(3, false, 0, "$03pin");
  EXPECT_EQ(t.name(2), "token!C_Login");
  EXPECT_EQ(t.find(2)->tag, 1);
  EXPECT_EQ(t.name(3), "pin");
  EXPECT_EQ(t.message(3), "$03pin");  // messages are plain text
  // A later definition of the parent id does not rename the call.
  t.define(1, false, 0, "other");
  EXPECT_EQ(t.name(2), "token!C_Login");
  // The latest definition of an id counts.
  t.define(2, false, 0, "again");
  EXPECT_EQ(t.name(2), "again");
  EXPECT_EQ(t.name(0), "");
  EXPECT_EQ(t.name(700), "#700");
  EXPECT_EQ(t.find(700), nullptr);
  EXPECT_EQ(t.name(0xFFFE), "#65534");
  t.define(700, false, 0, "late");
  EXPECT_EQ(t.name(700), "late");
  // Ids 0 and STALE_ID never name strings.
  t.define(0, false, 0, "x");
  t.define(0xFFFF, false, 0, "y");
  EXPECT_EQ(t.find(0), nullptr);
  EXPECT_EQ(t.find(0xFFFF), nullptr);
}

TEST(TrcStrings, ViewsSurviveTheTableGrowing) {
  TrcStrings t;
  t.define(1, false, 0, "a fairly long first name that does not fit in place");
  std::string_view first = t.name(1);
  for (uint16_t id = 2; id < 5000; id++) t.define(id, false, 0, "n");
  EXPECT_EQ(first, "a fairly long first name that does not fit in place");
}

}  // namespace
