// KUVLog/log_pending.cc: the pending parameter records of a thread and the
// timed blocks (enter, message, leave) that carry them into the file.
//
// Records wait here until the next timed block; the pending bytes are only
// ever made of whole records. Their byte layout is log_format.cc's.
#include <string.h>

#include "KUVLog/log_internal.h"

namespace {

// Sizes of the whole pending block, head room included.
constexpr int32_t kMinPendingBlock = 64;
// The pending block stays from one block to the next up to this size, so that
// a call costs no allocation; one grown by a large value is given back.
constexpr int32_t kKeptPendingBlock = 4096;

constexpr int32_t kRoom = LOG_PENDING_HEAD_ROOM;
static_assert(kRoom >= 11, "a block head takes up to 11 bytes");

// The counted block that holds the pending records, head room first.
uint8_t *pendingBlock(const LogThread *context) {
  return context->pending != nullptr ? context->pending - kRoom : nullptr;
}

// Copies `n` bytes, n <= 16, without a library call: record heads and
// numbers are a few bytes, and a call to memcpy costs more than they do.
inline void copySmall(uint8_t *to, const uint8_t *from, size_t n) {
  if (n >= 8) {
    uint64_t first, last;
    memcpy(&first, from, 8);
    memcpy(&last, from + n - 8, 8);
    memcpy(to, &first, 8);
    memcpy(to + n - 8, &last, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    memcpy(&first, from, 4);
    memcpy(&last, from + n - 4, 4);
    memcpy(to, &first, 4);
    memcpy(to + n - 4, &last, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

inline void copyBytes(uint8_t *to, const void *from, size_t n) {
  if (n <= 16) {
    copySmall(to, static_cast<const uint8_t *>(from), n);
  } else {
    memcpy(to, from, n);
  }
}

}  // namespace

extern "C" {

uint8_t *outBuffered(LogThread *context, const void *source, int32_t length) {
  if (length < 0 || length > INT32_MAX - context->pendingSize) return nullptr;
  const int32_t need = context->pendingSize + length;
  if (need <= 0) return nullptr;
  const int32_t capacity = context->pendingCapacity;
  if (need > capacity) {
    if (need > INT32_MAX - kRoom) return nullptr;
    // Grown by doubling, so that a call's records cost a few copies, not one
    // copy of everything pending per record.
    const int32_t needBlock = need + kRoom;
    int32_t size = capacity + kRoom < kMinPendingBlock ? kMinPendingBlock : capacity + kRoom;
    while (size < needBlock) size = size > INT32_MAX / 2 ? needBlock : size * 2;
    uint8_t *block = static_cast<uint8_t *>(std_malloc(size));
    if (block == nullptr && size > needBlock) {
      size = needBlock;
      block = static_cast<uint8_t *>(std_malloc(size));
    }
    if (block == nullptr) return nullptr;
    if (context->pending != nullptr) memcpy(block + kRoom, context->pending, context->pendingSize);
    std_free(pendingBlock(context));
    context->pending = block + kRoom;
    context->pendingCapacity = size - kRoom;
  }
  uint8_t *at = context->pending + context->pendingSize;
  if (source != nullptr && length > 0) copyBytes(at, source, static_cast<size_t>(length));
  context->pendingSize = need;
  return at;
}

uint8_t *paramOutRecord(LogThread *context, uint32_t nameId, uint32_t type, const void *value,
                        int32_t valueLength) {
  if (valueLength < 0 || valueLength > LOG_MAX_VALUE_LENGTH) return nullptr;
  if ((type & LOG_RECORD_TYPE_MASK) == 0) valueLength = 0;
  const int32_t headLength = blockRecordHeadSize(type, valueLength);
  // Head and value are taken in one append: either both are pending or neither.
  uint8_t *record = outBuffered(context, nullptr, headLength + valueLength);
  if (record == nullptr) return nullptr;
  blockRecordHead(record, nameId, type, valueLength);
  if (value != nullptr && valueLength > 0)
    copyBytes(record + headLength, value, static_cast<size_t>(valueLength));
  return record + headLength;
}

void paramOutBuffered(LogThread *context, uint32_t nameId, uint32_t type, int32_t valueLength) {
  if (valueLength < 0 || valueLength > LOG_MAX_VALUE_LENGTH) return;
  uint8_t head[8];  // 3 to 5 bytes used: copySmall may read 8
  const int32_t headLength = blockRecordHead(head, nameId, type, valueLength);
  uint8_t *at = outBuffered(context, nullptr, headLength);
  if (at != nullptr) copySmall(at, head, static_cast<size_t>(headLength));
}

void logDropPending(LogThread *context) {
  std_free(pendingBlock(context));
  context->pending = nullptr;
  context->pendingSize = 0;
  context->pendingCapacity = 0;
}

void logEmptyPending(LogThread *context) {
  // No record enciphered under the thread's key is pending from here on: the
  // moment to replace a key near the end of its counter.
  logSealRenewDue(context);
  // The kept bytes are records that were due for the file anyway: protected
  // buffers enter them enciphered. A released block is cleared by std_free.
  if (context->pendingCapacity + kRoom > kKeptPendingBlock) {
    logDropPending(context);
    return;
  }
  context->pendingSize = 0;
}

int flushBuffered(LogThread *context, const BlockBuffer *head) {
  int written;
  if (context->pending == nullptr) {
    written = logWriteBuffer(context, head->data, static_cast<size_t>(head->fill));
  } else if (head->fill > kRoom) {
    const struct iovec pieces[2] = {
        {const_cast<uint8_t *>(head->data), static_cast<size_t>(head->fill)},
        {context->pending, static_cast<size_t>(context->pendingSize)},
    };
    written = logWriteBlock(context, pieces, 2);
  } else {
    // The head goes into the room in front of the records: one buffer, one write.
    uint8_t *block = context->pending - head->fill;
    copySmall(block, head->data, static_cast<size_t>(head->fill));
    written =
        logWriteBuffer(context, block,
                       static_cast<size_t>(head->fill) + static_cast<size_t>(context->pendingSize));
  }
  logEmptyPending(context);
  return written;
}

int logTimedBlock(LogThread *context, int32_t kind, uint32_t id) {
  // Both are low 32 bits of the timer: the 32-bit difference is right across
  // their wrap, and negative when the wall clock stepped back.
  const int32_t delta = static_cast<int32_t>(context->timeNow - context->timeLast);
  int written;
  if (context->pending != nullptr) {
    // The head is written straight into the room in front of the records.
    const int32_t headLength = blockHeadSize(delta, context->pendingSize);
    uint8_t *block = context->pending - headLength;
    blockWriteHead(block, kind, delta, context->pendingSize, id);
    written =
        logWriteBuffer(context, block, static_cast<size_t>(headLength + context->pendingSize));
    logEmptyPending(context);
  } else {
    BlockBuffer head;
    blockInit(&head, kind, delta, 0, id);
    written = flushBuffered(context, &head);
  }
  // A lost block leaves the delta counting on from the last block in the file.
  if (written != 0) context->timeLast = context->timeNow;
  return written;
}

}  // extern "C"
