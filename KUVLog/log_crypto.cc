// KUVLog/log_crypto.cc: loads OpenSSL's libcrypto at run time and binds the
// entry points that protected buffers use. Nothing here enciphers anything;
// the library is found by file name and bound by symbol name, all or none.
#include <dlfcn.h>

#include "KUVLog/log_internal.h"
#include "KUVLog/platform/log_platform.h"

LibCrypto libCrypto = {};  // all null until init_openssl_crypto succeeds

namespace {

// Stores the address of `name` into `entry`; false when it does not resolve.
template <typename Entry>
bool resolve(void *library, const char *name, Entry *entry) {
  void *address = dlsym(library, name);
  *entry = reinterpret_cast<Entry>(address);
  return address != nullptr;
}

}  // namespace

extern "C" int init_openssl_crypto(void) {
  void *library = logPlatformOpenCrypto();
  if (library == nullptr) return 0;

  LibCrypto found = {};
  bool complete = resolve(library, "BN_bin2bn", &found.BN_bin2bn) &&
                  resolve(library, "RSA_new", &found.RSA_new) &&
                  resolve(library, "RSA_free", &found.RSA_free) &&
                  resolve(library, "RSA_public_encrypt", &found.RSA_public_encrypt) &&
                  resolve(library, "AES_set_encrypt_key", &found.AES_set_encrypt_key) &&
                  resolve(library, "AES_encrypt", &found.AES_encrypt) &&
                  resolve(library, "RSA_set0_key", &found.RSA_set0_key) &&
                  resolve(library, "BN_free", &found.BN_free) &&
                  resolve(library, "EVP_CIPHER_CTX_new", &found.EVP_CIPHER_CTX_new) &&
                  resolve(library, "EVP_CIPHER_CTX_free", &found.EVP_CIPHER_CTX_free) &&
                  resolve(library, "EVP_aes_192_ecb", &found.EVP_aes_192_ecb) &&
                  resolve(library, "EVP_EncryptInit_ex", &found.EVP_EncryptInit_ex) &&
                  resolve(library, "EVP_EncryptUpdate", &found.EVP_EncryptUpdate) &&
                  resolve(library, "EVP_CIPHER_CTX_set_padding", &found.EVP_CIPHER_CTX_set_padding);
  if (!complete) {
    // A partial table would let a protected buffer call through a null entry:
    // treat it as no library at all, so tracing stays off.
    dlclose(library);
    return 0;
  }
  // The library stays loaded for the life of the process; its handle is not kept.
  libCrypto = found;
  return 1;
}
