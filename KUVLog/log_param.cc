// KUVLog/log_param.cc: the parameter operations vdLogNumber, vdLogNumber64,
// vdLogStruct and vdLogBuffer. They turn values into parameter records in the
// thread's pending bytes; record heads are built by the format module and
// protected buffers are enciphered by the seal module.
#include <string.h>

#include <bit>

#include "KUVLog/log_internal.h"

// Numbers and unit arrays are copied as they lie in memory and stored low byte first.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint32_t kValueTypeMask = 0xFF;

bool tracingOn() {
  return logEnabled.load(std::memory_order_relaxed) != 0;
}

// The calling thread's context when it traces, else NULL.
LogThread *tracingContext(const LogErrnoGuard &guard) {
  LogThread *context = guard.context();
  return context != nullptr && context->enabled != 0 ? context : nullptr;
}

// The value type a value is written as: the low 8 bits of the type code, a
// pointer mapped to HEX when set and to NONE when null, then the 4 bits that a
// record head holds. The rules of the record (no value bytes for type 0, the
// signed length rule, a protected record's type) follow those 4 bits, so that
// a record always is what its head says; only the unit-array rules look at all
// 8 (isUnitArray). The tag and flag bits never change the value type.
uint32_t recordValueType(uint32_t type, bool isNull) {
  uint32_t valueType = type & kValueTypeMask;
  if (valueType == LOG_TYPE_PTR) return isNull ? LOG_TYPE_NONE : LOG_TYPE_HEX;
  return valueType & LOG_RECORD_TYPE_MASK;
}

// The shortest length of a 32-bit number. The signed 1- and 2-byte ranges
// stop at -126 and -32766: -127, -128, -32767 and -32768 take the next length.
int32_t numberLength(uint32_t valueType, uint32_t value) {
  if (value == 0) return 0;
  if (valueType == LOG_TYPE_DEC) {
    int32_t v = static_cast<int32_t>(value);
    if (v >= -126 && v <= 127) return 1;
    if (v >= -32766 && v <= 32767) return 2;
    return 4;
  }
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  return 4;
}

void appendNumber(LogThread *context, uint32_t nameId, uint32_t type, uint32_t value) {
  uint32_t valueType = recordValueType(type, value == 0);
  if (valueType == LOG_TYPE_NONE) {
    paramOutRecord(context, nameId, LOG_TYPE_NONE, nullptr, 0);
    return;
  }
  // Low byte first, as the machine stores it: one store, not four.
  uint8_t bytes[4];
  memcpy(bytes, &value, sizeof bytes);
  paramOutRecord(context, nameId, valueType, bytes, numberLength(valueType, value));
}

void appendNumber64(LogThread *context, uint32_t nameId, uint32_t type, uint64_t value) {
  uint32_t valueType = recordValueType(type, value == 0);
  if (valueType == LOG_TYPE_NONE) {
    paramOutRecord(context, nameId, LOG_TYPE_NONE, nullptr, 0);
    return;
  }
  uint8_t bytes[8];
  memcpy(bytes, &value, sizeof bytes);
  paramOutRecord(context, nameId, valueType, bytes, sizeof bytes);
}

// Unit arrays are the codes 10 and 11 themselves: a code that only ends in
// those four bits (0x1A, 0xFB, ...) is a buffer of `count` bytes like any other.
bool isUnitArray(uint32_t type) {
  const uint32_t code = type & kValueTypeMask;
  return code == LOG_TYPE_WCHARS || code == LOG_TYPE_ULONGS;
}

// `count` 16-bit units (type 10) or 32-bit units (type 11, from items 4 bytes
// apart, or 8 with the wide-items flag: their low halves), plain or sealed.
void appendUnits(LogThread *context, uint32_t nameId, uint32_t type, const uint8_t *buffer,
                 int32_t count) {
  const uint32_t code = type & kValueTypeMask;
  const bool secure = (type & LOG_TYPE_SECURE) != 0;
  const int32_t unit = code == LOG_TYPE_WCHARS ? 2 : 4;
  const int32_t stride = unit == 4 && (type & LOG_TYPE_WIDE_ITEMS) != 0 ? 8 : unit;
  // Cut to what the record can say; a sealed value also holds its counter.
  const int32_t limit = (secure ? LOG_MAX_SEALED_LENGTH : LOG_MAX_VALUE_LENGTH) / unit;
  if (count > limit) count = limit;
  const int32_t length = count * unit;
  uint8_t *value = secure ? logSealedRecord(context, nameId, LOG_TYPE_SEALED_BYTES, length)
                          : paramOutRecord(context, nameId, code, nullptr, length);
  if (value == nullptr) return;
  const uint8_t *units = buffer;
  if (stride != unit) {
    for (int32_t i = 0; i < count; i++) memcpy(value + 4 * i, buffer + stride * i, 4);
    units = value;
  }
  if (secure)
    logSealEncipher(context, value, units, length);  // in place when gathered
  else if (units == buffer)
    memcpy(value, buffer, length);
}

void appendBuffer(LogThread *context, uint32_t nameId, uint32_t type, const uint8_t *buffer,
                  int32_t count) {
  uint32_t valueType = recordValueType(type, false);
  // A record cannot say more than its length bytes hold: longer values are
  // cut to the limit, so a reader never loses its place.
  if (count < 0) count = 0;
  if (isUnitArray(type)) {
    appendUnits(context, nameId, type, buffer, count);
  } else if (valueType == LOG_TYPE_NONE) {
    paramOutRecord(context, nameId, LOG_TYPE_NONE, nullptr, 0);
  } else if ((type & LOG_TYPE_SECURE) != 0) {
    logSealedBuffer(context, nameId, valueType, buffer, count);
  } else {
    if (count > LOG_MAX_VALUE_LENGTH) count = LOG_MAX_VALUE_LENGTH;
    paramOutRecord(context, nameId, valueType, buffer, count);
  }
}

}  // namespace

extern "C" {

intptr_t vdLogNumber(intptr_t gate, const char *name, uint32_t type, uint32_t value) {
  if (gate == 0 || !tracingOn()) return 0;
  LogErrnoGuard keepErrno;
  if (LogThread *context = tracingContext(keepErrno)) {
    uint32_t nameId = registerName(context, name, (type >> 16) & 0xFF);
    appendNumber(context, nameId, type, value);
  }
  return 0;
}

intptr_t vdLogNumber64(intptr_t gate, const char *name, uint32_t type, uint64_t value) {
  if (gate == 0 || !tracingOn()) return 0;
  LogErrnoGuard keepErrno;
  if (LogThread *context = tracingContext(keepErrno)) {
    uint32_t nameId = registerName(context, name, (type >> 16) & 0xFF);
    appendNumber64(context, nameId, type, value);
  }
  return 0;
}

intptr_t vdLogStruct(intptr_t gate, const char *name, vdLogStructFn callback, const void *structure,
                     uint32_t size) {
  if (!tracingOn()) return 0;
  if (structure == nullptr) return vdLogNumber(gate, name, LOG_TYPE_PTR, 0);
  if (gate == 0) return 0;
  LogErrnoGuard keepErrno;
  if (LogThread *context = tracingContext(keepErrno)) {
    uint32_t nameId = registerName(context, name, 0);
    paramOutRecord(context, nameId, LOG_TYPE_STRUCT_BEGIN, nullptr, 0);
    if (callback != nullptr) {
      // The members are traced by the callback's own operations on this
      // thread, one after the other: no interruption, so not busy meanwhile.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      keepErrno.busy.tls->nesting -= 1;
      callback(gate, structure, size);
      keepErrno.busy.tls->nesting += 1;
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    // Written whatever the callback did, so that every begin has its end.
    paramOutRecord(context, nameId, LOG_TYPE_STRUCT_END, nullptr, 0);
  }
  return 0;
}

intptr_t vdLogBuffer(intptr_t gate, const char *name, uint32_t type, const void *buffer,
                     int32_t count) {
  if (!tracingOn()) return 0;
  if (buffer == nullptr) return vdLogNumber(gate, name, LOG_TYPE_PTR, 0);
  if (gate == 0) return 0;
  LogErrnoGuard keepErrno;
  if (LogThread *context = tracingContext(keepErrno)) {
    // A protected value may tag its name with what its sealed bytes hold.
    const uint32_t tag =
        (type & LOG_TYPE_SECURE) != 0 ? logSealedNameTag(recordValueType(type, false)) : 0;
    uint32_t nameId = registerString(context, 0, name, tag);
    appendBuffer(context, nameId, type, static_cast<const uint8_t *>(buffer), count);
  }
  return 0;
}

}  // extern "C"
