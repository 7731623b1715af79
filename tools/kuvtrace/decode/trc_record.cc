// tools/kuvtrace/decode/trc_record.cc: splitting a payload into parameter records.
//
// A record's length class is honoured for every value type, type 0 included:
// a caller's type code whose low four bits are 0 but whose low eight are not
// (16, 32, ...) still writes value bytes.
#include "trc_record.h"

#include "KUVLog/format/kuv_format.h"

bool trcParseRecords(const uint8_t *payload, uint32_t size, uint64_t at,
                     std::vector<TrcRecord> &out, uint64_t *badOffset) {
  uint32_t q = 0;
  while (q < size) {
    const uint32_t whole = trcRecordSize(payload + q, size - q);
    if (whole > size - q) {
      *badOffset = at + q;
      return false;
    }
    const uint32_t head = trcRecordHeadSize(payload[q]);
    TrcRecord r;
    r.offset = at + q;
    r.type = payload[q] >> 4;
    r.lengthClass = payload[q] & 15;
    r.nameId = static_cast<uint16_t>(payload[q + 1] | (payload[q + 2] << 8));
    r.length = whole - head;
    r.value = payload + q + head;
    q += whole;
    if (trcIsSealedType(r.type)) {
      r.seal = TrcSeal::Sealed;
      if (r.length >= LOG_SEAL_COUNTER_SIZE)
        r.counter = r.value[0] | (r.value[1] << 8) | (r.value[2] << 16) |
                    (static_cast<uint32_t>(r.value[3]) << 24);
    }
    out.push_back(r);
  }
  return true;
}

bool trcCheckRecords(const uint8_t *payload, uint32_t size, uint64_t at, uint64_t *badOffset,
                     bool *sealed) {
  bool any = false;
  uint32_t q = 0;
  while (q < size) {
    const uint32_t whole = trcRecordSize(payload + q, size - q);
    if (whole > size - q) {
      *badOffset = at + q;
      *sealed = any;
      return false;
    }
    any |= trcIsSealedType(payload[q] >> 4);
    q += whole;
  }
  *sealed = any;
  return true;
}
