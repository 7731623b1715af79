// tools/kuvtrace/trc_record.cc: splitting a payload into parameter records.
//
// A record's length class is honoured for every value type, type 0 included:
// a caller's type code whose low four bits are 0 but whose low eight are not
// (16, 32, ...) still writes value bytes.
#include "trc_record.h"

#include "KUVLog/KUVLog.h"

bool trcIsSealedType(uint8_t type) {
  return type == LOG_TYPE_SEALED_CHARS || type == LOG_TYPE_SEALED_BYTES;
}

bool trcParseRecords(const uint8_t *payload, uint32_t size, uint64_t at,
                     std::vector<TrcRecord> &out, uint64_t *badOffset) {
  uint32_t q = 0;
  while (q < size) {
    const uint32_t start = q;
    auto bad = [&] {
      *badOffset = at + start;
      return false;
    };
    if (size - q < 3) return bad();
    TrcRecord r;
    r.offset = at + q;
    r.type = payload[q] >> 4;
    r.lengthClass = payload[q] & 15;
    r.nameId = static_cast<uint16_t>(payload[q + 1] | (payload[q + 2] << 8));
    q += 3;
    if (r.lengthClass < 14) {
      r.length = r.lengthClass;
    } else if (r.lengthClass == 14) {
      if (size - q < 1) return bad();
      r.length = payload[q++];
    } else {
      if (size - q < 2) return bad();
      r.length = payload[q] | (payload[q + 1] << 8);
      q += 2;
    }
    if (size - q < r.length) return bad();
    r.value = payload + q;
    q += r.length;
    if (trcIsSealedType(r.type)) {
      r.seal = TrcSeal::Sealed;
      if (r.length >= 4)
        r.counter = r.value[0] | (r.value[1] << 8) | (r.value[2] << 16) |
                    (static_cast<uint32_t>(r.value[3]) << 24);
    }
    out.push_back(r);
  }
  return true;
}
