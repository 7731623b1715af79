// KUVLog/cfg.cc: the reader of the settings files' "[Log]" section.
//
// Reads the keys "Level", "MaxFileSize", "Enabled", "Days" and "Mapped"
// exactly as administrators have always written them; it knows nothing of the
// clamp or the "Days" rule, which start-up applies once both files are read.
// cfgParseText is the parser proper, on bytes in memory; the file readers only
// fetch a file's bytes for it.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

const char *const cfgKeyNames[CFG_KEY_COUNT] = {"Level", "MaxFileSize", "Enabled", "Days",
                                                "Mapped"};

namespace {

// The reader has always taken lines into a 256-byte buffer: a longer line
// arrives as pieces of 255 bytes, each read as a line of its own.
constexpr size_t kPieceBytes = 255;

// Bytes below 0x21 as signed values are blanks: the controls, the space and
// every byte from 0x80 up. The byte 0 ends the line and is no blank.
bool isBlank(char c) {
  return c != '\0' && static_cast<signed char>(c) < 0x21;
}

const char *skipBlanks(const char *p) {
  while (isBlank(*p)) p++;
  return p;
}

// The whole file at `path` in a counted block, *length its bytes; NULL when
// it cannot be opened, nor read to its end, nor held in memory (1 GiB or
// more never is).
char *readWholeFile(const char *path, int32_t *length) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int32_t capacity = 4096, used = 0;
  char *text = static_cast<char *>(std_malloc(capacity));
  while (text != nullptr) {
    if (used == capacity) {
      if (capacity > INT32_MAX / 2) {
        std_free(text);
        text = nullptr;
        break;
      }
      capacity *= 2;
      // Releases the old block when it fails.
      text = static_cast<char *>(std_realloc(text, capacity));
      continue;
    }
    const ssize_t n = read(fd, text + used, static_cast<size_t>(capacity - used));
    if (n > 0) {
      used += static_cast<int32_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      std_free(text);
      text = nullptr;
    }
  }
  close(fd);
  *length = used;
  return text;
}

}  // namespace

extern "C" {

int32_t cfgParse(const char *line, const char *name, int32_t *value) {
  const int32_t length = static_cast<int32_t>(strlen(name));
  // Stops at the first difference, so a shorter line is never read past its end.
  if (std_memicmp(line, name, length) != 0) return 0;
  const char *p = skipBlanks(line + length);
  if (*p != '=') return 0;
  p = skipBlanks(p + 1);
  if (*p == '\0') return 0;
  // Two's-complement accumulation that wraps: 4294967295 reads as -1.
  uint32_t number = 0;
  for (; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    number = number * 10 + static_cast<uint32_t>(*p - '0');
  }
  *value = static_cast<int32_t>(number);
  return 1;
}

void cfgParseText(const char *text, size_t length, int32_t values[CFG_KEY_COUNT],
                  uint32_t *keysSet) {
  uint32_t set = 0;
  bool inLogSection = false;
  size_t at = 0;
  while (at < length) {
    // One piece: up to and with its line feed, at most kPieceBytes bytes.
    const size_t limit = length - at < kPieceBytes ? length : at + kPieceBytes;
    size_t end = at;
    while (end < limit && text[end++] != '\n') {
    }
    char line[kPieceBytes + 1];
    memcpy(line, text + at, end - at);
    line[end - at] = '\0';
    at = end;
    // A NUL byte ends the line; the line feed goes, a carriage return stays.
    size_t lineLength = strlen(line);
    while (lineLength > 0 && line[lineLength - 1] == '\n') line[--lineLength] = '\0';
    const char *start = skipBlanks(line);
    if (*start == '[') {
      // The whole line counts, leading blanks too: " [Log]" closes the section.
      inLogSection = lineLength == 5 && std_memicmp(line, "[Log]", 5) == 0;
      continue;
    }
    if (!inLogSection) continue;
    for (int key = 0; key < CFG_KEY_COUNT; key++) {
      if (cfgParse(start, cfgKeyNames[key], &values[key]) != 0) set |= CFG_KEY_BIT(key);
    }
  }
  if (keysSet != nullptr) *keysSet = set;
}

void cfgReadFile(const char *path, int32_t values[CFG_KEY_COUNT], uint32_t *keysSet) {
  int32_t length = 0;
  char *text = readWholeFile(path, &length);
  if (text == nullptr) {
    if (keysSet != nullptr) *keysSet = 0;
    return;
  }
  cfgParseText(text, static_cast<size_t>(length), values, keysSet);
  std_free(text);
}

void cfgParseFileEx(const char *path, int32_t *level, int32_t *maxFileSize, int32_t *enabled,
                    int32_t *days, int32_t *mapped) {
  int32_t values[CFG_KEY_COUNT] = {*level, *maxFileSize, *enabled, *days,
                                   mapped != nullptr ? *mapped : 0};
  int32_t *const targets[CFG_KEY_COUNT] = {level, maxFileSize, enabled, days, mapped};
  uint32_t set = 0;
  cfgReadFile(path, values, &set);
  for (int key = 0; key < CFG_KEY_COUNT; key++) {
    if ((set & CFG_KEY_BIT(key)) != 0 && targets[key] != nullptr) *targets[key] = values[key];
  }
}

void cfgParseFile(const char *path, int32_t *level, int32_t *maxFileSize, int32_t *enabled,
                  int32_t *days) {
  cfgParseFileEx(path, level, maxFileSize, enabled, days, nullptr);
}

}  // extern "C"
