// tools/kuvtrace/decode/trc_seal.cc: RSA unwrapping of trace keys and the counter
// mode keystream, with OpenSSL 3 EVP.
//
// Counter block i of a value: the initial counter block with its last four
// bytes XORed with (counter + i) big-endian; keystream = AES-192 of it.
#include "trc_seal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>
#include <unistd.h>

TrcTraceKey::TrcTraceKey(const uint8_t key[LOG_TRACE_KEY_SIZE],
                         const uint8_t initial[LOG_COUNTER_BLOCK_SIZE]) {
  memcpy(initial_, initial, sizeof initial_);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_192_ecb(), nullptr, key, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1) {
    ctx_ = ctx;
  } else {
    EVP_CIPHER_CTX_free(ctx);
    ctx_ = nullptr;
  }
}

TrcTraceKey::~TrcTraceKey() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx_));
  OPENSSL_cleanse(initial_, sizeof initial_);
  if (!stream_.empty()) OPENSSL_cleanse(stream_.data(), stream_.size());
}

bool TrcTraceKey::decipher(const uint8_t *in, uint8_t *out, uint32_t size, uint32_t counter) {
  const uint32_t blocks = (size + 15) / 16;
  if (!ctx_) {
    memset(out, 0, size);
    return false;
  }
  if (blocks == 0) return true;
  stream_.resize(static_cast<size_t>(blocks) * 16);
  for (uint32_t i = 0; i < blocks; i++) {
    uint8_t *cb = &stream_[static_cast<size_t>(i) * 16];
    memcpy(cb, initial_, 16);
    const uint32_t c = counter + i;
    cb[12] ^= static_cast<uint8_t>(c >> 24);
    cb[13] ^= static_cast<uint8_t>(c >> 16);
    cb[14] ^= static_cast<uint8_t>(c >> 8);
    cb[15] ^= static_cast<uint8_t>(c);
  }
  int got = 0;
  if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX *>(ctx_), stream_.data(), &got, stream_.data(),
                        static_cast<int>(stream_.size())) != 1 ||
      got != static_cast<int>(stream_.size())) {
    memset(out, 0, size);
    return false;
  }
  for (uint32_t i = 0; i < size; i++) out[i] = in[i] ^ stream_[i];
  return true;
}

TrcKeyring::TrcKeyring() = default;

TrcKeyring::~TrcKeyring() {
  cache_.clear();
  for (void *k : keys_) EVP_PKEY_free(static_cast<EVP_PKEY *>(k));
}

namespace {

// The passphrase of an encrypted key: asked once on the terminal, never
// without one (OpenSSL's own prompt would ask on a pipe, and again).
struct Passphrase {
  bool asked = false;
  bool given = false;
  std::string prompt;
};

int passphrase(char *buf, int size, int, void *state) {
  Passphrase &p = *static_cast<Passphrase *>(state);
  if (p.asked) return -1;
  p.asked = true;
  if (!isatty(STDIN_FILENO) || size <= 0) return -1;
  if (EVP_read_pw_string(buf, size, p.prompt.c_str(), 0) != 0) return -1;
  p.given = buf[0] != '\0';
  return p.given ? static_cast<int>(strlen(buf)) : -1;
}

}  // namespace

bool TrcKeyring::addPem(const std::string &path, std::string &error) {
  BIO *bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    error = path + ": cannot be opened";
    ERR_clear_error();
    return false;
  }
  Passphrase pass;
  pass.prompt = "Passphrase of " + path + ": ";
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, passphrase, &pass);
  BIO_free(bio);
  if (!key || !EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    if (pass.asked)  // only an encrypted key asks for one
      error = path + (pass.given ? ": the passphrase of the encrypted key is wrong"
                                 : ": the key is encrypted and no passphrase was given (it is "
                                   "asked for on a terminal)");
    else
      error = path + ": not an RSA private key in PEM form";
    ERR_clear_error();
    return false;
  }
  keys_.push_back(key);
  return true;
}

TrcTraceKey *TrcKeyring::unwrap(const uint8_t wrapped[LOG_WRAPPED_KEY_SIZE],
                                const uint8_t initial[LOG_COUNTER_BLOCK_SIZE]) {
  for (auto &e : cache_)
    if (memcmp(e->wrapped, wrapped, LOG_WRAPPED_KEY_SIZE) == 0 &&
        memcmp(e->initial, initial, LOG_COUNTER_BLOCK_SIZE) == 0)
      return e->key.get();
  auto entry = std::make_unique<Entry>();
  memcpy(entry->wrapped, wrapped, LOG_WRAPPED_KEY_SIZE);
  memcpy(entry->initial, initial, LOG_COUNTER_BLOCK_SIZE);
  for (void *k : keys_) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(k), nullptr);
    if (!ctx) continue;
    uint8_t plain[LOG_WRAPPED_KEY_SIZE];
    size_t plainSize = sizeof plain;
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // Newer OpenSSL answers a wrong key with random bytes instead of an error
    // unless told not to; without the setting a wrong length still tells.
    if (ok) EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pkcs1_implicit_rejection", "0");
    ok = ok && EVP_PKEY_decrypt(ctx, plain, &plainSize, wrapped, LOG_WRAPPED_KEY_SIZE) == 1 &&
         plainSize == LOG_TRACE_KEY_SIZE;
    EVP_PKEY_CTX_free(ctx);
    if (ok) entry->key = std::make_unique<TrcTraceKey>(plain, initial);
    OPENSSL_cleanse(plain, sizeof plain);
    if (ok) break;
  }
  ERR_clear_error();
  if (entry->key && !entry->key->ok()) entry->key.reset();
  cache_.push_back(std::move(entry));
  return cache_.back()->key.get();
}
