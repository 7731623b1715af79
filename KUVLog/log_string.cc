// KUVLog/log_string.cc: interning texts per trace file cycle.
//
// A name or message is defined in the file once per cycle, as a string block,
// and then named by its 16-bit id. The table of ids is the thread's own; the
// cycle mark (log_cycle.cc) empties it. Also the call start's one-entry cache
// of its outer and call texts.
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

}  // namespace

extern "C" {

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
  if (last->callId != 0 && last->cycle == context->cycle && last->misses == context->stringMisses &&
      last->tag == tag && strcmp(last->outer, outer) == 0 && strcmp(last->call, call) == 0)
    return last->callId;

  const uint32_t misses = context->stringMisses;
  const uint32_t outerId = registerString(context, 0, outer, 0);
  const uint32_t callId = registerString(context, outerId, call, tag);
  // Kept only when both were found in the table: then both definitions are
  // in the file behind the last cycle mark.
  last->callId = 0;
  const size_t outerLength = strnlen(outer, LOG_CALL_NAME_SIZE);
  const size_t callLength = strnlen(call, LOG_CALL_NAME_SIZE);
  if (context->stringMisses != misses || outerId == 0 || callId == 0 ||
      outerLength == LOG_CALL_NAME_SIZE || callLength == LOG_CALL_NAME_SIZE)
    return callId;
  memcpy(last->outer, outer, outerLength + 1);
  memcpy(last->call, call, callLength + 1);
  last->tag = tag;
  last->cycle = context->cycle;
  last->misses = misses;
  last->callId = callId;
  return callId;
}

}  // extern "C"
