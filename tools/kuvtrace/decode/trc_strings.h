// tools/kuvtrace/decode/trc_strings.h: the string table of one trace file.
//
// Holds the latest definition of every string id and splits composed keys
// back into parent, tag and text. Memory grows with the distinct ids defined
// (at most 65534 live at once), never with the file's length.
#ifndef KUVTRACE_TRC_STRINGS_H
#define KUVTRACE_TRC_STRINGS_H

#include <stdint.h>

#include <deque>
#include <string>
#include <string_view>

// A stored text taken apart. For a definition without parent and tag,
// `text` is the stored text itself.
struct TrcKey {
  bool hasParent = false;
  uint16_t parent = 0;
  bool hasTag = false;
  uint8_t tag = 0;
  std::string_view text;  // a view into the text given to trcSplitKey
};

// Splits a stored text. `substring`: it came in a kind-2 block (a parent was
// given), so it reads "$pppp$tt..." or "$pppp..."; otherwise "$tt..." or the
// plain text. A tag of 00 is never written, so "$00" stays part of the text.
// Text that does not have the expected shape is taken as it stands.
TrcKey trcSplitKey(std::string_view stored, bool substring);

struct TrcString {
  bool defined = false;
  bool substring = false;  // defined by a kind-2 block
  uint16_t parent = 0;     // kind 2: the parent id in the block's first number
  uint8_t tag = 0;
  std::string stored;   // the text as the file holds it
  std::string text;     // the caller's text, without parent and tag
  std::string display;  // call names: "outer!call"; otherwise `text`
};

class TrcStrings {
 public:
  // Records the definition of `id` (1 to 65534). The parent's text is taken
  // now, so a later redefinition of the parent id does not rename it.
  void define(uint16_t id, bool substring, uint16_t parent, std::string_view stored);
  // The definition of `id`, or nullptr when it was never defined.
  const TrcString *find(uint16_t id) const {
    return id < table_.size() && table_[id].defined ? &table_[id] : nullptr;
  }
  // A printable name for `id`: its display text, "" for id 0, "#N" when
  // undefined. The view stays valid until `id` is defined again.
  std::string_view name(uint16_t id) {
    if (id != 0 && id < table_.size() && table_[id].defined) return table_[id].display;
    return undefinedName(id);
  }
  // The stored text for `id` as a message: messages are plain texts, even
  // when they begin with a dollar sign.
  std::string_view message(uint16_t id) {
    if (id != 0 && id < table_.size() && table_[id].defined) return table_[id].stored;
    return undefinedMessage(id);
  }

 private:
  TrcString &slot(uint16_t id);
  std::string_view undefinedName(uint16_t id);
  std::string_view undefinedMessage(uint16_t id);

  std::deque<TrcString> table_;  // a deque: growing it leaves earlier views valid
};

#endif  // KUVTRACE_TRC_STRINGS_H
