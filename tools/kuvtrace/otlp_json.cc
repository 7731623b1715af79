// tools/kuvtrace/otlp_json.cc: JSON strings, ids and attributes for the
// OpenTelemetry export.
#include "otlp_json.h"

#include "trc_value.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Length of the UTF-8 sequence at text[i] (1-4), or 0 when the byte there
// does not start a well-formed one (overlong forms and surrogates included).
size_t utf8Length(std::string_view text, size_t i) {
  const unsigned char c = text[i];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  const unsigned char second = text[i + 1];
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

void otlpString(std::string &out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Runs of plain ASCII go in one piece.
      size_t j = i + 1;
      while (j < text.size()) {
        const unsigned char d = text[j];
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        j++;
      }
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
      i++;
    } else if (const size_t n = utf8Length(text, i)) {
      out.append(text.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i++;
    }
  }
  out += '"';
}

void otlpHex(std::string &out, const uint8_t *bytes, size_t n) {
  out += '"';
  for (size_t i = 0; i < n; i++) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
  out += '"';
}

namespace {

void hex64(std::string &out, uint64_t v) {
  for (int shift = 60; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 15];
}

}  // namespace

void otlpSpanId(std::string &out, uint64_t id) {
  out += '"';
  hex64(out, id);
  out += '"';
}

void otlpTraceId(std::string &out, uint64_t hi, uint64_t lo) {
  out += '"';
  hex64(out, hi);
  hex64(out, lo);
  out += '"';
}

namespace {

void attributeKey(std::string &out, bool &first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += "{\"key\":";
  otlpString(out, key);
  out += ",\"value\":{";
}

}  // namespace

void otlpStringAttribute(std::string &out, bool &first, std::string_view key,
                         std::string_view value) {
  attributeKey(out, first, key);
  out += "\"stringValue\":";
  otlpString(out, value);
  out += "}}";
}

void otlpIntAttribute(std::string &out, bool &first, std::string_view key, int64_t value) {
  attributeKey(out, first, key);
  out += "\"intValue\":\"";
  trcAppendSigned(out, value);
  out += "\"}}";
}
