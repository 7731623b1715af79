// tools/kuvtrace/decode/trc_result.h: names for call results.
//
// A call started with string tag 1 (the client binding's "_CKR" call starts)
// returns a PKCS#11 return value; any call may return a tool library result
// code (0xFFFF0000 plus a small number). Other values have no name.
#ifndef KUVTRACE_TRC_RESULT_H
#define KUVTRACE_TRC_RESULT_H

#include <stdint.h>

#define TRC_TAG_CKR 1

// The name of `result` for a call with name tag `tag`, or nullptr.
const char *trcResultName(uint32_t result, uint8_t tag);

#endif  // KUVTRACE_TRC_RESULT_H
