// KUVLog/log_string.cc: interning texts per trace file cycle.
//
// A name or message is defined in the file once per cycle, as a string block,
// and then named by its 16-bit id. The table of ids is the thread's own; the
// cycle mark (log_cycle.cc) empties it. Also the call start's one-entry cache
// of its outer and call texts, and the parameter names' cache by pointer.
#include <string.h>

#include "KUVLog/log_internal.h"

namespace {

constexpr int32_t kKeySize = 80;  // composed keys are cut to 79 characters

// The key "$%04x$%02x%s", "$%04x%s" or "$%02x%s" of parent, tag and text, cut
// to kKeySize - 1 characters, as bounded formatting would give it, only
// without the formatter's cost at every call start.
void composeKey(char key[kKeySize], uint32_t parentId, uint32_t tag, const char *text) {
  static const char kHex[] = "0123456789abcdef";
  int32_t at = 0;
  if (parentId != 0) {
    key[at++] = '$';
    for (int shift = 12; shift >= 0; shift -= 4) key[at++] = kHex[(parentId >> shift) & 15];
  }
  if (tag != 0) {
    key[at++] = '$';
    key[at++] = kHex[tag >> 4];
    key[at++] = kHex[tag & 15];
  }
  while (at < kKeySize - 1 && *text != '\0') key[at++] = *text++;
  key[at] = '\0';
}

// The name cache entry for a pointer: the caller's literals lie side by side,
// so the multiplication's top bits, which every pointer bit reaches, pick it.
LogNameEntry *nameEntry(LogThread *context, const char *name) {
  static_assert((LOG_NAME_CACHE_SIZE & (LOG_NAME_CACHE_SIZE - 1)) == 0);
  constexpr int kBits = __builtin_ctz(LOG_NAME_CACHE_SIZE);
  const uint64_t spread = reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull;
  return &context->names[spread >> (64 - kBits)];
}

// Whether the caller's text equals a kept copy, compared in place: names are
// a few bytes, and a call to strcmp costs more than they do. Stops at the
// first difference or at the kept copy's end, so it reads no byte of `text`
// beyond its terminator.
inline bool sameText(const char *kept, const char *text) {
  for (;; kept++, text++) {
    if (*kept != *text) return false;
    if (*kept == '\0') return true;
  }
}

}  // namespace

extern "C" {

uint32_t logStringHash(const char *key) {
  // Eight bytes at a time through a multiplication, then a final mix that
  // brings the high bits (where a little-endian load puts a key's last
  // bytes) down to the 32 bits the table keeps.
  constexpr uint64_t kMultiplier = 0xBF58476D1CE4E5B9ull;
  const size_t length = strlen(key);
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    memcpy(&word, key + at, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  memcpy(&tail, key + at, length - at);
  h = (h ^ tail) * kMultiplier;
  h ^= h >> 32;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return static_cast<uint32_t>(h);
}

uint32_t registerString(LogThread *context, uint32_t parentId, const char *text, uint32_t tag) {
  // A null text would stop the process in the table's hash: it counts as "".
  if (text == nullptr) text = "";
  parentId &= 0xFFFF;
  tag &= 0xFF;
  char composed[kKeySize];
  const char *key = text;
  if (parentId != 0 || tag != 0) {
    composeKey(composed, parentId, tag, text);
    key = composed;
  }

  const uintptr_t known = htFind(&context->strings, key);
  if (known != 0) return static_cast<uint32_t>(known);
  // Whatever follows may define an id anew (a failed insertion leaves its id
  // to the next text): the call names kept from before may be out of date.
  context->stringMisses += 1;
  if (context->strings.count >= LOG_MAX_STRING_ID) return 0;
  const size_t keyLength = strlen(key);
  if (keyLength > static_cast<size_t>(INT32_MAX - LOG_LABEL_SIZE)) return 0;

  const uint32_t id = static_cast<uint32_t>(context->strings.count) + 1;
  // The insertion's outcome is not checked: a failed one still defines the
  // string, and the next new string, given the same id, defines it again; the
  // latest definition of an id counts.
  htInsert(&context->strings, key, id);
  BlockBuffer head;
  blockInit(&head, parentId != 0 ? BLOCK_SUBSTRING : BLOCK_STRING, static_cast<int32_t>(parentId),
            static_cast<int32_t>(keyLength), id);
  const struct iovec pieces[2] = {
      {head.data, static_cast<size_t>(head.fill)},
      {const_cast<char *>(key), keyLength},
  };
  if (logWriteBlock(context, pieces, keyLength > 0 ? 2 : 1) == 0) {
    // No definition in the file: the id must not be used, and the text gets
    // its chance again the next time it is registered.
    htRemove(&context->strings, key);
    return 0;
  }
  return id;
}

uint32_t registerCallName(LogThread *context, const char *outer, const char *call, uint32_t tag) {
  if (outer == nullptr) outer = "";
  if (call == nullptr) call = "";
  tag &= 0xFF;
  LogCallNames *last = &context->lastCall;
  // The outer name is the module's and changes seldom: kept apart from the call.
  const bool sameOuter = last->callId != 0 && last->cycle == context->cycle &&
                         last->misses == context->stringMisses && sameText(last->outer, outer);
  if (sameOuter && last->tag == tag && sameText(last->call, call)) return last->callId;

  const uint32_t misses = context->stringMisses;
  const uint32_t outerId = sameOuter ? last->outerId : registerString(context, 0, outer, 0);
  const uint32_t callId = registerString(context, outerId, call, tag);
  // Kept only when both were found in the table: then both definitions are
  // in the file behind the last cycle mark.
  last->callId = 0;
  const size_t outerLength = strnlen(outer, LOG_CALL_NAME_SIZE);
  const size_t callLength = strnlen(call, LOG_CALL_NAME_SIZE);
  if (context->stringMisses != misses || outerId == 0 || callId == 0 ||
      outerLength == LOG_CALL_NAME_SIZE || callLength == LOG_CALL_NAME_SIZE)
    return callId;
  if (!sameOuter) memcpy(last->outer, outer, outerLength + 1);
  memcpy(last->call, call, callLength + 1);
  last->tag = tag;
  last->cycle = context->cycle;
  last->misses = misses;
  last->outerId = outerId;
  last->callId = callId;
  return callId;
}

uint32_t registerName(LogThread *context, const char *name, uint32_t tag) {
  if (name == nullptr) return registerString(context, 0, name, tag);
  tag &= 0xFF;
  LogNameEntry *entry = nameEntry(context, name);
  // The pointer alone proves nothing (the caller may have put another text
  // there since): the text is compared too, which costs less than the table.
  if (entry->name == name && entry->cycle == context->cycle &&
      entry->misses == context->stringMisses && entry->tag == tag && sameText(entry->text, name))
    return entry->id;

  const uint32_t misses = context->stringMisses;
  const uint32_t id = registerString(context, 0, name, tag);
  // Kept only when the table held it, as for the call names.
  entry->name = nullptr;
  const size_t length = strnlen(name, LOG_NAME_TEXT_SIZE);
  if (context->stringMisses != misses || id == 0 || length == LOG_NAME_TEXT_SIZE) return id;
  memcpy(entry->text, name, length + 1);
  entry->name = name;
  entry->tag = static_cast<uint8_t>(tag);
  entry->cycle = context->cycle;
  entry->misses = misses;
  entry->id = static_cast<uint16_t>(id);
  return id;
}

}  // extern "C"
