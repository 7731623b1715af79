// tests/reader/seal_keys.h: RSA key pairs and sealed values made with OpenSSL
// for the reader's tests: a key-info block and records enciphered the way
// the format describes, built here without the library's writer.
#ifndef TESTS_READER_SEAL_KEYS_H
#define TESTS_READER_SEAL_KEYS_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "trc_bytes.h"

// A fresh RSA-2048 key pair, its private half in a PEM file.
class TestRsaKey {
 public:
  TestRsaKey() {
    key_ = EVP_RSA_gen(2048);
    char name[] = "/tmp/kuvtrace-key-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    FILE *f = fdopen(fd, "w");
    PEM_write_PrivateKey(f, key_, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
  }
  ~TestRsaKey() {
    EVP_PKEY_free(key_);
    unlink(path_.c_str());
    if (!encrypted_.empty()) unlink(encrypted_.c_str());
  }
  const std::string &path() const { return path_; }
  // The private half in a second PEM file, enciphered under `passphrase`.
  const std::string &encrypted(const std::string &passphrase) {
    char name[] = "/tmp/kuvtrace-key-XXXXXX";
    int fd = mkstemp(name);
    encrypted_ = name;
    FILE *f = fdopen(fd, "w");
    PEM_write_PrivateKey(f, key_, EVP_aes_128_cbc(),
                         reinterpret_cast<const unsigned char *>(passphrase.data()),
                         static_cast<int>(passphrase.size()), nullptr, nullptr);
    fclose(f);
    return encrypted_;
  }
  // `plain` wrapped with the public half, PKCS#1 v1.5: 256 bytes.
  Bytes wrap(const Bytes &plain) const {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes out(256);
    size_t n = out.size();
    EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
  }

 private:
  EVP_PKEY *key_;
  std::string path_;
  std::string encrypted_;
};

// The keystream of the format's counter mode: block i is AES-192 of the
// initial counter block with its last four bytes XORed with (counter + i)
// big-endian.
inline Bytes keystream(const Bytes &key, const Bytes &initial, uint32_t counter, size_t n) {
  Bytes blocks;
  for (size_t i = 0; i < (n + 15) / 16; i++) {
    Bytes cb = initial;
    const uint32_t c = counter + static_cast<uint32_t>(i);
    for (int k = 0; k < 4; k++) cb[12 + k] ^= static_cast<uint8_t>(c >> (24 - 8 * k));
    blocks += cb;
  }
  Bytes out(blocks.size());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_192_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int got = 0;
  EVP_EncryptUpdate(ctx, out.data(), &got, blocks.data(), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n);
  return out;
}

// A protected record of `type` (13 or 14) holding `plain` at block `counter`.
inline Bytes sealedRecord(int type, uint16_t name, const Bytes &key, const Bytes &initial,
                          uint32_t counter, const Bytes &plain) {
  Bytes ks = keystream(key, initial, counter, plain.size());
  Bytes value = le(counter, 4);
  for (size_t i = 0; i < plain.size(); i++) value.push_back(plain[i] ^ ks[i]);
  return rec(type, name, value);
}

inline Bytes keyInfo(const Bytes &wrapped, const Bytes &initial) {
  Bytes b{0x02, 0x03, 0x00, 0x10, 0x01};
  return b + wrapped + initial;
}

#endif  // TESTS_READER_SEAL_KEYS_H
