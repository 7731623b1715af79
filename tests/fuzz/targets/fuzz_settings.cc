// tests/fuzz/targets/fuzz_settings.cc: the settings file reader on any bytes,
// as a whole file and line by line.
//
// A line may set a key only when it names that key, then "=", then ends in
// digits; whatever the bytes, the reader never reads or writes out of bounds.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "KUVLog/log_internal.h"

namespace {

const char *const kKeys[] = {"Level", "MaxFileSize", "Enabled", "Days"};
constexpr int32_t kUntouched = 0x5EED;

void parseAsFile(const uint8_t *data, size_t size) {
  int fd = memfd_create("settings", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int32_t values[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  cfgParseFile(path, &values[0], &values[1], &values[2], &values[3]);
  close(fd);
}

void parseAsLines(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A NUL ends the line for the reader, as it does in a file read by line.
    const std::string line = text.substr(start, end - start).c_str();
    for (const char *key : kKeys) {
      int32_t value = kUntouched;
      cfgParse(line.c_str(), key, &value);
      if (value == kUntouched) continue;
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
  parseAsFile(data, size);
  parseAsLines(data, size);
  return 0;
}
