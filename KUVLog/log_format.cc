// KUVLog/log_format.cc: the byte layout of trace file blocks and records.
//
// The one place that turns numbers into file bytes: block heads, size and
// length classes, the label and key-info blocks, parameter record heads.
// Writing happens elsewhere (logWriteBlock); nothing here touches the file
// except outKeyInfo, which hands its three pieces over as one block.
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

const uint8_t kLabelSignature[4] = {0x06, 0x71, 0x38, 0x72};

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
  static const int32_t kBytes[4] = {0, 1, 2, 4};
  return kBytes[sizeClass & 3];
}

void outParam(BlockBuffer *block, int32_t sizeClass, int32_t number) {
  putLittle(block, static_cast<uint32_t>(number), blockClassBytes(sizeClass));
}

void blockInit(BlockBuffer *block, int32_t kind, int32_t firstNumber, int32_t payloadLength,
               uint32_t id) {
  block->fill = blockWriteHead(block->data, kind, firstNumber, payloadLength, id);
}

int32_t blockHeadSize(int32_t firstNumber, int32_t payloadLength) {
  return 3 + blockClassBytes(blockSizeClass(firstNumber)) +
         blockClassBytes(blockSizeClass(payloadLength));
}

int32_t blockWriteHead(uint8_t *out, int32_t kind, int32_t firstNumber, int32_t payloadLength,
                       uint32_t id) {
  const int32_t firstClass = blockSizeClass(firstNumber);
  const int32_t lengthClass = blockSizeClass(payloadLength);
  // Stored byte by byte where the head goes: assembled elsewhere and copied
  // in wider words, the narrow stores would stall the copy's loads.
  int32_t at = 0;
  out[at++] = static_cast<uint8_t>((kind << 4) | (firstClass << 2) | lengthClass);
  out[at++] = static_cast<uint8_t>(id);
  out[at++] = static_cast<uint8_t>(id >> 8);
  for (int32_t i = 0; i < blockClassBytes(firstClass); i++)
    out[at++] = static_cast<uint8_t>(static_cast<uint32_t>(firstNumber) >> (8 * i));
  for (int32_t i = 0; i < blockClassBytes(lengthClass); i++)
    out[at++] = static_cast<uint8_t>(static_cast<uint32_t>(payloadLength) >> (8 * i));
  return at;
}

void blockLabel(BlockBuffer *block, int64_t localMs, uint32_t timerMs) {
  blockInit(block, BLOCK_CONTROL, 0, LOG_LABEL_SIZE - 4, CTRL_LABEL);
  // 100-nanosecond units; the multiplication wraps rather than overflows.
  putLittle(block, static_cast<uint64_t>(localMs) * 10000u, 8);
  putLittle(block, timerMs, 4);
  putLittle(block, static_cast<uint32_t>(getpid()), 4);
  putLittle(block, logThreadId(), 4);
  for (uint8_t byte : kLabelSignature) block->data[block->fill++] = byte;
}

int32_t blockRecordHeadSize(uint32_t type, int32_t valueLength) {
  if ((type & LOG_RECORD_TYPE_MASK) == 0 || valueLength < 14) return 3;
  return valueLength > 255 ? 5 : 4;
}

int32_t blockRecordHead(uint8_t head[5], uint32_t nameId, uint32_t type, int32_t valueLength) {
  int32_t n = valueLength;
  if ((type & LOG_RECORD_TYPE_MASK) == 0) n = 0;  // a type-0 record never has value bytes
  int32_t lengthClass = n < 14 ? n : (n > 255 ? 15 : 14);
  int32_t length = 0;
  head[length++] = static_cast<uint8_t>((type << 4) | static_cast<uint32_t>(lengthClass));
  head[length++] = static_cast<uint8_t>(nameId);
  head[length++] = static_cast<uint8_t>(nameId >> 8);
  if (lengthClass >= 14) head[length++] = static_cast<uint8_t>(n);
  if (lengthClass == 15) head[length++] = static_cast<uint8_t>(n >> 8);
  return length;
}

int outKeyInfo(LogThread *context) {
  BlockBuffer head;
  blockInit(&head, BLOCK_CONTROL, 0, LOG_WRAPPED_KEY_SIZE + LOG_COUNTER_BLOCK_SIZE, CTRL_KEY_INFO);
  const struct iovec pieces[3] = {
      {head.data, static_cast<size_t>(head.fill)},
      {context->wrappedKey, LOG_WRAPPED_KEY_SIZE},
      {context->initialCounter, LOG_COUNTER_BLOCK_SIZE},
  };
  return logWriteBlock(context, pieces, 3);
}

}  // extern "C"
