// tools/kuvtrace/decode/trc_record.h: the parameter records inside an enter, message
// or leave block's payload.
//
// Splits a payload into records and says where it stops being whole records.
// It does not name, unseal or format them (trc_decode, trc_value).
#ifndef KUVTRACE_TRC_RECORD_H
#define KUVTRACE_TRC_RECORD_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "KUVLog/format/kuv_format.h"

// How far a protected record got.
enum class TrcSeal : uint8_t {
  None,      // not a protected type
  Sealed,    // no key for it, or it is too short to hold its counter
  Unsealed,  // `plain` holds the deciphered bytes
};

struct TrcRecord {
  uint64_t offset;       // file offset of the record header
  uint8_t type;          // value type, bits 7-4 of the header (0-15)
  uint8_t lengthClass;   // bits 3-0 of the header
  uint16_t nameId;       // string id of the name, 0 for none
  uint32_t length;       // value length n
  const uint8_t *value;  // the n value bytes as stored
  TrcSeal seal = TrcSeal::None;
  uint32_t counter = 0;            // protected types: the block counter of the first block
  const uint8_t *plain = nullptr;  // Unsealed: length - 4 deciphered bytes
  // A sealed-bytes record whose name carries the tag 10 or 11 held UTF-16
  // text or 32-bit units: LOG_TYPE_WCHARS or LOG_TYPE_ULONGS; 0 otherwise.
  uint8_t sealedAs = 0;
};

// The head of a record that begins with `header`: header byte, name id and
// the length bytes its length class says (LOG_RECORD_HEAD_MIN_SIZE to
// LOG_RECORD_HEAD_MAX_SIZE bytes).
inline uint32_t trcRecordHeadSize(uint8_t header) {
  const uint32_t lengthClass = header & 15;
  return lengthClass < LOG_LENGTH_CLASS_BYTE    ? LOG_RECORD_HEAD_MIN_SIZE
         : lengthClass == LOG_LENGTH_CLASS_BYTE ? LOG_RECORD_HEAD_MIN_SIZE + 1
                                                : LOG_RECORD_HEAD_MAX_SIZE;
}

// The whole size of the record at `p` (head and value), reading
// LOG_RECORD_HEAD_MAX_SIZE bytes from `p` whatever its length class.
inline uint32_t trcRecordSizeAhead(const uint8_t *p) {
  const uint32_t lengthClass = p[0] & 15;
  const uint32_t n = lengthClass < LOG_LENGTH_CLASS_BYTE    ? lengthClass
                     : lengthClass == LOG_LENGTH_CLASS_BYTE ? p[3]
                                                            : p[3] | (p[4] << 8);
  return trcRecordHeadSize(p[0]) + n;
}

// The same for a record of which `avail` >= 1 bytes are there: a size above
// `avail` means the record runs past the payload.
inline uint32_t trcRecordSize(const uint8_t *p, uint32_t avail) {
  if (avail >= LOG_RECORD_HEAD_MAX_SIZE) return trcRecordSizeAhead(p);
  // A head cut here reads as a value of length 0: still too long.
  uint8_t head[LOG_RECORD_HEAD_MAX_SIZE] = {};
  memcpy(head, p, avail);
  return trcRecordSizeAhead(head);
}

// Value types that carry an enciphered value behind a 4-byte counter.
inline bool trcIsSealedType(uint8_t type) {
  return type == LOG_TYPE_SEALED_CHARS || type == LOG_TYPE_SEALED_BYTES;
}

// Appends the records of `payload` (`size` bytes at file offset `at`) to
// `out`. Returns true when the payload is whole records; false when the
// record at `*badOffset` runs past its end (the records before it are kept).
bool trcParseRecords(const uint8_t *payload, uint32_t size, uint64_t at,
                     std::vector<TrcRecord> &out, uint64_t *badOffset);

// The same framing without keeping the records: whether the payload is
// whole records (else `*badOffset` as above), and in `*sealed` whether one
// of them is of a sealed type.
bool trcCheckRecords(const uint8_t *payload, uint32_t size, uint64_t at, uint64_t *badOffset,
                     bool *sealed);

#endif  // KUVTRACE_TRC_RECORD_H
