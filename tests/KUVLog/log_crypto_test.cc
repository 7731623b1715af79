// tests/KUVLog/log_crypto_test.cc: binding libcrypto at run time, and the
// random bytes that trace keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string.h>

#include <set>
#include <string>

#include "KUVLog/log_internal.h"

namespace {

// One row per entry point: what start-up bound, and OpenSSL's own function.
#define ENTRY(name) \
  { #name, reinterpret_cast < void *>(libCrypto.name), reinterpret_cast < void *>(&::name) }

// The test links the same libcrypto.so.3, so each entry must be the very
// function this program sees under that name.
TEST(CryptoLoad, BindsEveryEntryPointToLibcrypto) {
  ASSERT_EQ(init_openssl_crypto(), 1);
  struct Row {
    const char *name;
    void *bound;
    void *expected;
  } rows[] = {
      ENTRY(BN_bin2bn),
      ENTRY(RSA_new),
      ENTRY(RSA_free),
      ENTRY(RSA_public_encrypt),
      ENTRY(AES_set_encrypt_key),
      ENTRY(AES_encrypt),
      ENTRY(RSA_set0_key),
      ENTRY(BN_free),
      ENTRY(EVP_CIPHER_CTX_new),
      ENTRY(EVP_CIPHER_CTX_free),
      ENTRY(EVP_aes_192_ecb),
      ENTRY(EVP_EncryptInit_ex),
      ENTRY(EVP_EncryptUpdate),
      ENTRY(EVP_CIPHER_CTX_set_padding),
  };
  for (const Row &row : rows) {
    EXPECT_NE(row.bound, nullptr) << row.name;
    EXPECT_EQ(row.bound, row.expected) << row.name;
  }
  // The key schedule field must hold OpenSSL's AES_KEY.
  EXPECT_EQ(sizeof(AES_KEY), static_cast<size_t>(LOG_KEY_SCHEDULE_SIZE));
}

TEST(RandomBytes, FillsExactlyTheRequestedBytes) {
  uint8_t first[LOG_KEY_MATERIAL_SIZE + 1];
  uint8_t second[LOG_KEY_MATERIAL_SIZE + 1];
  memset(first, 0xA5, sizeof first);
  memset(second, 0xA5, sizeof second);
  EXPECT_EQ(logRandomBytes(first, LOG_KEY_MATERIAL_SIZE), LOG_KEY_MATERIAL_SIZE);
  EXPECT_EQ(logRandomBytes(second, LOG_KEY_MATERIAL_SIZE), LOG_KEY_MATERIAL_SIZE);
  EXPECT_EQ(first[LOG_KEY_MATERIAL_SIZE], 0xA5);
  EXPECT_EQ(second[LOG_KEY_MATERIAL_SIZE], 0xA5);
  // Two draws of 320 bits agree only when the source is broken.
  EXPECT_NE(memcmp(first, second, LOG_KEY_MATERIAL_SIZE), 0);
  std::set<uint8_t> distinct(first, first + LOG_KEY_MATERIAL_SIZE);
  EXPECT_GT(distinct.size(), 8u);
}

TEST(RandomBytes, NothingAskedNothingWritten) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(logRandomBytes(buffer, 0), 0);
  EXPECT_EQ(logRandomBytes(buffer, -5), 0);
  EXPECT_EQ(logRandomBytes(nullptr, 40), 0);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[3], 4);
}

TEST(RandomBytes, TraceKeysUseTheKernelSourcesByDefault) {
  EXPECT_EQ(logSealRandom, &logRandomBytes);
}

}  // namespace
