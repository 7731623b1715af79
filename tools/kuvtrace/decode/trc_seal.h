// tools/kuvtrace/decode/trc_seal.h: unsealing protected values with RSA private keys.
//
// A file's key-info block holds its trace key wrapped with the deployment's
// RSA public key, and the initial counter block. The keyring unwraps trace
// keys with the private keys it was given and deciphers values (AES-192 in
// the writer's counter mode, through OpenSSL 3 EVP). Key material is wiped
// when the keyring goes away.
#ifndef KUVTRACE_TRC_SEAL_H
#define KUVTRACE_TRC_SEAL_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "KUVLog/format/kuv_format.h"

// One unwrapped trace key with its initial counter block.
class TrcTraceKey {
 public:
  TrcTraceKey(const uint8_t key[LOG_TRACE_KEY_SIZE], const uint8_t initial[LOG_COUNTER_BLOCK_SIZE]);
  ~TrcTraceKey();
  TrcTraceKey(const TrcTraceKey &) = delete;
  TrcTraceKey &operator=(const TrcTraceKey &) = delete;
  // Deciphers `size` bytes whose first 16-byte block has block counter
  // `counter` (the next block counter + 1, modulo 2^32). False when the
  // cipher failed; `out` is then zeroed.
  bool decipher(const uint8_t *in, uint8_t *out, uint32_t size, uint32_t counter);
  bool ok() const { return ctx_ != nullptr; }

 private:
  void *ctx_;  // EVP_CIPHER_CTX keyed for AES-192-ECB, no padding
  uint8_t initial_[LOG_COUNTER_BLOCK_SIZE];
  std::vector<uint8_t> stream_;
};

class TrcKeyring {
 public:
  TrcKeyring();
  ~TrcKeyring();
  TrcKeyring(const TrcKeyring &) = delete;
  TrcKeyring &operator=(const TrcKeyring &) = delete;

  // Adds the RSA private key in the PEM file at `path`; false with `error`
  // set when it cannot be read or is not an RSA private key.
  bool addPem(const std::string &path, std::string &error);
  size_t size() const { return keys_.size(); }
  // The trace key of a key-info block, or nullptr when no key of the ring
  // unwraps it to a 24-byte key. Each distinct block is unwrapped once.
  TrcTraceKey *unwrap(const uint8_t wrapped[LOG_WRAPPED_KEY_SIZE],
                      const uint8_t initial[LOG_COUNTER_BLOCK_SIZE]);

 private:
  struct Entry {
    uint8_t wrapped[LOG_WRAPPED_KEY_SIZE];
    uint8_t initial[LOG_COUNTER_BLOCK_SIZE];
    std::unique_ptr<TrcTraceKey> key;  // null: no key of the ring unwraps it
  };
  std::vector<void *> keys_;  // EVP_PKEY
  std::vector<std::unique_ptr<Entry>> cache_;
};

#endif  // KUVTRACE_TRC_SEAL_H
