// tools/kuvtrace/json_text.cc: JSON strings and numbers written directly.
//
// Invalid UTF-8 is replaced as nlohmann's decoder (a DFA over the well-formed
// sequences) replaces it: a byte that cannot start a sequence becomes one
// U+FFFD; a sequence that stops being well formed becomes one U+FFFD for its
// bytes so far, and the byte that broke it is read again as a new start.
#include "json_text.h"

#include <string.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

constexpr uint64_t kOnes = ~uint64_t{0} / 255;

// Whether any of the eight bytes of `w` needs a look: below 0x20, 0x80 or
// above, a double quote or a backslash.
bool anySpecial(uint64_t w) {
  auto zeroIn = [](uint64_t v) { return (v - kOnes) & ~v & (kOnes * 128); };
  const uint64_t below = (w - kOnes * 0x20) & ~w & (kOnes * 128);
  return (below | (w & (kOnes * 128)) | zeroIn(w ^ (kOnes * '\\')) | zeroIn(w ^ (kOnes * '"'))) !=
         0;
}

// The length of the well-formed UTF-8 sequence at p[0] (a byte of 0x80 or
// above) within `n` bytes, or 0 when it is not one; `*bad` is then the
// number of bytes that belong to the broken sequence (1 or more).
size_t utf8Length(const unsigned char *p, size_t n, size_t *bad) {
  const unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; k++) {
    if (k >= n || p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xBF)) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

void jsonString(std::string &out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  out += '"';
  size_t plain = 0;  // start of the bytes that go out as they are
  size_t i = 0;
  while (i < n) {
    uint64_t w;
    if (i + 8 <= n && (memcpy(&w, p + i, 8), !anySpecial(w))) {
      i += 8;
      continue;
    }
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t bad = 0;
      if (const size_t len = utf8Length(p + i, n - i, &bad)) {
        i += len;
        continue;
      }
      out.append(text.data() + plain, i - plain);
      out += "\xEF\xBF\xBD";
      i += bad;
      plain = i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
    i++;
    plain = i;
  }
  out.append(text.data() + plain, n - plain);
  out += '"';
}

void jsonUnsigned(std::string &out, uint64_t v) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[20];
  char *q = digits + sizeof digits;
  while (v >= 100) {
    q -= 2;
    memcpy(q, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    q -= 2;
    memcpy(q, kPairs + 2 * v, 2);
  } else {
    *--q = static_cast<char>('0' + v);
  }
  out.append(q, static_cast<size_t>(digits + sizeof digits - q));
}

void jsonSigned(std::string &out, int64_t v) {
  if (v < 0) {
    out += '-';
    jsonUnsigned(out, 0 - static_cast<uint64_t>(v));
  } else {
    jsonUnsigned(out, static_cast<uint64_t>(v));
  }
}

void jsonDouble(std::string &out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest form (Grisu2), so that every number keeps the
  // digits it had.
  char buf[64];
  char *end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}
