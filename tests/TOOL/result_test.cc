// Result codes: C library error numbers and PC/SC results.
#include <errno.h>
#include <gtest/gtest.h>

#include "TOOL/Tool.h"

namespace {

// Drives convertErrLibC and convertErrScard over tables that pair a foreign code with the TOOL_E_
// code it must become. Zero stays zero, so success passes through. Listed codes without a closer
// counterpart end as TOOL_E_FAILED. Several foreign codes share one result, so a result does not
// tell which code it came from.
TEST(ResultCodes, CLibraryErrorNumbers) {
  const struct {
    int32_t err;
    uint32_t expected;
  } cases[] = {
      {0, 0},
      {EPERM, TOOL_E_ACCESS_DENIED},
      {EACCES, TOOL_E_ACCESS_DENIED},
      {ENOENT, TOOL_E_NOT_FOUND},
      {ENOMEM, TOOL_E_NO_MEMORY},
      {EEXIST, TOOL_E_EXISTS},
      {EINVAL, TOOL_E_INVALID_ARG},
      {ENOTSUP, TOOL_E_NOT_SUPPORTED},
      {ENOSYS, TOOL_E_NOT_SUPPORTED},
      {EIO, TOOL_E_FAILED},
      {-1, TOOL_E_FAILED},
      {static_cast<int32_t>(TOOL_E_NOT_FOUND), TOOL_E_FAILED},
  };
  // The last two rows are not errno values: -1 and a TOOL_E_ code fed back in both give
  // TOOL_E_FAILED. An error must therefore be converted once, as a second pass loses its meaning.
  for (const auto &c : cases) EXPECT_EQ(convertErrLibC(c.err), c.expected) << c.err;
}

TEST(ResultCodes, PcscResults) {
  const struct {
    uint32_t scard;
    uint32_t expected;
  } cases[] = {
      {0x00000000, 0},
      {0x80100001, TOOL_E_FAILED},  // SCARD_F_INTERNAL_ERROR
      {0x80100002, TOOL_E_CANCELLED},
      {0x80100003, TOOL_E_INVALID_ARG},
      {0x80100004, TOOL_E_INVALID_ARG},
      {0x80100005, TOOL_E_FAILED},  // SCARD_E_INVALID_TARGET
      {0x80100006, TOOL_E_NO_MEMORY},
      {0x80100007, TOOL_E_FAILED},  // SCARD_F_WAITED_TOO_LONG
      {0x80100008, TOOL_E_BUFFER_TOO_SMALL},
      {0x80100009, TOOL_E_INVALID_ARG},
      {0x8010000A, TOOL_E_DEVICE_BUSY},
      {0x8010000B, TOOL_E_DEVICE_BUSY},
      {0x8010000C, TOOL_E_NO_CARD},
      {0x8010000D, TOOL_E_UNSUPPORTED_CARD},
      {0x8010000E, TOOL_E_FAILED},  // SCARD_E_CANT_DISPOSE
      {0x8010000F, TOOL_E_UNSUPPORTED_CARD},
      {0x80100010, TOOL_E_DEVICE_BUSY},
      {0x80100011, TOOL_E_INVALID_ARG},
      {0x80100012, TOOL_E_NO_CARD},
      {0x80100013, TOOL_E_FAILED},  // SCARD_F_COMM_ERROR
      {0x80100014, TOOL_E_FAILED},  // SCARD_F_UNKNOWN_ERROR
      {0x80100015, TOOL_E_FAILED},  // SCARD_E_INVALID_ATR
      {0x80100017, TOOL_E_READER_UNAVAILABLE},
      {0x80100065, TOOL_E_UNSUPPORTED_CARD},
      {0x80100066, TOOL_E_DEVICE_BUSY},
      {0x80100067, TOOL_E_DEVICE_BUSY},
      {0x80100068, TOOL_E_DEVICE_BUSY},
      {0x80100069, TOOL_E_CARD_REMOVED},
      {TOOL_E_NO_CARD, TOOL_E_FAILED},
  };
  // The final row passes in TOOL_E_NO_CARD, itself a result in this table, and expects
  // TOOL_E_FAILED. std::hex prints a failing code in the form the rows use.
  for (const auto &c : cases)
    EXPECT_EQ(convertErrScard(c.scard), c.expected) << std::hex << c.scard;
}

}  // namespace
