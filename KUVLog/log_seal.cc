// KUVLog/log_seal.cc: protected buffers, enciphered under the thread's trace key.
// Makes the key at a context's first protected buffer (and a new one before
// its block counter wraps), wraps it with the built-in RSA public key, and runs
// AES-192 over counter blocks; the byte layouts themselves belong to the
// format module. A protected value never reaches the file readable.
#include <stddef.h>
#include <string.h>

#include <bit>

#include "KUVLog/log_internal.h"

namespace {

constexpr int kAesKeyBits = 192;
constexpr int kAesKeyBytes = kAesKeyBits / 8;
constexpr int kRsaPkcs1Padding = 1;                             // RSA_PKCS1_PADDING
constexpr uint8_t kSealExponent[4] = {0x00, 0x01, 0x00, 0x01};  // 65537, big-endian
// Counter blocks enciphered per cipher call: one call per 1 KiB keeps the
// per-call cost of the cipher interface small beside the AES work.
constexpr int32_t kChunkBlocks = 64;

static_assert(LOG_KEY_MATERIAL_SIZE == kAesKeyBytes + LOG_COUNTER_BLOCK_SIZE);
// The cryptographic library reads the schedule as 32-bit words.
static_assert(offsetof(LogThread, keySchedule) % 4 == 0);
// Counter blocks and the keystream are handled as little-endian words.
static_assert(std::endian::native == std::endian::little);

// The counter blocks of block numbers first, first + 1, ... (modulo 2^32):
// the initial block with the number XORed big-endian into its last four bytes
// (XOR, not addition, so that readers rebuild it the same way). Built in two
// 64-bit words per block: those bytes are the high half of the second word.
void counterBlocks(const uint8_t initial[LOG_COUNTER_BLOCK_SIZE], uint32_t first, int32_t blocks,
                   uint8_t *out) {
  uint64_t low, high;
  memcpy(&low, initial, 8);
  memcpy(&high, initial + 8, 8);
  for (int32_t i = 0; i < blocks; i++, out += LOG_COUNTER_BLOCK_SIZE) {
    const uint32_t counter = first + static_cast<uint32_t>(i);
    const uint64_t last = high ^ (static_cast<uint64_t>(__builtin_bswap32(counter)) << 32);
    memcpy(out, &low, 8);
    memcpy(out + 8, &last, 8);
  }
}

// out = in XOR stream, 8 bytes at a time; `out` may be `in`.
void xorStream(uint8_t *out, const uint8_t *in, const uint8_t *stream, int32_t length) {
  int32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word, key;
    memcpy(&word, in + i, 8);
    memcpy(&key, stream + i, 8);
    word ^= key;
    memcpy(out + i, &word, 8);
  }
  for (; i < length; i++) out[i] = in[i] ^ stream[i];
}

// Encrypts the AES key under the built-in public key into `wrapped` (256 bytes).
bool wrapKey(const uint8_t *key, uint8_t *wrapped) {
  void *rsa = libCrypto.RSA_new();
  if (rsa == nullptr) return false;
  void *modulus = libCrypto.BN_bin2bn(logSealModulus, sizeof logSealModulus, nullptr);
  void *exponent = libCrypto.BN_bin2bn(kSealExponent, sizeof kSealExponent, nullptr);
  bool ok = modulus != nullptr && exponent != nullptr &&
            libCrypto.RSA_set0_key(rsa, modulus, exponent, nullptr) == 1;
  if (ok) {
    ok = libCrypto.RSA_public_encrypt(kAesKeyBytes, key, wrapped, rsa, kRsaPkcs1Padding) ==
         LOG_WRAPPED_KEY_SIZE;
  } else {
    // Numbers that the key object did not take over are still ours.
    if (modulus != nullptr) libCrypto.BN_free(modulus);
    if (exponent != nullptr) libCrypto.BN_free(exponent);
  }
  libCrypto.RSA_free(rsa);
  return ok;
}

// A cipher context for AES-192 over whole blocks, or NULL: it gives the same
// keystream as AES_encrypt with the key schedule, at the hardware's speed, so
// without it enciphering only gets slower.
void *makeCipher(const uint8_t *key) {
  void *cipher = libCrypto.EVP_CIPHER_CTX_new();
  if (cipher == nullptr) return nullptr;
  if (libCrypto.EVP_EncryptInit_ex(cipher, libCrypto.EVP_aes_192_ecb(), nullptr, key, nullptr) !=
          1 ||
      libCrypto.EVP_CIPHER_CTX_set_padding(cipher, 0) != 1) {
    libCrypto.EVP_CIPHER_CTX_free(cipher);
    return nullptr;
  }
  return cipher;
}

bool cryptoLoaded() {
  return libCrypto.BN_bin2bn != nullptr && libCrypto.RSA_new != nullptr &&
         libCrypto.RSA_free != nullptr && libCrypto.RSA_public_encrypt != nullptr &&
         libCrypto.AES_set_encrypt_key != nullptr && libCrypto.AES_encrypt != nullptr &&
         libCrypto.RSA_set0_key != nullptr && libCrypto.BN_free != nullptr &&
         libCrypto.EVP_CIPHER_CTX_new != nullptr && libCrypto.EVP_CIPHER_CTX_free != nullptr &&
         libCrypto.EVP_aes_192_ecb != nullptr && libCrypto.EVP_EncryptInit_ex != nullptr &&
         libCrypto.EVP_EncryptUpdate != nullptr && libCrypto.EVP_CIPHER_CTX_set_padding != nullptr;
}

void wipeKey(LogThread *context) {
  std_zeroMem(context->keySchedule, sizeof context->keySchedule);
  std_zeroMem(context->initialCounter, sizeof context->initialCounter);
  std_zeroMem(context->wrappedKey, sizeof context->wrappedKey);
}

// Draws fresh key material and makes the thread's key from it; 0 when the
// random sources fell short or a cryptographic call failed.
int makeKeyFromRandom(LogThread *context) {
  uint8_t material[LOG_KEY_MATERIAL_SIZE];
  int32_t got = logSealRandom != nullptr ? logSealRandom(material, sizeof material) : 0;
  if (got != LOG_KEY_MATERIAL_SIZE) {
    // A key must not hold bytes that no source delivered.
    std_zeroMem(material, sizeof material);
    return 0;
  }
  return logSealMakeKey(context, material);
}

}  // namespace

extern "C" {

int logSealMakeKey(LogThread *context, uint8_t material[LOG_KEY_MATERIAL_SIZE]) {
  logSealRelease(context);
  bool ok = cryptoLoaded() &&
            libCrypto.AES_set_encrypt_key(material, kAesKeyBits, context->keySchedule) == 0;
  memcpy(context->initialCounter, material + kAesKeyBytes, LOG_COUNTER_BLOCK_SIZE);
  ok = ok && wrapKey(material, context->wrappedKey);
  void *cipher = ok ? makeCipher(material) : nullptr;
  std_zeroMem(material, LOG_KEY_MATERIAL_SIZE);
  if (!ok) {
    wipeKey(context);
    return 0;
  }
  context->sealCipher = cipher;
  context->hasKey = 1;
  context->sealCounter = 0;  // a new key has its whole counter space ahead
  if (outKeyInfo(context) == 0) {
    // Values under a key the file does not announce would be opened with the
    // key announced before it, and read as wrong bytes: no key, then.
    logSealRelease(context);
    return 0;
  }
  return 1;
}

void logSealEncipher(LogThread *context, uint8_t *out, const uint8_t *in, int32_t length) {
  alignas(16) uint8_t stream[kChunkBlocks * LOG_COUNTER_BLOCK_SIZE];
  while (length > 0) {
    int32_t blocks = (length + LOG_COUNTER_BLOCK_SIZE - 1) / LOG_COUNTER_BLOCK_SIZE;
    if (blocks > kChunkBlocks) blocks = kChunkBlocks;
    const int32_t streamLength = blocks * LOG_COUNTER_BLOCK_SIZE;
    const uint32_t first = context->sealCounter;
    counterBlocks(context->initialCounter, first, blocks, stream);
    bool done = false;
    if (context->sealCipher != nullptr) {
      int produced = 0;
      done = libCrypto.EVP_EncryptUpdate(context->sealCipher, stream, &produced, stream,
                                         streamLength) == 1 &&
             produced == streamLength;
    }
    if (!done) {
      // The cipher context may have left the chunk half done: start it over.
      counterBlocks(context->initialCounter, first, blocks, stream);
      for (int32_t i = 0; i < blocks; i++) {
        uint8_t *block = stream + i * LOG_COUNTER_BLOCK_SIZE;
        libCrypto.AES_encrypt(block, block, context->keySchedule);
      }
    }
    // The counter wraps from 0xFFFFFFFF to 0, as readers expect.
    context->sealCounter = first + static_cast<uint32_t>(blocks);
    const int32_t piece = length < streamLength ? length : streamLength;
    xorStream(out, in, stream, piece);
    out += piece;
    in += piece;
    length -= piece;
  }
  // Keystream with the ciphertext gives the plaintext back.
  explicit_bzero(stream, sizeof stream);
}

uint32_t logSealedNameTag(uint32_t valueType) {
  return valueType == LOG_TYPE_WCHARS || valueType == LOG_TYPE_ULONGS ? valueType : 0;
}

void logSealRenewDue(LogThread *context) {
  if (context->hasKey == 0 || context->sealCounter < LOG_SEAL_RENEW_FROM) return;
  // A key that cannot be replaced is dropped all the same: the next
  // protected buffer tries to make one, and is recorded as absent without.
  logSealRelease(context);
  makeKeyFromRandom(context);
}

uint8_t *logSealedRecord(LogThread *context, uint32_t nameId, uint32_t recordType, int32_t length) {
  if (length > 0) {
    if (context->pendingSize == 0) logSealRenewDue(context);
    const uint64_t blocks =
        (static_cast<uint64_t>(length) + LOG_COUNTER_BLOCK_SIZE - 1) / LOG_COUNTER_BLOCK_SIZE;
    // Once the counter wraps to 0 the keystream repeats, so a key never gets
    // that far. Renewal at every emptying of the pending bytes keeps this
    // from happening; should it all the same, the value is left out rather
    // than enciphered with a keystream already used (a new key cannot be made
    // now: the records pending are enciphered under this one).
    const bool wouldWrap = context->hasKey != 0 && context->sealCounter + blocks >= (1ull << 32);
    if (wouldWrap || (context->hasKey == 0 && makeKeyFromRandom(context) == 0)) {
      // No key, so no protected form: the value is recorded as absent rather
      // than written readable. A later buffer tries to make the key again.
      paramOutRecord(context, nameId, LOG_TYPE_NONE, nullptr, 0);
      return nullptr;
    }
  }
  // The record goes in whole or not at all; the caller enciphers the value on
  // its way into the pending bytes, so no readable copy is made there.
  uint8_t *value =
      paramOutRecord(context, nameId, recordType, nullptr, length + LOG_SEAL_COUNTER_SIZE);
  if (value == nullptr) return nullptr;
  const uint32_t counter = context->sealCounter;
  value[0] = static_cast<uint8_t>(counter);
  value[1] = static_cast<uint8_t>(counter >> 8);
  value[2] = static_cast<uint8_t>(counter >> 16);
  value[3] = static_cast<uint8_t>(counter >> 24);
  return value + LOG_SEAL_COUNTER_SIZE;
}

void logSealedBuffer(LogThread *context, uint32_t nameId, uint32_t valueType, const void *buffer,
                     int32_t count) {
  // Text and raw bytes have sealed types of their own. Sealed units are raw
  // bytes too, their name's tag says how to read them (logSealedNameTag): a
  // record of type 10 or 11 is always plain, so no reader takes ciphertext
  // for text.
  uint32_t recordType = valueType;
  if (valueType == LOG_TYPE_CHARS) recordType = LOG_TYPE_SEALED_CHARS;
  if (valueType == LOG_TYPE_BYTES || logSealedNameTag(valueType) != 0)
    recordType = LOG_TYPE_SEALED_BYTES;
  if (count < 0) count = 0;
  if (count > LOG_MAX_SEALED_LENGTH) count = LOG_MAX_SEALED_LENGTH;
  uint8_t *value = logSealedRecord(context, nameId, recordType, count);
  if (value != nullptr)
    logSealEncipher(context, value, static_cast<const uint8_t *>(buffer), count);
}

void logSealRelease(LogThread *context) {
  if (context == nullptr) return;
  if (context->sealCipher != nullptr) {
    // Freeing the cipher context also clears its copy of the key.
    libCrypto.EVP_CIPHER_CTX_free(context->sealCipher);
    context->sealCipher = nullptr;
  }
  wipeKey(context);
  context->hasKey = 0;
}

}  // extern "C"
