// tools/kuvtrace/decode/trc_value.cc: text forms of parameter values.
//
// A value is cut at TrcValueStyle::maxBytes bytes unless shown whole; a cut
// value says how long it was, so nobody mistakes the part for the whole.
#include "trc_value.h"

#include <string.h>

#include "KUVLog/KUVLog.h"
#include "fmt/format.h"

using namespace std::string_view_literals;

namespace {

// Turns parameter records into one line of text, appending to the caller's string throughout. The
// record list is walked once, adding names, commas and braces, and each value goes to a formatter
// chosen by its type. Text values pass through an escaper that copies plain stretches whole and
// stops only at bytes needing an escape. A value whose length does not fit its type falls back to
// the type name and a byte dump, so its bytes still show.
const char kHex[] = "0123456789abcdef";

// Length of the UTF-8 sequence at s[i] (2-4), or 0 when it is not one: no
// overlong forms, no surrogates, nothing past U+10FFFF.
int utf8Sequence(std::string_view s, size_t i) {
  const unsigned char c = s[i];
  // Lead bytes C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so
  // none of them gets a length.
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (int k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const unsigned char second = s[i + 1];
  // The second byte settles the remaining cases: E0 9F would be overlong, ED A0 starts the
  // surrogates, and F4 90 would be U+110000.
  if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
      (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90))
    return 0;
  return n;
}

// Does not check for surrogates, so the caller has to keep them out. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void appendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t shown(uint32_t size, const TrcValueStyle &style) {
  return style.whole || size <= style.maxBytes ? size : style.maxBytes;
}

void cutNote(std::string &out, uint32_t size, uint32_t shownSize) {
  if (shownSize >= size) return;
  out += "... ("sv;
  trcAppendUnsigned(out, size);
  out += " bytes)"sv;
}

// "[N] 01 02 ... |..|": a hex and ASCII dump of the first bytes.
void dumpBytes(std::string &out, const uint8_t *p, uint32_t size, const TrcValueStyle &style) {
  // The bracketed number is the full size, even when only n bytes are dumped. The bytes 41 00 7f
  // give "[3] 41 00 7f |A..|".
  const uint32_t n = shown(size, style);
  out += '[';
  trcAppendUnsigned(out, size);
  out += ']';
  if (size == 0) return;
  size_t at = out.size();
  // Growing the string once and filling it in place takes three characters a byte. The pointer is
  // taken after the resize, which may move the text, and again after the next one.
  out.resize(at + 3 * static_cast<size_t>(n));
  char *q = &out[at];
  for (uint32_t i = 0; i < n; i++, q += 3) {
    q[0] = ' ';
    q[1] = kHex[p[i] >> 4];
    q[2] = kHex[p[i] & 15];
  }
  out += n < size ? " ... |"sv : " |"sv;
  at = out.size();
  out.resize(at + n);
  q = &out[at];
  for (uint32_t i = 0; i < n; i++)
    q[i] = p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.';
  out += '|';
}

void charsValue(std::string &out, const uint8_t *p, uint32_t size, const TrcValueStyle &style) {
  const uint32_t n = shown(size, style);
  // The cut counts bytes and can split a UTF-8 sequence; the bytes left of it then come out as \x
  // escapes.
  trcQuoteText(out, std::string_view(reinterpret_cast<const char *>(p), n));
  cutNote(out, size, n);
}

}  // namespace

void trcAppendUnsigned(std::string &out, uint64_t v) {
  // Twenty digits hold the largest 64-bit value. The digits are filled from the back, and the do
  // loop makes 0 print as "0".
  char digits[20];
  char *q = digits + sizeof digits;
  do {
    *--q = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(q, static_cast<size_t>(digits + sizeof digits - q));
}

void trcAppendSigned(std::string &out, int64_t v) {
  if (v < 0) {
    out += '-';
    // Negating in unsigned arithmetic keeps the lowest int64_t defined; its magnitude, 2^63, does
    // not fit the signed type.
    trcAppendUnsigned(out, 0 - static_cast<uint64_t>(v));
  } else {
    trcAppendUnsigned(out, static_cast<uint64_t>(v));
  }
}

void trcAppendHex(std::string &out, uint64_t v) {
  char digits[16];
  char *q = digits + sizeof digits;
  do {
    *--q = kHex[v & 15];
    v >>= 4;
  } while (v);
  out.append(q, static_cast<size_t>(digits + sizeof digits - q));
}

const char *trcTypeName(uint8_t type) {
  static const char *const names[16] = {
      "none",  "dec",   "type2",  "hex",    "type4",  "type5",        "struct_begin", "struct_end",
      "chars", "bytes", "wchars", "ulongs", "type12", "sealed_chars", "sealed_bytes", "type15"};
  // The mask keeps the index inside the 16 names for any type byte.
  return names[type & 15];
}

// Gives both readings of a little-endian integer, so the caller picks by type. Zero length reads
// as 0; a false return leaves both outputs untouched.
bool trcRecordInteger(const TrcRecord &r, int64_t *asSigned, uint64_t *asUnsigned) {
  if (r.type != LOG_TYPE_DEC && r.type != LOG_TYPE_HEX) return false;
  if (r.length != 0 && r.length != 1 && r.length != 2 && r.length != 4 && r.length != 8)
    return false;
  uint64_t u = 0;
  for (uint32_t i = r.length; i-- > 0;) u = (u << 8) | r.value[i];
  int64_t s = static_cast<int64_t>(u);
  // Moves the value's top bit to bit 63 and shifts back to copy the sign down: the single byte ff
  // gives -1 signed and 255 unsigned. Length 0 is left out because a shift by 64 is undefined.
  if (r.length > 0 && r.length < 8) {
    const int shift = 64 - 8 * static_cast<int>(r.length);
    s = static_cast<int64_t>(u << shift) >> shift;
  }
  *asSigned = s;
  *asUnsigned = u;
  return true;
}

namespace {

// C escapes for control bytes (C1 controls in UTF-8 too), backslashes, bytes
// that are not UTF-8 and, with `quotes`, double quotes.
constexpr uint64_t kOnes = ~uint64_t{0} / 255;

// Whether any of the eight bytes of `w` needs an escape: below 0x20, above
// 0x7E, a backslash, or (with `quotes`) a double quote.
bool anySpecial(uint64_t w, bool quotes) {
  // Sets the high bit of a byte that is zero. A borrow can also mark the byte above a real zero,
  // which does no harm because only the whole word's yes or no is used.
  auto zeroIn = [](uint64_t v) { return (v - kOnes) & ~v & (kOnes * 128); };
  const uint64_t below = (w - kOnes * 0x20) & ~w & (kOnes * 128);
  // Adding 1 to each byte lifts 7f to 80, and the OR with w catches bytes that already have the
  // high bit. A carry out of ff can only reach a word that is special anyway.
  const uint64_t above = ((w + kOnes * (127 - 0x7E)) | w) & (kOnes * 128);
  return (below | above | zeroIn(w ^ (kOnes * '\\')) | (quotes ? zeroIn(w ^ (kOnes * '"')) : 0)) !=
         0;
}

// Has to agree with anySpecial, because firstSpecial uses either test on the same text.
bool plainByte(unsigned char c, bool quotes) {
  return c >= 0x20 && c < 0x7F && c != '\\' && (c != '"' || !quotes);
}

// The offset of the first byte of `text` from `i` on that is not plain, or
// its size.
size_t firstSpecial(std::string_view text, size_t i, bool quotes) {
  // Words are skipped while they are wholly plain, and the byte loop then finds the exact place.
  // For 20 plain bytes the words at 0 and 8 pass, then bytes 12 to 19 are checked together. That
  // last look may include an earlier special byte, which merely sends the rest to the byte loop.
  uint64_t w;
  while (i + 8 <= text.size() && (memcpy(&w, text.data() + i, 8), !anySpecial(w, quotes))) i += 8;
  // The rest in one look at the last eight bytes, when there are eight.
  if (i < text.size() && i + 8 > text.size() && text.size() >= 8 &&
      (memcpy(&w, text.data() + text.size() - 8, 8), !anySpecial(w, quotes)))
    return text.size();
  while (i < text.size() && plainByte(text[i], quotes)) i++;
  return i;
}

void escapeText(std::string &out, std::string_view text, bool quotes) {
  size_t plain = 0;  // start of the run of bytes that go out as they are
  for (size_t i = firstSpecial(text, 0, quotes); i < text.size();
       i = firstSpecial(text, i + 1, quotes)) {
    const unsigned char c = text[i];
    // The plain run before this byte goes out first, to keep the order. Each continue below
    // resumes the search at the byte after it.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\""sv;
        continue;
      case '\\':
        out += "\\\\"sv;
        continue;
      case '\n':
        out += "\\n"sv;
        continue;
      case '\r':
        out += "\\r"sv;
        continue;
      case '\t':
        out += "\\t"sv;
        continue;
      default:
        break;
    }
    if (c < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (int n = utf8Sequence(text, i)) {
      if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
        fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                       static_cast<unsigned char>(text[i + 1]));
      else
        out.append(text.substr(i, n));
      // Steps over the continuation bytes and restarts the plain run behind them; otherwise they
      // would be output a second time.
      i += n - 1;
      plain = i + 1;
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace

void trcQuoteText(std::string &out, std::string_view text) {
  out += '"';
  escapeText(out, text, true);
  out += '"';
}

void trcEscapeText(std::string &out, std::string_view text) {
  escapeText(out, text, false);
}

// The count is in 16-bit units, not bytes, and the units are read low byte first. Surrogates that
// form no pair are escaped even when `escape` is false.
void trcUtf16ToUtf8(std::string &out, const uint8_t *units, uint32_t count, bool escape) {
  for (uint32_t i = 0; i < count; i++) {
    uint32_t u = units[2 * i] | (units[2 * i + 1] << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
      uint32_t lo = units[2 * i + 2] | (units[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Each half of a pair carries ten bits: d83d and de00 give 10000 + f400 + 200 = 1f600 in
        // hex.
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i++;
        continue;
      }
    }
    // A surrogate left over here has no partner and no valid UTF-8 form, so its number is written
    // instead.
    if (u >= 0xD800 && u < 0xE000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else if (escape && (u == '"' || u == '\\')) {
      out += '\\';
      out += static_cast<char>(u);
    } else if (escape && (u < 0x20 || (u >= 0x7F && u < 0xA0))) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
    } else {
      appendUtf8(out, u);
    }
  }
}

// Makes an ordinary record from an unsealed one, so the usual formatting applies to it. The value
// points at the same plain bytes as `r` and is good only as long as they are. The length must be
// at least 4, since the counter's four bytes are taken off.
TrcRecord trcUnsealedValue(const TrcRecord &r) {
  TrcRecord plain = r;
  plain.type = r.type == LOG_TYPE_SEALED_CHARS ? LOG_TYPE_CHARS
               : r.sealedAs != 0               ? r.sealedAs
                                               : LOG_TYPE_BYTES;
  plain.value = r.plain;
  plain.length = r.length - 4;
  plain.seal = TrcSeal::None;
  plain.plain = nullptr;
  plain.sealedAs = 0;
  return plain;
}

void trcFormatValue(std::string &out, const TrcRecord &r, const TrcValueStyle &style) {
  int64_t s;
  uint64_t u;
  switch (r.type) {
    case LOG_TYPE_NONE:
      if (r.length == 0) {
        out += "NULL"sv;
        return;
      }
      // Leaving the switch by break leads to the fallback at the end, here for a record of this
      // type that still carries bytes.
      break;
    case LOG_TYPE_DEC:
      if (trcRecordInteger(r, &s, &u)) {
        trcAppendSigned(out, s);
        return;
      }
      break;
    case LOG_TYPE_HEX:
      if (trcRecordInteger(r, &s, &u)) {
        out += "0x"sv;
        trcAppendHex(out, u);
        return;
      }
      break;
    case LOG_TYPE_STRUCT_BEGIN:
    case LOG_TYPE_STRUCT_END:
      // Braces are written by trcFormatRecords, which knows the nesting.
      return;
    case LOG_TYPE_CHARS:
      charsValue(out, r.value, r.length, style);
      return;
    case LOG_TYPE_BYTES:
      dumpBytes(out, r.value, r.length, style);
      return;
    case LOG_TYPE_WCHARS: {
      const uint32_t n = shown(r.length, style);
      out += "L\""sv;
      // An odd cut drops the half unit: 5 bytes shown give two units.
      trcUtf16ToUtf8(out, r.value, n / 2, true);
      out += '"';
      // The odd last byte is shown only when nothing was cut; otherwise the note with the full
      // length covers it.
      if (n == r.length && r.length % 2)
        fmt::format_to(std::back_inserter(out), " +{:02x}", r.value[r.length - 1]);
      cutNote(out, r.length, n);
      return;
    }
    case LOG_TYPE_ULONGS: {
      const uint32_t n = shown(r.length, style) / 4;
      out += '{';
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t *p = r.value + 4 * i;
        const uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        out += i ? ", 0x"sv : "0x"sv;
        trcAppendHex(out, v);
      }
      // Covers both a cut and a length that is no multiple of 4: ten bytes holding 1 and 2 give
      // "{0x1, 0x2, ... (10 bytes)}".
      if (n * 4 < r.length)
        fmt::format_to(std::back_inserter(out), "{}... ({} bytes)", n ? ", " : "", r.length);
      out += '}';
      return;
    }
    case LOG_TYPE_SEALED_CHARS:
    case LOG_TYPE_SEALED_BYTES:
      if (r.seal == TrcSeal::Unsealed && style.showUnsealed) {
        out += "<unsealed "sv;
        // The byte limit applies again to the plain value.
        trcFormatValue(out, trcUnsealedValue(r), style);
        out += '>';
      } else if (r.length < 4) {
        fmt::format_to(std::back_inserter(out), "<sealed, {} bytes without a counter>", r.length);
      } else {
        // The four counter bytes are not part of the value, so a record of 20 bytes is reported as
        // 16.
        fmt::format_to(std::back_inserter(out), "<sealed {} bytes>", r.length - 4);
      }
      return;
    default:
      break;
  }
  // Reached by types without a form of their own and by lengths that do not fit, such as a
  // three-byte decimal: "dec[3] 01 02 03 |...|".
  out += trcTypeName(r.type);
  dumpBytes(out, r.value, r.length, style);
}

void trcFormatRecords(std::string &out, std::span<const TrcRecord> records, TrcStrings &strings,
                      const TrcValueStyle &style) {
  // Counts the braces still open. Those left at the end of the list are closed there, so the
  // output balances even when an end record is absent.
  int open = 0;
  bool first = true;  // no separator before the first item of a list
  for (const TrcRecord &r : records) {
    if (r.type == LOG_TYPE_STRUCT_END) {
      if (open > 0) {
        out += '}';
        open--;
        // After a closed structure the next item needs a comma, even if the structure was empty:
        // "a={}, b=1".
        first = false;
        continue;
      }
    }
    if (!first) out += ", "sv;
    first = false;
    if (r.nameId) {
      // An undefined name id prints as "#N", so the value keeps a label.
      trcEscapeText(out, strings.name(r.nameId));
      out += '=';
    }
    if (r.type == LOG_TYPE_STRUCT_BEGIN) {
      out += '{';
      open++;
      first = true;
      continue;
    }
    if (r.type == LOG_TYPE_STRUCT_END) {
      out += "}?"sv;  // an end without its begin
      continue;
    }
    trcFormatValue(out, r, style);
  }
  while (open-- > 0) out += '}';
}
