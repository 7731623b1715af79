// bench/suite/blocks.cc: block heads of trace file bytes.
//
// A head is the header byte, a 16-bit id, then the first number and the
// payload length in 0, 1, 2 or 4 bytes as their size classes say.
#include "bench/suite/blocks.h"

#include "KUVLog/format/kuv_format.h"

static size_t classBytes(int sizeClass) {
  return size_t(LOG_CLASS_BYTES[sizeClass & 3]);
}

static uint32_t readNumber(const uint8_t *p, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; i++) value |= uint32_t(p[i]) << (8 * i);
  return value;
}

bool blocksSplit(const uint8_t *bytes, size_t length, std::vector<TraceBlock> *blocks) {
  size_t at = 0;
  while (at < length) {
    if (length - at < LOG_HEAD_MIN_SIZE) return false;
    const uint8_t header = bytes[at];
    const size_t first = classBytes((header >> 2) & 3);
    const size_t size = classBytes(header & 3);
    const size_t head = LOG_HEAD_MIN_SIZE + first + size;
    if (length - at < head) return false;
    const size_t payload = readNumber(bytes + at + LOG_HEAD_MIN_SIZE + first, size);
    if (length - at - head < payload) return false;
    blocks->push_back(TraceBlock{at, head, payload, header >> 4});
    at += head + payload;
  }
  return true;
}
