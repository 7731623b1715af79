// TOOL/utf.cc: text conversion between UTF-8, UTF-16LE and Windows-1252.
//
// One generic loop (utf_convert) drives a per-codec pair of get and set
// functions. Deliberately lenient: UTF-8 forms of 5 and 6 bytes, overlong forms
// and surrogate code points are taken as they come; what Windows-1252 cannot
// hold becomes '?'. Not a validator and not a normaliser.
#include <string.h>

#include "TOOL/Tool.h"

namespace {

struct Codec {
  utf_get_fn get;
  utf_set_fn set;
};

// Indexed by codec number - 1.
const Codec utfCodecs[3] = {
    {utf8_get, utf8_set},
    {utf16le_get, utf16le_set},
    {ansi_get, ansi_set},
};

constexpr int32_t kUnlimited = 0x7FFFFFFF;

// The largest encoding any set function writes (a 6-byte UTF-8 form). With
// more room than this left, a character is written without measuring it first.
constexpr int32_t kLongestEncoding = 6;

uint32_t unitAt(const uint8_t *bytes) {
  return bytes[0] | static_cast<uint32_t>(bytes[1]) << 8;
}

bool isHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Byte lengths for the entry points: negative means "up to and including the
// terminator"; an absent text has none.
int32_t terminatedLength(const char *text, int32_t length) {
  if (length >= 0) return length;
  if (text == nullptr) return 0;
  size_t bytes = strlen(text) + 1;
  return bytes > static_cast<size_t>(kUnlimited) ? kUnlimited : static_cast<int32_t>(bytes);
}

// 16-bit unit counts turned into an even byte count without overflowing.
int32_t unitsToBytes(int64_t units) {
  int64_t bytes = units * 2;
  return bytes > kUnlimited - 1 ? kUnlimited - 1 : static_cast<int32_t>(bytes);
}

}  // namespace

extern "C" {

// Windows-1252 at 0x80-0x9F; the five bytes it leaves undefined read as '?'.
const uint32_t ansi_codes_from_80_to_9f[32] = {
    0x20AC, 63,     0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 63,     0x017D, 63,      // 88-8F
    63,     0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 63,     0x017E, 0x0178,  // 98-9F
};

int32_t utf8_get(const void *source, int32_t available, uint32_t *codePoint) {
  if (available <= 0) return 0;
  const auto *bytes = static_cast<const uint8_t *>(source);
  uint32_t lead = bytes[0];
  int32_t length;
  uint32_t value;
  if (lead < 0x80) {
    length = 1, value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07;
  } else if ((lead & 0xFC) == 0xF8) {
    length = 5, value = lead & 0x03;
  } else if ((lead & 0xFE) == 0xFC) {
    length = 6, value = lead & 0x01;
  } else {
    return 0;  // a following byte, 0xFE or 0xFF
  }
  if (length > available) return 0;
  for (int32_t i = 1; i < length; i++) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (bytes[i] & 0x3F);
  }
  if (codePoint != nullptr) *codePoint = value;
  return length;
}

int32_t utf8_set(void *destination, uint32_t codePoint) {
  int32_t length;
  uint32_t marker;
  if (codePoint < 0x80) {
    length = 1, marker = 0;
  } else if (codePoint < 0x800) {
    length = 2, marker = 0xC0;
  } else if (codePoint < 0x10000) {
    length = 3, marker = 0xE0;
  } else if (codePoint < 0x200000) {
    length = 4, marker = 0xF0;
  } else if (codePoint < 0x4000000) {
    length = 5, marker = 0xF8;
  } else {
    length = 6, marker = 0xFC;
  }
  if (destination != nullptr) {
    auto *bytes = static_cast<uint8_t *>(destination);
    for (int32_t i = length - 1; i > 0; i--) {
      bytes[i] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
      codePoint >>= 6;
    }
    bytes[0] = static_cast<uint8_t>(marker | codePoint);
  }
  return length;
}

int32_t utf16le_get(const void *source, int32_t available, uint32_t *codePoint) {
  if (available < 2) return 0;
  const auto *bytes = static_cast<const uint8_t *>(source);
  uint32_t unit = unitAt(bytes);
  if (!isHighSurrogate(unit)) {
    // A lone low surrogate is passed through as its own code point.
    if (codePoint != nullptr) *codePoint = unit;
    return 2;
  }
  if (available < 4) return 0;
  uint32_t low = unitAt(bytes + 2);
  if (!isLowSurrogate(low)) return 0;
  if (codePoint != nullptr) *codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  return 4;
}

int32_t utf16le_set(void *destination, uint32_t codePoint) {
  auto *bytes = static_cast<uint8_t *>(destination);
  if (codePoint <= 0xFFFF) {
    if (bytes != nullptr) {
      bytes[0] = static_cast<uint8_t>(codePoint);
      bytes[1] = static_cast<uint8_t>(codePoint >> 8);
    }
    return 2;
  }
  if (bytes != nullptr) {
    uint32_t v = codePoint - 0x10000;
    uint32_t high = 0xD800 + (v >> 10);
    uint32_t low = 0xDC00 + (v & 0x3FF);
    bytes[0] = static_cast<uint8_t>(high);
    bytes[1] = static_cast<uint8_t>(high >> 8);
    bytes[2] = static_cast<uint8_t>(low);
    bytes[3] = static_cast<uint8_t>(low >> 8);
  }
  return 4;
}

int32_t ansi_get(const void *source, int32_t available, uint32_t *codePoint) {
  if (available < 1) return 0;
  uint32_t byte = *static_cast<const uint8_t *>(source);
  if (codePoint != nullptr) {
    *codePoint = (byte >= 0x80 && byte <= 0x9F) ? ansi_codes_from_80_to_9f[byte - 0x80] : byte;
  }
  return 1;
}

int32_t ansi_set(void *destination, uint32_t codePoint) {
  if (destination == nullptr) return 1;
  uint32_t byte = '?';
  if (codePoint <= 0x7F || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
    byte = codePoint;
  } else {
    for (uint32_t i = 0; i < 32; i++) {
      if (ansi_codes_from_80_to_9f[i] == codePoint) {
        byte = 0x80 + i;
        break;
      }
    }
  }
  *static_cast<uint8_t *>(destination) = static_cast<uint8_t>(byte);
  return 1;
}

int32_t utf_convert(uint32_t index, void *destination, int32_t destinationLength,
                    const void *source, int32_t sourceLength) {
  int32_t room = destination != nullptr ? destinationLength : kUnlimited;
  uint32_t from = index & 0xFF;
  uint32_t to = index >> 8 & 0xFF;
  if (room <= 0 || sourceLength <= 0) return 0;
  if (from < 1 || from > 3 || to < 1 || to > 3) return 0;
  utf_get_fn get = utfCodecs[from - 1].get;
  utf_set_fn set = utfCodecs[to - 1].set;

  const auto *in = static_cast<const uint8_t *>(source);
  auto *out = static_cast<uint8_t *>(destination);
  int32_t remaining = sourceLength;
  int32_t total = 0;
  while (remaining > 0) {
    uint32_t codePoint;
    int32_t consumed = get(in, remaining, &codePoint);
    if (consumed <= 0) break;
    // Near the end of the room, measure first so that a character that does
    // not fit whole is not written in part. A measuring call keeps the same
    // account against its unlimited room, so it gives what a writing call
    // would and its total cannot overflow.
    if (room < kLongestEncoding && set(nullptr, codePoint) > room) break;
    int32_t size = set(out, codePoint);
    if (out != nullptr) out += size;
    room -= size;
    total += size;
    if (room <= 0) break;
    in += consumed;
    remaining -= consumed;
  }
  return total;
}

int32_t conv_utf8_to_utf16le(void *destination, int32_t destinationUnits, const char *source,
                             int32_t sourceLength) {
  int32_t room = destination != nullptr ? unitsToBytes(destinationUnits) : 0;
  return utf_convert(0x201, destination, room, source, terminatedLength(source, sourceLength)) / 2;
}

int32_t conv_char_to_utf8(char *destination, int32_t destinationLength, const char *source,
                          int32_t sourceLength) {
  return utf_convert(0x103, destination, destinationLength, source,
                     terminatedLength(source, sourceLength));
}

int32_t conv_utf8_to_char(char *destination, int32_t destinationLength, const char *source,
                          int32_t sourceLength) {
  return utf_convert(0x301, destination, destinationLength, source,
                     terminatedLength(source, sourceLength));
}

// The name says UTF-8, but callers rely on getting Windows-1252 bytes.
int32_t conv_utf16le_to_utf8(char *destination, int32_t destinationLength, const void *source,
                             int32_t sourceUnits) {
  int64_t units = sourceUnits;
  if (units < 0) {
    const auto *bytes = static_cast<const uint8_t *>(source);
    units = 0;
    while (unitAt(bytes + 2 * units) != 0) units++;
    units++;
  }
  return utf_convert(0x302, destination, destinationLength, source, unitsToBytes(units));
}

void *copy_utf8_to_utf16le(const char *text) {
  int32_t length = terminatedLength(text, -1);
  int32_t units = conv_utf8_to_utf16le(nullptr, 0, text, length);
  if (units == 0) return nullptr;
  auto *block = static_cast<uint8_t *>(std_malloc(unitsToBytes(units)));
  if (block == nullptr) return nullptr;
  conv_utf8_to_utf16le(block, units, text, length);
  // Text that turns invalid stops the conversion before its terminator; the
  // copy still gets one, so that no caller reads past the block.
  if (unitAt(block + 2 * (units - 1)) != 0) {
    if (units == kUnlimited / 2) {
      std_free(block);
      return nullptr;
    }
    block = static_cast<uint8_t *>(std_realloc(block, unitsToBytes(units + 1)));
    if (block == nullptr) return nullptr;
    block[2 * units] = 0;
    block[2 * units + 1] = 0;
  }
  return block;
}

int32_t utf8_count(const void *text, int32_t length) {
  const auto *bytes = static_cast<const uint8_t *>(text);
  int32_t count = 0;
  for (int32_t size; (size = utf8_get(bytes, length, nullptr)) > 0; bytes += size, length -= size)
    count++;
  return count;
}

int32_t utf16le_count(const void *text, int32_t length) {
  const auto *bytes = static_cast<const uint8_t *>(text);
  int32_t count = 0;
  for (int32_t size; (size = utf16le_get(bytes, length, nullptr)) > 0;
       bytes += size, length -= size)
    count++;
  return count;
}

uint32_t utf8_symbol(const char *text, int32_t index) {
  // No length bound is needed: the terminator is not a following byte, so a
  // sequence cut short by it fails to decode and the walk stops there.
  const auto *bytes = reinterpret_cast<const uint8_t *>(text);
  for (int32_t i = 0;; i++) {
    uint32_t codePoint;
    int32_t size = utf8_get(bytes, kUnlimited, &codePoint);
    if (size == 0 || codePoint == 0) return 0;
    if (i == index) return codePoint;
    bytes += size;
  }
}

uint32_t utf16le_symbol(const void *text, int32_t index) {
  const auto *bytes = static_cast<const uint8_t *>(text);
  for (int32_t i = 0;; i++) {
    uint32_t codePoint = unitAt(bytes);
    if (codePoint == 0) return 0;
    if (isHighSurrogate(codePoint)) {
      uint32_t low = unitAt(bytes + 2);
      if (!isLowSurrogate(low)) return 0;
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
      bytes += 2;
    }
    if (i == index) return codePoint;
    bytes += 2;
  }
}

int32_t cut_utf8(const char *text, int32_t length, int32_t limit) {
  if (length < 0) length = text != nullptr ? terminatedLength(text, -1) - 1 : 0;
  if (length <= limit) return length;
  const auto *bytes = reinterpret_cast<const uint8_t *>(text);
  int32_t kept = 0;
  for (;;) {
    uint32_t codePoint;
    int32_t size = utf8_get(bytes + kept, limit, &codePoint);
    if (size == 0) break;
    kept += size;
    limit -= size;
    if (codePoint == 0) break;  // the terminator is kept, nothing after it
  }
  return kept;
}

}  // extern "C"
