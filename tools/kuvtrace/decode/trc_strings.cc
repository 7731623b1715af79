// tools/kuvtrace/decode/trc_strings.cc: string definitions and composed keys.
//
// The writer composes "$%04x$%02x%s", "$%04x%s" and "$%02x%s" with lower-case
// digits and cuts the result at 79 characters; the reader accepts either case.
#include "trc_strings.h"

#include "KUVLog/format/kuv_format.h"
#include "fmt/format.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "$" and `digits` hex digits at the start of `s`; -1 if not there.
int dollarHex(std::string_view s, int digits) {
  if (s.size() < static_cast<size_t>(digits) + 1 || s[0] != '$') return -1;
  int v = 0;
  for (int i = 1; i <= digits; i++) {
    int d = hexDigit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

TrcKey trcSplitKey(std::string_view stored, bool substring) {
  TrcKey key;
  key.text = stored;
  std::string_view rest = stored;
  if (substring) {
    int parent = dollarHex(rest, 4);
    if (parent < 0) return key;
    key.hasParent = true;
    key.parent = static_cast<uint16_t>(parent);
    rest.remove_prefix(5);
    key.text = rest;
  }
  int tag = dollarHex(rest, 2);
  if (tag > 0) {
    key.hasTag = true;
    key.tag = static_cast<uint8_t>(tag);
    key.text = rest.substr(3);
  }
  return key;
}

void TrcStrings::define(uint16_t id, bool substring, uint16_t parent, std::string_view stored) {
  if (id == 0 || id == STALE_ID) return;
  TrcString &s = slot(id);
  const TrcKey key = trcSplitKey(stored, substring);
  s.defined = true;
  s.substring = substring;
  s.parent = parent;
  s.tag = key.tag;
  s.stored.assign(stored);
  s.text.assign(key.text);
  if (substring) {
    const TrcString *outer = find(parent);
    if (outer && parent != id)
      s.display = fmt::format("{}!{}", outer->stored, s.text);
    else
      s.display = fmt::format("#{}!{}", parent, s.text);
  } else {
    s.display = s.text;
  }
}

TrcString &TrcStrings::slot(uint16_t id) {
  if (table_.size() <= id) {
    // Twice the id: few resizes for a file that defines many strings, little
    // memory for the thousands of files that define a handful.
    size_t size = (static_cast<size_t>(id) + 1) * 2;
    table_.resize(size < 16 ? 16 : size > STALE_ID + 1 ? STALE_ID + 1 : size);
  }
  return table_[id];
}

// An undefined id keeps "#N" in its slot, so the view stays valid like a
// defined one until the id is defined.
std::string_view TrcStrings::undefinedName(uint16_t id) {
  if (id == 0) return {};
  TrcString &s = slot(id);
  if (!s.defined && s.display.empty()) s.display = s.stored = fmt::format("#{}", id);
  return s.display;
}

std::string_view TrcStrings::undefinedMessage(uint16_t id) {
  if (id == 0) return {};
  TrcString &s = slot(id);
  if (!s.defined && s.stored.empty()) s.display = s.stored = fmt::format("#{}", id);
  return s.stored;
}
