// TOOL/result.cc: C library error numbers and PC/SC results as the tool
// library's TOOL_E_* result codes. Pure functions; no state.
#include <errno.h>

#include "TOOL/Tool.h"

namespace {

// PC/SC results by their standard values.
enum : uint32_t {
  SCARD_S_SUCCESS = 0x00000000,
  SCARD_E_CANCELLED = 0x80100002,
  SCARD_E_INVALID_HANDLE = 0x80100003,
  SCARD_E_INVALID_PARAMETER = 0x80100004,
  SCARD_E_NO_MEMORY = 0x80100006,
  SCARD_E_INSUFFICIENT_BUFFER = 0x80100008,
  SCARD_E_UNKNOWN_READER = 0x80100009,
  SCARD_E_TIMEOUT = 0x8010000A,
  SCARD_E_SHARING_VIOLATION = 0x8010000B,
  SCARD_E_NO_SMARTCARD = 0x8010000C,
  SCARD_E_UNKNOWN_CARD = 0x8010000D,
  SCARD_E_PROTO_MISMATCH = 0x8010000F,
  SCARD_E_NOT_READY = 0x80100010,
  SCARD_E_INVALID_VALUE = 0x80100011,
  SCARD_E_SYSTEM_CANCELLED = 0x80100012,
  SCARD_E_READER_UNAVAILABLE = 0x80100017,
  SCARD_W_UNSUPPORTED_CARD = 0x80100065,
  SCARD_W_UNRESPONSIVE_CARD = 0x80100066,
  SCARD_W_UNPOWERED_CARD = 0x80100067,
  SCARD_W_RESET_CARD = 0x80100068,
  SCARD_W_REMOVED_CARD = 0x80100069,
};

}  // namespace

extern "C" {

// Takes a positive errno value or 0, such as the result of std_delete. A bare -1 from a failed
// call is not an error number and ends in the default, so pass errno itself.
uint32_t convertErrLibC(int32_t err) {
  switch (err) {
    case 0:
      return 0;
    case EPERM:
    case EACCES:
      return TOOL_E_ACCESS_DENIED;
    case ENOENT:
      return TOOL_E_NOT_FOUND;
    case ENOMEM:
      return TOOL_E_NO_MEMORY;
    case EEXIST:
      return TOOL_E_EXISTS;
    case EINVAL:
      return TOOL_E_INVALID_ARG;
    // A separate EOPNOTSUPP label would be a duplicate case there and fail to compile.
    case ENOTSUP:  // the same number as EOPNOTSUPP on Linux
    case ENOSYS:
      return TOOL_E_NOT_SUPPORTED;
    // Anything unlisted loses its detail here: EFAULT, which std_delete gives for a null path,
    // becomes TOOL_E_FAILED.
    default:
      return TOOL_E_FAILED;
  }
}

// Many codes share one result, so the original cannot be recovered from it. The switch is on a
// plain integer, so the compiler does not report an enumerator left without a case.
uint32_t convertErrScard(uint32_t scardResult) {
  switch (scardResult) {
    case SCARD_S_SUCCESS:
      return 0;
    case SCARD_E_CANCELLED:
      return TOOL_E_CANCELLED;
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_INVALID_PARAMETER:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_INVALID_VALUE:
      return TOOL_E_INVALID_ARG;
    case SCARD_E_NO_MEMORY:
      return TOOL_E_NO_MEMORY;
    case SCARD_E_INSUFFICIENT_BUFFER:
      return TOOL_E_BUFFER_TOO_SMALL;
    case SCARD_E_TIMEOUT:
    case SCARD_E_SHARING_VIOLATION:
    case SCARD_E_NOT_READY:
    case SCARD_W_UNRESPONSIVE_CARD:
    case SCARD_W_UNPOWERED_CARD:
    // A reset card counts as busy, while a removed one has its own result below.
    case SCARD_W_RESET_CARD:
      return TOOL_E_DEVICE_BUSY;
    case SCARD_E_NO_SMARTCARD:
    // Differs from SCARD_E_CANCELLED: 0x80100002 gives TOOL_E_CANCELLED, but 0x80100012 gives
    // TOOL_E_NO_CARD.
    case SCARD_E_SYSTEM_CANCELLED:
      return TOOL_E_NO_CARD;
    case SCARD_E_UNKNOWN_CARD:
    case SCARD_E_PROTO_MISMATCH:
    case SCARD_W_UNSUPPORTED_CARD:
      return TOOL_E_UNSUPPORTED_CARD;
    case SCARD_E_READER_UNAVAILABLE:
      return TOOL_E_READER_UNAVAILABLE;
    case SCARD_W_REMOVED_CARD:
      return TOOL_E_CARD_REMOVED;
    // Codes outside the enum, such as 0x80100001, end here and never pass as success.
    default:
      return TOOL_E_FAILED;
  }
}

}  // extern "C"
