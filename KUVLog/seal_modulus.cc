// KUVLog/seal_modulus.cc: the built-in RSA-2048 public modulus that wraps every
// thread's trace key. Generated at configure time from KUVLOG_SEAL_PUBLIC_KEY.
#include "KUVLog/log_internal.h"

extern "C" const uint8_t logSealModulus[256] = {
#include "seal_modulus.inc"
};
