// tools/kuvtrace/decode/trc_result.cc: the PKCS#11 return values and tool library
// result codes a support engineer meets most.
#include "trc_result.h"

#include <stddef.h>

#include "TOOL/Tool.h"

namespace {

struct Name {
  uint32_t value;
  const char *name;
};

const Name kCkr[] = {
    {0x000, "CKR_OK"},
    {0x001, "CKR_CANCEL"},
    {0x002, "CKR_HOST_MEMORY"},
    {0x003, "CKR_SLOT_ID_INVALID"},
    {0x005, "CKR_GENERAL_ERROR"},
    {0x006, "CKR_FUNCTION_FAILED"},
    {0x007, "CKR_ARGUMENTS_BAD"},
    {0x008, "CKR_NO_EVENT"},
    {0x009, "CKR_NEED_TO_CREATE_THREADS"},
    {0x00A, "CKR_CANT_LOCK"},
    {0x010, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x011, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x012, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x013, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x020, "CKR_DATA_INVALID"},
    {0x021, "CKR_DATA_LEN_RANGE"},
    {0x030, "CKR_DEVICE_ERROR"},
    {0x031, "CKR_DEVICE_MEMORY"},
    {0x032, "CKR_DEVICE_REMOVED"},
    {0x040, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x050, "CKR_FUNCTION_CANCELED"},
    {0x051, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x054, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x060, "CKR_KEY_HANDLE_INVALID"},
    {0x062, "CKR_KEY_SIZE_RANGE"},
    {0x063, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x070, "CKR_MECHANISM_INVALID"},
    {0x071, "CKR_MECHANISM_PARAM_INVALID"},
    {0x082, "CKR_OBJECT_HANDLE_INVALID"},
    {0x090, "CKR_OPERATION_ACTIVE"},
    {0x091, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x0A0, "CKR_PIN_INCORRECT"},
    {0x0A1, "CKR_PIN_INVALID"},
    {0x0A2, "CKR_PIN_LEN_RANGE"},
    {0x0A3, "CKR_PIN_EXPIRED"},
    {0x0A4, "CKR_PIN_LOCKED"},
    {0x0B0, "CKR_SESSION_CLOSED"},
    {0x0B1, "CKR_SESSION_COUNT"},
    {0x0B3, "CKR_SESSION_HANDLE_INVALID"},
    {0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0x0B5, "CKR_SESSION_READ_ONLY"},
    {0x0B6, "CKR_SESSION_EXISTS"},
    {0x0B7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0x0C0, "CKR_SIGNATURE_INVALID"},
    {0x0C1, "CKR_SIGNATURE_LEN_RANGE"},
    {0x0D0, "CKR_TEMPLATE_INCOMPLETE"},
    {0x0D1, "CKR_TEMPLATE_INCONSISTENT"},
    {0x0E0, "CKR_TOKEN_NOT_PRESENT"},
    {0x0E1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0x0E2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
};

#define TOOL_NAME(code) \
  { code, #code }
const Name kTool[] = {
    TOOL_NAME(TOOL_E_FAILED),
    TOOL_NAME(TOOL_E_NOT_SUPPORTED),
    TOOL_NAME(TOOL_E_INVALID_ARG),
    TOOL_NAME(TOOL_E_BAD_FORMAT),
    TOOL_NAME(TOOL_E_BUFFER_TOO_SMALL),
    TOOL_NAME(TOOL_E_NO_MEMORY),
    TOOL_NAME(TOOL_E_ACCESS_DENIED),
    TOOL_NAME(TOOL_E_NOT_FOUND),
    TOOL_NAME(TOOL_E_EXISTS),
    TOOL_NAME(TOOL_E_CARD_REMOVED),
    TOOL_NAME(TOOL_E_NO_CARD),
    TOOL_NAME(TOOL_E_CANCELLED),
    TOOL_NAME(TOOL_E_DEVICE_BUSY),
    TOOL_NAME(TOOL_E_UNSUPPORTED_CARD),
    TOOL_NAME(TOOL_E_READER_UNAVAILABLE),
};
#undef TOOL_NAME

template <size_t N>
const char *find(const Name (&table)[N], uint32_t value) {
  for (const Name &n : table)
    if (n.value == value) return n.name;
  return nullptr;
}

}  // namespace

const char *trcResultName(uint32_t result, uint8_t tag) {
  if (tag == TRC_TAG_CKR) {
    if (const char *n = find(kCkr, result)) return n;
    if (result >= 0x80000000u && result < 0xFFFF0000u) return "CKR_VENDOR_DEFINED";
  }
  return find(kTool, result);
}
