// tests/KUVLog/crypto_old/crypto_old_load_test.cc: a libcrypto that lacks some
// of the entry points binds none of them and is not kept loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>

#include <string>

#include "KUVLog/log_internal.h"

namespace {

TEST(CryptoOldLibrary, MissingEntryPointsBindNothing) {
  EXPECT_EQ(init_openssl_crypto(), 0);
  const LibCrypto none = {};
  EXPECT_EQ(memcmp(&libCrypto, &none, sizeof none), 0);
  EXPECT_EQ(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr);

  // The library the loader found under that name was the stand-in.
  void *found = dlopen("libcrypto.so.3", RTLD_NOW);
  ASSERT_NE(found, nullptr);
  struct link_map *map = nullptr;
  ASSERT_EQ(dlinfo(found, RTLD_DI_LINKMAP, &map), 0);
  EXPECT_EQ(std::string(map->l_name).rfind(CRYPTO_STANDIN_DIR, 0), 0u) << map->l_name;
  dlclose(found);
}

}  // namespace
