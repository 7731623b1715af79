// TOOL/std_str.cc: small operations on NUL-terminated 8-bit texts: bounded
// length, case-insensitive search and comparison, case conversion, tokens,
// counted-block copies, bounded formatting, comma-list membership. No
// character set is assumed; see utf.cc for that.
#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "TOOL/Tool.h"

namespace {

// Bytes are taken as signed values. From 0x80 up they are negative, which the
// C library's case functions do not define; they stay as they are in every
// locale and order before all ASCII bytes in differences.
int foldUpper(char byte) {
  int c = static_cast<signed char>(byte);
  return c >= 0 ? toupper(c) : c;
}

int foldLower(char byte) {
  int c = static_cast<signed char>(byte);
  return c >= 0 ? tolower(c) : c;
}

}  // namespace

extern "C" {

int32_t std_strnlen(const char *text, int32_t maximum) {
  size_t limit = maximum < 0 ? static_cast<size_t>(INT32_MAX) : static_cast<size_t>(maximum);
  return static_cast<int32_t>(strnlen(text, limit));
}

char *std_stristr(const char *text, const char *pattern) {
  for (const char *start = text;; start++) {
    const char *t = start;
    const char *p = pattern;
    while (*p != '\0' && *t != '\0' && (*t == *p || foldUpper(*t) == foldUpper(*p))) {
      t++;
      p++;
    }
    if (*p == '\0') return const_cast<char *>(start);
    if (*t == '\0') return nullptr;
  }
}

char *std_strupr(char *text) {
  for (char *c = text; *c != '\0'; c++) *c = static_cast<char>(foldUpper(*c));
  return text;
}

char *std_strlwr(char *text) {
  for (char *c = text; *c != '\0'; c++) *c = static_cast<char>(foldLower(*c));
  return text;
}

char *std_strtok(char *text, const char *delimiters, char **state) {
  return strtok_r(text, delimiters, state);
}

int32_t std_memicmp(const void *first, const void *second, int32_t length) {
  const char *a = static_cast<const char *>(first);
  const char *b = static_cast<const char *>(second);
  for (int32_t i = 0; i < length; i++) {
    int difference = foldUpper(a[i]) - foldUpper(b[i]);
    if (difference != 0) return difference;
  }
  return 0;
}

char *std_strndup(const char *text, int32_t maximum) {
  if (text == nullptr || maximum == 0) return nullptr;
  int32_t n = std_strnlen(text, maximum);
  // A text of 2 GiB or more has no counted block to hold it.
  if (n == 0 || n == INT32_MAX) return nullptr;
  char *copy = static_cast<char *>(std_malloc(n + 1));
  if (copy == nullptr) return nullptr;
  // As strlcpy with `maximum` as the destination size: at most maximum - 1
  // characters, so a text cut short leaves the block one byte longer.
  int32_t kept = (maximum < 0 || n < maximum) ? n : maximum - 1;
  memcpy(copy, text, static_cast<size_t>(kept));
  copy[kept] = '\0';
  return copy;
}

char *std_strdup(const char *text) {
  size_t length = strlen(text);
  if (length >= static_cast<size_t>(INT32_MAX)) return nullptr;
  return std_strndup(text, static_cast<int32_t>(length) + 1);
}

int32_t std_sprintfn(char *buffer, int32_t size, const char *format, ...) {
  va_list values;
  va_start(values, format);
  // A negative size would become a huge one; it writes nothing instead.
  int result = vsnprintf(buffer, size < 0 ? 0 : static_cast<size_t>(size), format, values);
  va_end(values);
  return result;
}

int32_t findStrInListWithCommas(const char *text, char *list) {
  if (text == nullptr || list == nullptr) return 0;
  char *item = list;
  while (*item != '\0') {
    char *end = strchr(item, ',');
    if (end == nullptr) end = item + strlen(item);
    char saved = *end;
    *end = '\0';
    int equal = strcasecmp(item, text) == 0;
    *end = saved;
    if (equal) return 1;
    if (saved == '\0') break;
    item = end + 1;
  }
  return 0;
}

}  // extern "C"
