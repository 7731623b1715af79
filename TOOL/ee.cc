// TOOL/ee.cc: unsigned integers as big-endian byte fields of minimal or fixed
// width, comparison of big-endian numbers that carry leading zero bytes, and
// byte reversal. No allocation, no state.
#include <string.h>

#include "TOOL/Tool.h"

namespace {

// The first significant byte of a big-endian number, and how many follow.
const uint8_t *significant(const uint8_t *bytes, int32_t *count) {
  while (*count > 0 && *bytes == 0) {
    bytes++;
    (*count)--;
  }
  return bytes;
}

}  // namespace

extern "C" {

int32_t ee_Size(uint32_t value) {
  if (value == 0) return 0;
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFF) return 3;
  return 4;
}

int32_t ee_BufSize(const uint8_t *bytes, int32_t count) {
  if (count <= 0) return count;
  significant(bytes, &count);
  return count;
}

uint32_t ee_Read(const uint8_t *bytes, int32_t count) {
  if (count <= 0) return 0;
  bytes = significant(bytes, &count);
  if (count == 0 || count > 4) return 0;
  uint32_t value = 0;
  for (int32_t i = 0; i < count; i++) value = value << 8 | bytes[i];
  return value;
}

void ee_Save(uint8_t *field, int32_t width, uint32_t value) {
  if (width <= 0) return;
  memset(field, 0, static_cast<size_t>(width));
  // A field narrower than the value keeps its low bytes: nothing is ever
  // written in front of the field.
  int32_t n = ee_Size(value);
  if (n > width) n = width;
  for (int32_t i = 0; i < n; i++) field[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

int32_t equBigInt(const uint8_t *a, int32_t aCount, const uint8_t *b, int32_t bCount) {
  // A negative count is no number, as an absent one is.
  if (a == nullptr || b == nullptr || aCount < 0 || bCount < 0) return 0;
  a = significant(a, &aCount);
  b = significant(b, &bCount);
  return aCount == bCount && memcmp(a, b, static_cast<size_t>(aCount)) == 0 ? 1 : 0;
}

void bufReverse(uint8_t *bytes, int32_t count) {
  if (bytes == nullptr || count < 2) return;
  for (int32_t i = 0, j = count - 1; i < j; i++, j--) {
    uint8_t t = bytes[i];
    bytes[i] = bytes[j];
    bytes[j] = t;
  }
}

}  // extern "C"
