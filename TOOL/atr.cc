// TOOL/atr.cc: matching a smart card's answer-to-reset against a reference
// value under a mask. Only the match; reading the ATR from a card is the
// reader modules' business.
#include "TOOL/Tool.h"

extern "C" {

int32_t compareATRwithMASK(const uint8_t *reference, const uint8_t *mask, int32_t length,
                           const uint8_t *atr, int32_t atrLength) {
  // Trailing zero bytes of the mask (its first byte never counts) mark
  // optional bytes: an ATR may end before them.
  int32_t optional = 0;
  for (int32_t i = length - 1; i >= 1 && mask[i] == 0; i--) optional++;
  if (atrLength > length || atrLength < length - optional) return 0;
  for (int32_t i = 0; i < atrLength; i++) {
    if (((atr[i] ^ reference[i]) & mask[i]) != 0) return 0;
  }
  return 1;
}

}  // extern "C"
