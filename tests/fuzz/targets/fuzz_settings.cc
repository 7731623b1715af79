// tests/fuzz/targets/fuzz_settings.cc: the settings parser on any bytes, as a
// whole text and line by line.
//
// A line may set a key only when it names that key, then "=", then ends in
// digits; the keys the parser reports set are exactly those it wrote; whatever
// the bytes, it never reads or writes out of bounds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "KUVLog/log_admin.h"

namespace {

constexpr int32_t kUntouched = 0x5EED;

// Two runs from different values: a key written takes the line's value
// whatever it held, so exactly the keys reported set agree.
void parseAsText(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  int32_t first[CFG_KEY_COUNT], second[CFG_KEY_COUNT];
  for (int key = 0; key < CFG_KEY_COUNT; key++) {
    first[key] = kUntouched;
    second[key] = kUntouched + 1;
  }
  uint32_t firstSet = 0, secondSet = 0;
  cfgParseText(text, size, first, &firstSet);
  cfgParseText(text, size, second, &secondSet);
  if (firstSet != secondSet) abort();
  for (int key = 0; key < CFG_KEY_COUNT; key++) {
    const bool set = (firstSet & CFG_KEY_BIT(key)) != 0;
    if (set != (first[key] == second[key])) abort();  // the mask and the writes disagree
  }
  if (firstSet >> CFG_KEY_COUNT != 0) abort();
}

void parseAsLines(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A NUL ends the line for the reader, as it does in a file read by line.
    const std::string line = text.substr(start, end - start).c_str();
    for (const char *key : cfgKeyNames) {
      int32_t value = kUntouched;
      const int32_t wrote = cfgParse(line.c_str(), key, &value);
      if (wrote == 0 && value != kUntouched) abort();  // written but not reported
      if (wrote == 0) continue;
      const size_t length = strlen(key);
      if (line.size() <= length || strncasecmp(line.c_str(), key, length) != 0 ||
          line.find('=', length) == std::string::npos || line.back() < '0' || line.back() > '9') {
        abort();  // a key set by a line that is not a setting of it
      }
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  parseAsText(data, size);
  parseAsLines(data, size);
  return 0;
}
