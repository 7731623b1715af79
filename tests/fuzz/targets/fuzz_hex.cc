// tests/fuzz/targets/fuzz_hex.cc: the hexadecimal text converters on any bytes.
//
// Bytes written as text read back as the same bytes, with and without
// blanks; any text reads without writing past the bytes its length allows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "TOOL/Tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  const int32_t n = static_cast<int32_t>(size);

  for (int32_t separator = 0; separator <= 1; separator++) {
    int32_t length = 0;
    if (conv_buf_to_HexString(data, n, separator, nullptr, &length) != TOOL_CKR_OK) abort();
    std::vector<char> text(static_cast<size_t>(length));
    int32_t small = length - 1;
    if (conv_buf_to_HexString(data, n, separator, text.data(), &small) !=
        TOOL_CKR_BUFFER_TOO_SMALL) {
      abort();
    }
    if (conv_buf_to_HexString(data, n, separator, text.data(), &length) != TOOL_CKR_OK) abort();
    std::vector<uint8_t> back(static_cast<size_t>(length / 2));
    int32_t count = -1;
    if (conv_HexString_to_buf(text.data(), length, back.data(), &count) != 0 || count != n ||
        memcmp(back.data(), data, size) != 0) {
      abort();
    }
  }

  // The input as text: at most length / 2 bytes come out.
  std::vector<uint8_t> bytes(size / 2 + 1);
  int32_t count = -1;
  conv_HexString_to_buf(reinterpret_cast<const char *>(data), n, bytes.data() + 1, &count);
  if (count < 0 || count > n / 2) abort();
  return 0;
}
