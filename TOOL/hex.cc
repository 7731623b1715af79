// TOOL/hex.cc: bytes to hexadecimal text and back, and BCD bytes to digits.
//
// Upper-case digits on output, either case on input; the input may carry a
// blank between bytes and a "0x" before each. Nothing here allocates.
#include "TOOL/Tool.h"

namespace {

int nibbleOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

uint32_t conv_buf_to_HexString(const uint8_t *bytes, int32_t count, int32_t separator, char *text,
                               int32_t *textLength) {
  static const char hex[] = "0123456789ABCDEF";
  if (bytes == nullptr || count == 0) return TOOL_CKR_OK;
  // Formed in 64 bits: 3 * count - 1 wraps for large counts into a small
  // length that would let the loop below run far past the caller's buffer.
  int64_t needed = separator != 0 ? 3 * static_cast<int64_t>(count) - 1 : 2 * int64_t{count};
  if (count < 0 || needed > INT32_MAX) return TOOL_CKR_ARGUMENTS_BAD;
  if (textLength == nullptr) return TOOL_CKR_ARGUMENTS_BAD;
  if (text == nullptr || *textLength < needed) {
    *textLength = static_cast<int32_t>(needed);
    return text == nullptr ? TOOL_CKR_OK : TOOL_CKR_BUFFER_TOO_SMALL;
  }
  const int32_t stride = separator != 0 ? 3 : 2;
  for (int32_t i = 0; i < count; i++) {
    char *digits = text + static_cast<int64_t>(i) * stride;
    digits[0] = hex[bytes[i] >> 4];
    digits[1] = hex[bytes[i] & 0x0F];
    if (separator != 0 && i + 1 < count) digits[2] = ' ';
  }
  return TOOL_CKR_OK;
}

uint32_t conv_HexString_to_buf(const char *text, int32_t length, uint8_t *bytes,
                               int32_t *byteCount) {
  *byteCount = 0;
  if (length <= 0) return 0;
  // Both forms are decided once, from the start of the text: a "0x" there
  // stands before every byte, a blank two places on between all of them.
  int32_t start = length >= 2 && text[0] == '0' && text[1] == 'x' ? 2 : 0;
  bool separated = start + 2 < length && text[start + 2] == ' ';
  int32_t skip = (separated ? 1 : 0) + (start == 2 ? 2 : 0);
  int32_t high = -1;
  for (int32_t position = start; position < length; position++) {
    int nibble = nibbleOf(text[position]);
    if (nibble < 0) return TOOL_E_BAD_FORMAT;
    if (high < 0) {
      high = nibble;
      continue;
    }
    if (bytes != nullptr) bytes[*byteCount] = static_cast<uint8_t>(high << 4 | nibble);
    (*byteCount)++;
    high = -1;
    // The characters skipped are not looked at.
    position += skip;
  }
  return 0;
}

int32_t bcd_to_ascii(const uint8_t *bcd, uint32_t count, char *text, uint32_t *textSize) {
  // 64-bit: 2 * count + 1 wraps for counts from 2^31 on.
  if (*textSize < 2 * static_cast<uint64_t>(count) + 1) return 0;
  for (uint32_t i = 0; i < count; i++) {
    // Nibbles above 9 give the characters after '9', ':' to '?'.
    text[2 * i] = static_cast<char>('0' + (bcd[i] >> 4));
    text[2 * i + 1] = static_cast<char>('0' + (bcd[i] & 0x0F));
  }
  text[2 * static_cast<uint64_t>(count)] = '\0';
  *textSize = 2 * count;
  return 1;
}

}  // extern "C"
