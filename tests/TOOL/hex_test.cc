// Hexadecimal text both ways and BCD digits: the four input forms and their
// quirks, the buffer-size protocol of the writer, and lengths whose doubled
// or tripled size no longer fits 32 bits.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "TOOL/Tool.h"

namespace {

std::string hexOf(const std::vector<uint8_t> &bytes, int32_t separator) {
  int32_t length = 0;
  EXPECT_EQ(conv_buf_to_HexString(bytes.data(), static_cast<int32_t>(bytes.size()), separator,
                                  nullptr, &length),
            TOOL_CKR_OK);
  std::string text(static_cast<size_t>(length) + 4, '#');
  int32_t given = length;
  EXPECT_EQ(conv_buf_to_HexString(bytes.data(), static_cast<int32_t>(bytes.size()), separator,
                                  text.data(), &given),
            TOOL_CKR_OK);
  EXPECT_EQ(given, length);  // left as the caller set it
  EXPECT_EQ(text.substr(static_cast<size_t>(length)), "####") << "NUL or more written";
  return text.substr(0, static_cast<size_t>(length));
}

TEST(HexWrite, WithAndWithoutSeparator) {
  EXPECT_EQ(hexOf({0x01, 0xAB}, 1), "01 AB");
  EXPECT_EQ(hexOf({0x01, 0xAB}, 0), "01AB");
  EXPECT_EQ(hexOf({0x00}, 1), "00");
  EXPECT_EQ(hexOf({0xFF, 0x10, 0x9A, 0xC5}, -7), "FF 10 9A C5");
  std::vector<uint8_t> all;
  std::string expected;
  for (int b = 0; b < 256; b++) {
    all.push_back(static_cast<uint8_t>(b));
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", b);
    expected += pair;
  }
  EXPECT_EQ(hexOf(all, 0), expected);
}

TEST(HexWrite, BufferSizeProtocol) {
  const uint8_t bytes[] = {0x01, 0xAB, 0x3C};
  char text[16];
  int32_t length = 8;  // exactly 3 * 3 - 1
  EXPECT_EQ(conv_buf_to_HexString(bytes, 3, 1, text, &length), TOOL_CKR_OK);
  EXPECT_EQ(std::string(text, 8), "01 AB 3C");
  length = 7;
  memset(text, '#', sizeof text);
  EXPECT_EQ(conv_buf_to_HexString(bytes, 3, 1, text, &length), TOOL_CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(text[0], '#');
  length = -1;
  EXPECT_EQ(conv_buf_to_HexString(bytes, 3, 0, text, &length), TOOL_CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6);

  EXPECT_EQ(conv_buf_to_HexString(bytes, 3, 0, nullptr, nullptr), TOOL_CKR_ARGUMENTS_BAD);
  EXPECT_EQ(conv_buf_to_HexString(bytes, 3, 0, text, nullptr), TOOL_CKR_ARGUMENTS_BAD);
  // Nothing to write: nothing is checked.
  EXPECT_EQ(conv_buf_to_HexString(nullptr, 3, 0, nullptr, nullptr), TOOL_CKR_OK);
  length = 99;
  EXPECT_EQ(conv_buf_to_HexString(bytes, 0, 0, nullptr, &length), TOOL_CKR_OK);
  EXPECT_EQ(length, 99);
}

TEST(HexWrite, LengthsBeyond32BitsAreRefused) {
  // 3 * 0x55555556 - 1 wraps to 1 in 32 bits; the call must not accept a
  // 1-character buffer for it. The bytes are never read.
  const uint8_t byte = 0;
  char text[4];
  for (int32_t count : {0x55555556, 0x40000000, INT32_MAX}) {
    int32_t length = 1;
    EXPECT_EQ(conv_buf_to_HexString(&byte, count, 1, text, &length), TOOL_CKR_ARGUMENTS_BAD);
    EXPECT_EQ(length, 1);
  }
  int32_t length = 0;
  EXPECT_EQ(conv_buf_to_HexString(&byte, 0x2AAAAAAA, 1, nullptr, &length), TOOL_CKR_OK);
  EXPECT_EQ(length, 0x7FFFFFFD);
  EXPECT_EQ(conv_buf_to_HexString(&byte, -1, 0, nullptr, &length), TOOL_CKR_ARGUMENTS_BAD);
}

struct ReadCase {
  const char *text;
  uint32_t result;
  std::vector<uint8_t> bytes;
};

TEST(HexRead, FormsAndQuirks) {
  const ReadCase rows[] = {
      {"0A1b", 0, {0x0A, 0x1B}},
      {"0A 1b", 0, {0x0A, 0x1B}},
      {"0x0A0x1b", 0, {0x0A, 0x1B}},
      {"0x0A 0x1b", 0, {0x0A, 0x1B}},
      {"0xA1B2C3", 0, {0xA1, 0xC3}},  // "B2" is skipped as if it were a prefix
      {"A1G2", TOOL_E_BAD_FORMAT, {0xA1}},
      {"G1", TOOL_E_BAD_FORMAT, {}},
      {"A1B", 0, {0xA1}},  // odd digit validated, dropped
      {"A1G", TOOL_E_BAD_FORMAT, {0xA1}},
      {"", 0, {}},
      {"0x", 0, {}},
      {"0X12", TOOL_E_BAD_FORMAT, {}},  // only a lower-case x is a prefix
      {"A1 B2 C3", 0, {0xA1, 0xB2, 0xC3}},
      {"A1 B2C3D4", 0, {0xA1, 0xB2, 0x3D}},  // the separator is decided once
      {"A1B2 C3", TOOL_E_BAD_FORMAT, {0xA1, 0xB2}},
      {"ff 00 ", 0, {0xFF, 0x00}},
      {"0xff0x00", 0, {0xFF, 0x00}},
  };
  for (const ReadCase &r : rows) {
    uint8_t out[16];
    memset(out, 0xEE, sizeof out);
    int32_t count = -5;
    int32_t length = static_cast<int32_t>(strlen(r.text));
    EXPECT_EQ(conv_HexString_to_buf(r.text, length, out, &count), r.result) << r.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + std::max(count, 0)), r.bytes) << r.text;
    EXPECT_EQ(out[r.bytes.size()], 0xEE) << r.text;
    // Counting alone gives the same answer.
    int32_t counted = -5;
    EXPECT_EQ(conv_HexString_to_buf(r.text, length, nullptr, &counted), r.result) << r.text;
    EXPECT_EQ(counted, count) << r.text;
  }
}

TEST(HexRead, TheLengthBoundsTheRead) {
  // Digits past the given length are not read, even across a skip.
  uint8_t out[4];
  int32_t count = 0;
  EXPECT_EQ(conv_HexString_to_buf("A1B2", 3, out, &count), 0u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(conv_HexString_to_buf("0xA1 0xZZ", 5, out, &count), 0u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(conv_HexString_to_buf("A1", -3, out, &count), 0u);
  EXPECT_EQ(count, 0);
}

TEST(HexRead, RoundTripOfEveryByte) {
  std::vector<uint8_t> all;
  for (int b = 0; b < 256; b++) all.push_back(static_cast<uint8_t>(b));
  for (int32_t separator : {0, 1}) {
    std::string text = hexOf(all, separator);
    std::vector<uint8_t> back(256);
    int32_t count = 0;
    EXPECT_EQ(
        conv_HexString_to_buf(text.data(), static_cast<int32_t>(text.size()), back.data(), &count),
        0u);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(back, all);
  }
}

TEST(Bcd, DigitsAndTheSizeProtocol) {
  const uint8_t bcd[] = {0x12, 0x34, 0x9F, 0xA0};
  char text[12];
  memset(text, '#', sizeof text);
  uint32_t size = 5;
  EXPECT_EQ(bcd_to_ascii(bcd, 2, text, &size), 1);
  EXPECT_STREQ(text, "1234");
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(text[5], '#');

  memset(text, '#', sizeof text);
  size = 4;
  EXPECT_EQ(bcd_to_ascii(bcd, 2, text, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(text[0], '#');

  size = 9;
  EXPECT_EQ(bcd_to_ascii(bcd, 4, text, &size), 1);
  EXPECT_STREQ(text, "12349?:0");
  size = 1;
  EXPECT_EQ(bcd_to_ascii(bcd, 0, text, &size), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(size, 0u);
  // 2 * count + 1 wraps to 1 in 32 bits for this count.
  size = 1;
  EXPECT_EQ(bcd_to_ascii(bcd, 0x80000000u, text, &size), 0);
  EXPECT_EQ(size, 1u);
}

}  // namespace
