// KUVLog/cfg.cc: the reader of the settings files' "[Log]" section.
//
// Reads the keys "Level", "MaxFileSize", "Enabled", "Days" and "Mapped"
// exactly as administrators have always written them; it knows nothing of the
// clamp or the "Days" rule, which start-up applies once both files are read.
#include <stdio.h>
#include <string.h>

#include "KUVLog/log_internal.h"

namespace {

// Bytes below 0x21 as signed values are blanks: the controls, the space and
// every byte from 0x80 up. The byte 0 ends the line and is no blank.
bool isBlank(char c) {
  return c != '\0' && static_cast<signed char>(c) < 0x21;
}

const char *skipBlanks(const char *p) {
  while (isBlank(*p)) p++;
  return p;
}

}  // namespace

extern "C" {

void cfgParse(const char *line, const char *name, int32_t *value) {
  const int32_t length = static_cast<int32_t>(strlen(name));
  // Stops at the first difference, so a shorter line is never read past its end.
  if (std_memicmp(line, name, length) != 0) return;
  const char *p = skipBlanks(line + length);
  if (*p != '=') return;
  p = skipBlanks(p + 1);
  if (*p == '\0') return;
  // Two's-complement accumulation that wraps: 4294967295 reads as -1.
  uint32_t number = 0;
  for (; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return;
    number = number * 10 + static_cast<uint32_t>(*p - '0');
  }
  *value = static_cast<int32_t>(number);
}

void cfgParseFileEx(const char *path, int32_t *level, int32_t *maxFileSize, int32_t *enabled,
                    int32_t *days, int32_t *mapped) {
  FILE *file = fopen(path, "re");
  if (file == nullptr) return;
  bool inLogSection = false;
  // A line longer than 255 bytes arrives in pieces, each read as a line.
  char line[256];
  while (fgets(line, sizeof line, file) != nullptr) {
    size_t length = strlen(line);
    while (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    const char *start = skipBlanks(line);
    if (*start == '[') {
      // The whole line counts, leading blanks too: " [Log]" closes the section.
      inLogSection = length == 5 && std_memicmp(line, "[Log]", 5) == 0;
      continue;
    }
    if (!inLogSection) continue;
    cfgParse(start, "Level", level);
    cfgParse(start, "MaxFileSize", maxFileSize);
    cfgParse(start, "Enabled", enabled);
    cfgParse(start, "Days", days);
    if (mapped != nullptr) cfgParse(start, "Mapped", mapped);
  }
  fclose(file);
}

void cfgParseFile(const char *path, int32_t *level, int32_t *maxFileSize, int32_t *enabled,
                  int32_t *days) {
  cfgParseFileEx(path, level, maxFileSize, enabled, days, nullptr);
}

}  // extern "C"
