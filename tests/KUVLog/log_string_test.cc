// tests/KUVLog/log_string_test.cc: string definitions, composed keys, ids, a
// full string table, the parameter names' cache and the table's hash.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <set>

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

// The cache keys on the caller's pointer, but a text written anew at the same
// address must get the id of what it now says, defined when it is new.
TEST_F(StringTest, ParameterNamesByPointerFollowTheTextAtThePointer) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  char name[64];
  const std::string longName(LOG_NAME_TEXT_SIZE + 5, 'n');  // too long to be kept
  struct Step {
    const char *text;
    uint32_t tag;
    uint32_t id;
    const char *defined;  // the definition this step writes, or nullptr
  };
  const Step steps[] = {
      {"alpha", 0, 1, "alpha"},
      {"alpha", 0, 1, nullptr},
      {"alpha", 0, 1, nullptr},
      {"beta", 0, 2, "beta"},
      {"alpha", 0, 1, nullptr},
      {"alph", 0, 3, "alph"},
      {"alphas", 0, 4, "alphas"},
      {"alpha", 5, 5, "$05alpha"},
      {"alpha", 0x105, 5, nullptr},
      {"alpha", 0, 1, nullptr},
      {"", 0, 6, ""},
      {"", 0, 6, nullptr},
      {longName.c_str(), 0, 7, longName.c_str()},
      {longName.c_str(), 0, 7, nullptr},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(std::string(step.text) + " tag " + std::to_string(step.tag));
    strcpy(name, step.text);
    const int32_t before = c->fileSize;
    EXPECT_EQ(registerName(c, name, step.tag), step.id);
    const Bytes file = contextBytes(c);
    const Bytes written(file.begin() + before, file.end());
    if (step.defined == nullptr) {
      EXPECT_EQ(written, Bytes{});
    } else {
      // The head of a string block: no length byte for an empty text.
      const uint8_t length = static_cast<uint8_t>(strlen(step.defined));
      const Bytes head = length == 0 ? Bytes{0x10, static_cast<uint8_t>(step.id), 0x00}
                                     : Bytes{0x11, static_cast<uint8_t>(step.id), 0x00, length};
      EXPECT_EQ(written, cat({head, textBytes(step.defined)}));
    }
  }
  // A literal at another address with a known text is found in the table.
  EXPECT_EQ(registerName(c, "beta", 0), 2u);
  EXPECT_EQ(registerName(c, nullptr, 0), 6u);  // a null name is the empty text
}

// Texts that differ only in their last digits, as numbered call names do,
// must not share hash values: the table would walk long probe paths.
TEST_F(StringTest, NumberedNamesSpreadOverTheTable) {
  std::set<uint32_t> hashes;
  std::set<uint32_t> slots;
  const uint32_t tableSlots = static_cast<uint32_t>(htPrimes[12]);  // where 60,000 names live
  char key[32];
  for (int i = 0; i < 60000; i++) {
    snprintf(key, sizeof key, "$0001C_Sign_%05d", i);
    hashes.insert(logStringHash(key));
    slots.insert(logStringHash(key) % tableSlots);
  }
  EXPECT_GE(hashes.size(), 59990u);
  // Random positions would fill 1 - e^(-60000/98317), about 46 %, of the slots.
  EXPECT_GE(slots.size(), 44000u);
  // Every length from 0 to past two words, and every byte, reaches the hash.
  std::set<uint32_t> byLength;
  std::string text;
  for (int length = 0; length <= 20; length++, text += 'a')
    byLength.insert(logStringHash(text.c_str()));
  EXPECT_EQ(byLength.size(), 21u);
  std::set<uint32_t> byByte;
  for (int byte = 1; byte < 256; byte++) {
    const char one[2] = {static_cast<char>(byte), '\0'};
    byByte.insert(logStringHash(one));
  }
  EXPECT_EQ(byByte.size(), 255u);
  // The thread's table uses it.
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->strings.hash, logStringHash);
}

}  // namespace
