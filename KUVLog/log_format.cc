// KUVLog/log_format.cc: the byte layout of trace file blocks and records.
//
// The one place that turns numbers into file bytes, and file bytes back into
// numbers for the rewrite: block heads, size and length classes, the label,
// cycle mark, placeholder and key-info blocks, parameter record heads. The
// constants of the format are KUVLog/format/kuv_format.h's. Writing happens
// elsewhere (logWriteBlock); nothing here touches the file except outKeyInfo,
// which hands its three pieces over as one block.
#include <string.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

void putLittle(BlockBuffer *block, uint64_t value, int32_t bytes) {
  for (int32_t i = 0; i < bytes; i++)
    block->data[block->fill++] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" {

uint32_t logThreadId(void) {
  // pthread_t is an integer on glibc and a pointer elsewhere: either converts.
  return static_cast<uint32_t>((uintptr_t)pthread_self());
}

int32_t blockSizeClass(int32_t number) {
  if (number == 0) return 0;
  if (number < 256) return 1;  // every negative number too: its low byte alone
  if (number < 65536) return 2;
  return 3;
}

int32_t blockClassBytes(int32_t sizeClass) {
  return LOG_CLASS_BYTES[sizeClass & 3];
}

void outParam(BlockBuffer *block, int32_t sizeClass, int32_t number) {
  putLittle(block, static_cast<uint32_t>(number), blockClassBytes(sizeClass));
}

void blockInit(BlockBuffer *block, int32_t kind, int32_t firstNumber, int32_t payloadLength,
               uint32_t id) {
  block->fill = blockWriteHead(block->data, kind, firstNumber, payloadLength, id);
}

int32_t blockHeadSize(int32_t firstNumber, int32_t payloadLength) {
  return LOG_HEAD_MIN_SIZE + blockClassBytes(blockSizeClass(firstNumber)) +
         blockClassBytes(blockSizeClass(payloadLength));
}

int32_t blockWriteHead(uint8_t *out, int32_t kind, int32_t firstNumber, int32_t payloadLength,
                       uint32_t id) {
  const int32_t firstClass = blockSizeClass(firstNumber);
  const int32_t lengthClass = blockSizeClass(payloadLength);
  // Stored byte by byte where the head goes: assembled elsewhere and copied
  // in wider words, the narrow stores would stall the copy's loads.
  int32_t at = 0;
  out[at++] = logHeaderByte(kind, firstClass, lengthClass);
  out[at++] = static_cast<uint8_t>(id);
  out[at++] = static_cast<uint8_t>(id >> 8);
  for (int32_t i = 0; i < blockClassBytes(firstClass); i++)
    out[at++] = static_cast<uint8_t>(static_cast<uint32_t>(firstNumber) >> (8 * i));
  for (int32_t i = 0; i < blockClassBytes(lengthClass); i++)
    out[at++] = static_cast<uint8_t>(static_cast<uint32_t>(payloadLength) >> (8 * i));
  return at;
}

void blockLabel(BlockBuffer *block, int64_t localMs, uint32_t timerMs) {
  blockInit(block, BLOCK_CONTROL, 0, LOG_LABEL_PAYLOAD_SIZE, CTRL_LABEL);
  // The multiplication wraps rather than overflows.
  putLittle(block, static_cast<uint64_t>(localMs) * LOG_LABEL_TIME_UNITS, 8);
  putLittle(block, timerMs, 4);
  putLittle(block, static_cast<uint32_t>(getpid()), 4);
  putLittle(block, logThreadId(), 4);
  for (uint8_t byte : LOG_LABEL_SIGNATURE) block->data[block->fill++] = byte;
}

void blockCycleMark(BlockBuffer *block) {
  blockInit(block, BLOCK_CONTROL, 0, 0, CTRL_CYCLE_MARK);
}

void blockPlaceholders(uint8_t *out, int32_t count) {
  BlockBuffer placeholder;
  blockInit(&placeholder, BLOCK_ENTER, 0, 0, STALE_ID);
  for (int32_t i = 0; i < count; i++)
    memcpy(out + i * LOG_PLACEHOLDER_SIZE, placeholder.data, LOG_PLACEHOLDER_SIZE);
}

bool blockReadHead(const uint8_t *bytes, int64_t have, BlockHead *head) {
  if (have < LOG_HEAD_MIN_SIZE || (bytes[0] >> 4) > LOG_LAST_KIND) return false;
  const int32_t firstBytes = blockClassBytes(bytes[0] >> 2);
  const int32_t lengthBytes = blockClassBytes(bytes[0]);
  head->kind = bytes[0] >> 4;
  head->id = static_cast<uint32_t>(bytes[1] | bytes[2] << 8);
  head->headSize = LOG_HEAD_MIN_SIZE + firstBytes + lengthBytes;
  if (have < head->headSize) return false;
  uint32_t payload = 0;
  for (int32_t i = 0; i < lengthBytes; i++)
    payload |= static_cast<uint32_t>(bytes[LOG_HEAD_MIN_SIZE + firstBytes + i]) << (8 * i);
  head->length = head->headSize + static_cast<int64_t>(payload);
  return true;
}

int32_t blockRecordHeadSize(uint32_t type, int32_t valueLength) {
  if ((type & LOG_RECORD_TYPE_MASK) == 0 || valueLength < LOG_LENGTH_CLASS_BYTE)
    return LOG_RECORD_HEAD_MIN_SIZE;
  return valueLength > 255 ? 5 : 4;
}

int32_t blockRecordHead(uint8_t head[LOG_RECORD_HEAD_MAX_SIZE], uint32_t nameId, uint32_t type,
                        int32_t valueLength) {
  int32_t n = valueLength;
  if ((type & LOG_RECORD_TYPE_MASK) == 0) n = 0;  // a type-0 record never has value bytes
  int32_t lengthClass =
      n < LOG_LENGTH_CLASS_BYTE ? n : (n > 255 ? LOG_LENGTH_CLASS_WORD : LOG_LENGTH_CLASS_BYTE);
  int32_t length = 0;
  head[length++] = static_cast<uint8_t>((type << 4) | static_cast<uint32_t>(lengthClass));
  head[length++] = static_cast<uint8_t>(nameId);
  head[length++] = static_cast<uint8_t>(nameId >> 8);
  if (lengthClass >= LOG_LENGTH_CLASS_BYTE) head[length++] = static_cast<uint8_t>(n);
  if (lengthClass == LOG_LENGTH_CLASS_WORD) head[length++] = static_cast<uint8_t>(n >> 8);
  return length;
}

int outKeyInfo(LogThread *context) {
  BlockBuffer head;
  blockInit(&head, BLOCK_CONTROL, 0, LOG_KEY_INFO_PAYLOAD_SIZE, CTRL_KEY_INFO);
  const struct iovec pieces[3] = {
      {head.data, static_cast<size_t>(head.fill)},
      {context->wrappedKey, LOG_WRAPPED_KEY_SIZE},
      {context->initialCounter, LOG_COUNTER_BLOCK_SIZE},
  };
  return logWriteBlock(context, pieces, 3);
}

}  // extern "C"
