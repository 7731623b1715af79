// tests/fuzz/targets/fuzz_charset.cc: conversion between UTF-8, UTF-16LE and
// Windows-1252 on any bytes.
//
// Every pair of codecs: the length asked for is what a conversion into that
// room writes, a smaller room is never overrun, and UTF-16LE taken to UTF-8
// and back gives the same units. The terminated-text entry points too.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "TOOL/Tool.h"

namespace {

void convertEveryPair(const uint8_t *source, int32_t length, uint8_t roomCut) {
  for (uint32_t from = UTF_CODEC_UTF8; from <= UTF_CODEC_ANSI; from++) {
    for (uint32_t to = UTF_CODEC_UTF8; to <= UTF_CODEC_ANSI; to++) {
      const uint32_t index = from | to << 8;
      const int32_t needed = utf_convert(index, nullptr, 0, source, length);
      if (needed < 0) abort();
      if (needed == 0) continue;
      std::vector<uint8_t> room(static_cast<size_t>(needed));
      if (utf_convert(index, room.data(), needed, source, length) != needed) abort();
      // A room cut short: exactly that many bytes exist, so an overrun shows.
      const int32_t shorter = needed - 1 - roomCut % needed;
      if (shorter > 0) {
        std::vector<uint8_t> small(static_cast<size_t>(shorter));
        if (utf_convert(index, small.data(), shorter, source, length) > shorter) abort();
      }
    }
  }
}

void utf16RoundTrip(const uint8_t *source, int32_t length) {
  const int32_t toUtf8 = UTF_CODEC_UTF16LE | UTF_CODEC_UTF8 << 8;
  const int32_t toUtf16 = UTF_CODEC_UTF8 | UTF_CODEC_UTF16LE << 8;
  const int32_t needed = utf_convert(toUtf8, nullptr, 0, source, length);
  if (needed <= 0) return;
  std::vector<uint8_t> utf8(static_cast<size_t>(needed));
  utf_convert(toUtf8, utf8.data(), needed, source, length);
  const int32_t units = utf_convert(toUtf16, nullptr, 0, utf8.data(), needed);
  std::vector<uint8_t> back(static_cast<size_t>(units > 0 ? units : 1));
  if (units <= 0 || utf_convert(toUtf16, back.data(), units, utf8.data(), needed) != units ||
      units > length || memcmp(back.data(), source, static_cast<size_t>(units)) != 0) {
    abort();
  }
}

void terminatedEntryPoints(const std::string &text) {
  char out[64];
  uint16_t wide[64];
  conv_utf8_to_utf16le(wide, 64, text.c_str(), -1);
  conv_char_to_utf8(out, sizeof out, text.c_str(), -1);
  conv_utf8_to_char(out, sizeof out, text.c_str(), -1);
  conv_utf16le_to_utf8(out, sizeof out, text.c_str(), static_cast<int32_t>(text.size() / 2));
  void *copy = copy_utf8_to_utf16le(text.c_str());
  if (copy != nullptr) std_free(copy);
  const int32_t kept = cut_utf8(text.c_str(), -1, static_cast<int32_t>(text.size() / 2));
  if (kept < 0 || kept > static_cast<int32_t>(text.size()) + 1) abort();
  utf8_count(text.data(), static_cast<int32_t>(text.size()));
  utf8_symbol(text.c_str(), static_cast<int32_t>(text.size() % 7));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t roomCut = data[0];
  const uint8_t *source = data + 1;
  const int32_t length = static_cast<int32_t>(size - 1);
  if (length > 0) {
    convertEveryPair(source, length, roomCut);
    utf16RoundTrip(source, length & ~1);
  }
  terminatedEntryPoints(
      std::string(reinterpret_cast<const char *>(source), static_cast<size_t>(length)));
  return 0;
}
