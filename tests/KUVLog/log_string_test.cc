// tests/KUVLog/log_string_test.cc: string definitions, composed keys, ids and
// a full string table.
#include <fcntl.h>
#include <unistd.h>

#include "engine_fixture.h"

namespace {

using StringTest = EngineTest;

TEST_F(StringTest, DefinitionsWithAndWithoutParentAndTag) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(registerString(c, 0, "hello", 0), 1u);
  EXPECT_EQ(registerString(c, 1, "hello", 0), 2u);
  EXPECT_EQ(registerString(c, 0, "hello", 5), 3u);
  EXPECT_EQ(registerString(c, 1, "hello", 0xAB), 4u);
  EXPECT_EQ(afterLabel(), cat({{0x11, 0x01, 0x00, 0x05},
                               textBytes("hello"),
                               {0x25, 0x02, 0x00, 0x01, 0x0A},
                               textBytes("$0001hello"),
                               {0x11, 0x03, 0x00, 0x08},
                               textBytes("$05hello"),
                               {0x25, 0x04, 0x00, 0x01, 0x0D},
                               textBytes("$0001$abhello")}));
}

TEST_F(StringTest, ComposedKeysUseFourAndTwoLowerCaseDigits) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(registerString(c, 0xFFFF, "t", 0x0F), 1u);
  EXPECT_EQ(registerString(c, 0x00A0, "", 0x01), 2u);
  EXPECT_EQ(registerString(c, 0, "t", 0xF0), 3u);
  EXPECT_EQ(afterLabel(), cat({{0x29, 0x01, 0x00, 0xFF, 0xFF, 0x09},
                               textBytes("$ffff$0ft"),
                               {0x25, 0x02, 0x00, 0xA0, 0x08},
                               textBytes("$00a0$01"),
                               {0x11, 0x03, 0x00, 0x04},
                               textBytes("$f0t")}));
}

TEST_F(StringTest, KnownKeysWriteNothingAndOnlyTheLowBitsCount) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(registerString(c, 0x0102, "x", 0x07), 1u);
  const int32_t size = c->fileSize;
  EXPECT_EQ(registerString(c, 0x0102, "x", 0x07), 1u);
  EXPECT_EQ(registerString(c, 0x10102, "x", 0x307), 1u);
  EXPECT_EQ(c->fileSize, size);
  // The bare text is another key than any composed one.
  EXPECT_EQ(registerString(c, 0, "x", 0), 2u);
  EXPECT_EQ(registerString(c, 0, "$0102$07x", 0), 1u);
}

TEST_F(StringTest, ComposedKeysAreCutAt79BareTextsAreNot) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  const std::string longText(100, 'L');
  EXPECT_EQ(registerString(c, 0x1234, longText.c_str(), 0x56), 1u);
  EXPECT_EQ(registerString(c, 0, longText.c_str(), 0), 2u);
  const std::string cut = "$1234$56" + std::string(71, 'L');
  EXPECT_EQ(afterLabel(), cat({{0x29, 0x01, 0x00, 0x34, 0x12, 79},
                               textBytes(cut),
                               {0x11, 0x02, 0x00, 100},
                               textBytes(longText)}));
}

TEST_F(StringTest, NullTextsAreEmptyTexts) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(registerString(c, 0, nullptr, 0), 1u);
  EXPECT_EQ(registerString(c, 0, "", 0), 1u);
  EXPECT_EQ(registerString(c, 1, nullptr, 0), 2u);
  EXPECT_EQ(registerString(c, 0, nullptr, 9), 3u);
  EXPECT_EQ(afterLabel(), cat({{0x10, 0x01, 0x00},
                               {0x25, 0x02, 0x00, 0x01, 0x05},
                               textBytes("$0001"),
                               {0x11, 0x03, 0x00, 0x03},
                               textBytes("$09")}));
}

TEST_F(StringTest, FullTableGivesIdZeroAndWritesNothing) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  char text[16];
  for (uint32_t i = 1; i <= LOG_MAX_STRING_ID; i++) {
    snprintf(text, sizeof text, "s%u", i);
    ASSERT_EQ(registerString(c, 0, text, 0), i);
  }
  const int32_t size = c->fileSize;
  EXPECT_EQ(registerString(c, 0, "one too many", 0), 0u);
  EXPECT_EQ(registerString(c, 0, "s65534", 0), 65534u);
  EXPECT_EQ(c->fileSize, size);
  EXPECT_EQ(static_cast<int32_t>(contextBytes(c).size()), size);
}

TEST_F(StringTest, DefinitionThatCannotBeWrittenGivesNoId) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  const int writable = c->fd;
  const int readOnly = open(contextPath(c).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GT(readOnly, 0);
  c->fd = readOnly;
  EXPECT_EQ(registerString(c, 0, "unwritten", 0), 0u);
  EXPECT_EQ(c->fileSize, LOG_LABEL_SIZE);
  c->fd = writable;
  close(readOnly);
  // Nothing was kept of the failed attempt: the text is defined afresh as id 1.
  EXPECT_EQ(registerString(c, 0, "unwritten", 0), 1u);
  EXPECT_EQ(afterLabel(), cat({{0x11, 0x01, 0x00, 0x09}, textBytes("unwritten")}));
}

}  // namespace
