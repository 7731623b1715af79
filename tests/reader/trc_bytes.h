// tests/reader/trc_bytes.h: hand-made trace file bytes for the reader's tests.
//
// Builds blocks and records from their byte layout, independently of the
// library's writer, so that the reader is tested against the format itself.
// Tests that pin a layout spell the bytes out literally instead.
#ifndef TESTS_READER_TRC_BYTES_H
#define TESTS_READER_TRC_BYTES_H

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes &operator+=(Bytes &a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes operator+(Bytes a, const Bytes &b) {
  return a += b;
}

inline int sizeClass(int64_t n) {
  int32_t v = static_cast<int32_t>(n);
  return v == 0 ? 0 : v < 256 ? 1 : v < 65536 ? 2 : 3;
}

inline void putNumber(Bytes &b, int cls, uint32_t v) {
  const int bytes[] = {0, 1, 2, 4};
  for (int i = 0; i < bytes[cls]; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A block of `kind` with `id`, first number and payload.
inline Bytes block(int kind, uint16_t id, int64_t first, const Bytes &payload = {}) {
  const int fc = sizeClass(first), lc = sizeClass(static_cast<int64_t>(payload.size()));
  Bytes b{static_cast<uint8_t>((kind << 4) | (fc << 2) | lc), static_cast<uint8_t>(id),
          static_cast<uint8_t>(id >> 8)};
  putNumber(b, fc, static_cast<uint32_t>(first));
  putNumber(b, lc, static_cast<uint32_t>(payload.size()));
  return b + payload;
}

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The timer reading of a label made with its file, for a writer at UTC: the
// local time itself (low 32 bits).
inline uint32_t fresh(int64_t localMs) {
  return static_cast<uint32_t>(localMs);
}

// The 28-byte label block.
inline Bytes label(int64_t localMs, uint32_t timer, uint32_t pid = 4321, uint32_t tid = 99) {
  Bytes b{0x01, 0x02, 0x00, 0x18};
  const uint64_t t = static_cast<uint64_t>(localMs * 10000);
  for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(t >> (8 * i)));
  for (uint32_t v : {timer, pid, tid})
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b + Bytes{0x06, 0x71, 0x38, 0x72};
}

inline Bytes str(uint16_t id, std::string_view s) {
  return block(1, id, 0, text(s));
}
inline Bytes sub(uint16_t id, uint16_t parent, std::string_view s) {
  return block(2, id, parent, text(s));
}
inline Bytes enter(uint16_t id, int64_t delta, const Bytes &records = {}) {
  return block(3, id, delta, records);
}
inline Bytes output(uint16_t id, int64_t delta, const Bytes &records = {}) {
  return block(4, id, delta, records);
}
inline Bytes leave(uint16_t id, int64_t delta, const Bytes &records = {}) {
  return block(5, id, delta, records);
}
inline Bytes cycleMark() {
  return {0x00, 0x01, 0x00};
}
inline Bytes placeholder() {
  return {0x30, 0xFF, 0xFF};
}

// A parameter record.
inline Bytes rec(int type, uint16_t name, const Bytes &value) {
  const size_t n = value.size();
  const int cls = n < 14 ? static_cast<int>(n) : n < 256 ? 14 : 15;
  Bytes b{static_cast<uint8_t>((type << 4) | cls), static_cast<uint8_t>(name),
          static_cast<uint8_t>(name >> 8)};
  if (cls >= 14) b.push_back(static_cast<uint8_t>(n));
  if (cls == 15) b.push_back(static_cast<uint8_t>(n >> 8));
  return b + value;
}
inline Bytes le(uint64_t v, int bytes) {
  Bytes b;
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes result(uint32_t r) {
  return rec(3, 0, le(r, 4));
}

// A label and a small traced session: nested calls, a message, a result.
// Local time of the label: 2024-03-05 09:07:00.000.
inline const int64_t kLabelMs = 1709629620000;
inline Bytes smallTrace() {
  return label(kLabelMs, static_cast<uint32_t>(kLabelMs)) + str(1, "token") +
         sub(2, 1, "$0001$01C_Login") + str(3, "hSession") + str(4, "pin") +
         enter(2, 2, rec(3, 3, le(0x1234, 2)) + rec(8, 4, text("0000"))) + sub(5, 1, "$0001check") +
         enter(5, 1) + str(6, "PIN checked") + output(6, 3) + leave(5, 4) +
         leave(2, 300, result(0xA0));
}

#endif  // TESTS_READER_TRC_BYTES_H
