// tests/KUVLog/log_seal_test.cc: protected buffers, checked the way a reader
// holding the private key opens them: OpenSSL's own EVP interface unwraps the
// key from the key-info block and runs AES-192 over the rebuilt counter blocks.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "engine_fixture.h"

namespace {

constexpr intptr_t kGate = 1;

bool contains(const Bytes &haystack, const Bytes &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

bool allZero(const uint8_t *bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

// The 24-byte AES key inside a wrapped key, opened with the development
// private key; empty when it does not open.
Bytes unwrapKey(const uint8_t *wrapped) {
  Bytes key;
  FILE *file = fopen(KUVLOG_DEV_PRIVATE_KEY, "r");
  if (file == nullptr) return key;
  EVP_PKEY *privateKey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  if (privateKey == nullptr) return key;
  EVP_PKEY_CTX *pkey = EVP_PKEY_CTX_new(privateKey, nullptr);
  size_t length = LOG_WRAPPED_KEY_SIZE;
  Bytes out(length);
  if (pkey != nullptr && EVP_PKEY_decrypt_init(pkey) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pkey, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(pkey, out.data(), &length, wrapped, LOG_WRAPPED_KEY_SIZE) == 1) {
    key.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(length));
  }
  EVP_PKEY_CTX_free(pkey);
  EVP_PKEY_free(privateKey);
  return key;
}

// The keystream a reader rebuilds: block i enciphers the initial counter block
// with (counter + i) XORed big-endian into its last four bytes.
Bytes keystream(const Bytes &key, const uint8_t *initial, uint32_t counter, size_t length) {
  Bytes stream;
  EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(cipher, EVP_aes_192_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(cipher, 0);
  while (stream.size() < length) {
    uint8_t block[16];
    memcpy(block, initial, 16);
    block[12] ^= static_cast<uint8_t>(counter >> 24);
    block[13] ^= static_cast<uint8_t>(counter >> 16);
    block[14] ^= static_cast<uint8_t>(counter >> 8);
    block[15] ^= static_cast<uint8_t>(counter);
    uint8_t out[16];
    int produced = 0;
    EXPECT_EQ(EVP_EncryptUpdate(cipher, out, &produced, block, 16), 1);
    stream.insert(stream.end(), out, out + 16);
    counter++;
  }
  EVP_CIPHER_CTX_free(cipher);
  stream.resize(length);
  return stream;
}

Bytes exclusiveOr(const Bytes &a, const Bytes &b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); i++) out[i] = a[i] ^ b[i];
  return out;
}

// One parameter record, split as a reader splits it.
struct Record {
  int type = -1;
  uint32_t nameId = 0;
  Bytes value;
};

Record splitRecord(const Bytes &bytes) {
  Record record;
  if (bytes.size() < LOG_RECORD_HEAD_MIN_SIZE) return record;
  record.type = bytes[0] >> 4;
  record.nameId = bytes[1] | bytes[2] << 8;
  size_t at = LOG_RECORD_HEAD_MIN_SIZE;
  size_t length = bytes[0] & 0x0F;
  if (length == LOG_LENGTH_CLASS_BYTE)
    length = bytes[at++];
  else if (length == LOG_LENGTH_CLASS_WORD) {
    length = bytes[at] | bytes[at + 1] << 8;
    at += 2;
  }
  if (bytes.size() >= at + length)
    record.value.assign(bytes.begin() + at, bytes.begin() + at + length);
  return record;
}

// The payloads of the key-info blocks in a file.
std::vector<Bytes> keyInfos(const Bytes &file) {
  std::vector<TraceBlock> blocks;
  EXPECT_TRUE(splitBlocks(file, &blocks));
  std::vector<Bytes> found;
  for (const TraceBlock &block : blocks) {
    if (block.kind == BLOCK_CONTROL && block.id == CTRL_KEY_INFO) found.push_back(block.payload);
  }
  return found;
}

// Every record of a payload, as a reader splits them.
std::vector<Record> splitRecords(const Bytes &payload) {
  std::vector<Record> records;
  size_t at = 0;
  while (at + LOG_RECORD_HEAD_MIN_SIZE <= payload.size()) {
    const Bytes rest(payload.begin() + static_cast<ptrdiff_t>(at), payload.end());
    Record record = splitRecord(rest);
    const size_t length = record.value.size();
    const size_t lengthClass = rest[0] & 0x0F;
    at += (lengthClass < LOG_LENGTH_CLASS_BYTE    ? LOG_RECORD_HEAD_MIN_SIZE
           : lengthClass == LOG_LENGTH_CLASS_BYTE ? LOG_RECORD_HEAD_MIN_SIZE + 1
                                                  : LOG_RECORD_HEAD_MAX_SIZE) +
          length;
    records.push_back(std::move(record));
  }
  return records;
}

// Opens a protected record's value with the key-info payload it belongs to.
Bytes unseal(const Bytes &keyInfo, const Bytes &value) {
  if (keyInfo.size() != LOG_KEY_INFO_PAYLOAD_SIZE || value.size() < LOG_SEAL_COUNTER_SIZE)
    return {};
  const uint32_t counter =
      value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24;
  Bytes sealed(value.begin() + LOG_SEAL_COUNTER_SIZE, value.end());
  Bytes key = unwrapKey(keyInfo.data());
  if (key.size() != LOG_TRACE_KEY_SIZE) return {};
  return exclusiveOr(sealed,
                     keystream(key, keyInfo.data() + LOG_WRAPPED_KEY_SIZE, counter, sealed.size()));
}

// The protected values of a file in order, each opened as a reader does: with
// the latest key-info block that stands before its block.
std::vector<Bytes> unsealFile(const Bytes &file) {
  std::vector<TraceBlock> blocks;
  EXPECT_TRUE(splitBlocks(file, &blocks));
  std::vector<Bytes> values;
  Bytes keyInfo;
  for (const TraceBlock &block : blocks) {
    if (block.kind == BLOCK_CONTROL && block.id == CTRL_KEY_INFO) keyInfo = block.payload;
    if (block.kind < BLOCK_ENTER) continue;
    for (const Record &record : splitRecords(block.payload)) {
      if (record.type == LOG_TYPE_SEALED_CHARS || record.type == LOG_TYPE_SEALED_BYTES)
        values.push_back(unseal(keyInfo, record.value));
    }
  }
  return values;
}

int randomCalls;
int32_t countedRandom(uint8_t *out, int32_t length) {
  randomCalls++;
  return logRandomBytes(out, length);
}

class SealTest : public EngineTest {
 protected:
  void SetUp() override {
    if (std::string(KUVLOG_DEV_PRIVATE_KEY).empty())
      GTEST_SKIP() << "built with a deployment key: no private key to unseal with";
    EngineTest::SetUp();
    ASSERT_EQ(init_openssl_crypto(), 1);
    randomCalls = 0;
    logSealRandom = countedRandom;
    c = context();
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    logSealRandom = logRandomBytes;
    init_openssl_crypto();  // undoes any entry point a test replaced
    EngineTest::TearDown();
  }

  Bytes takePending() {
    Bytes bytes(c->pending, c->pending + c->pendingSize);
    logDropPending(c);
    return bytes;
  }

  // Makes the key from known material, as a traced buffer would.
  void makeKnownKey(uint8_t material[LOG_KEY_MATERIAL_SIZE]) {
    for (int i = 0; i < LOG_KEY_MATERIAL_SIZE; i++) material[i] = static_cast<uint8_t>(0x30 + i);
    uint8_t copy[LOG_KEY_MATERIAL_SIZE];
    memcpy(copy, material, sizeof copy);
    ASSERT_EQ(logSealMakeKey(c, copy), 1);
    EXPECT_TRUE(allZero(copy, sizeof copy));
  }

  LogThread *c = nullptr;
};

Bytes pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

TEST_F(SealTest, ProtectedBuffersOpenWithThePrivateKey) {
  struct Row {
    uint32_t type;
    int32_t count;
    int recordType;
    int32_t sealedLength;  // the bytes that are enciphered
  } rows[] = {
      {LOG_TYPE_BYTES, 1, LOG_TYPE_SEALED_BYTES, 1},
      {LOG_TYPE_BYTES, 16, LOG_TYPE_SEALED_BYTES, 16},
      {LOG_TYPE_BYTES, 17, LOG_TYPE_SEALED_BYTES, 17},
      {LOG_TYPE_BYTES, 1000, LOG_TYPE_SEALED_BYTES, 1000},
      {LOG_TYPE_CHARS, 5, LOG_TYPE_SEALED_CHARS, 5},
      {LOG_TYPE_SEALED_BYTES, 3, LOG_TYPE_SEALED_BYTES, 3},
      {4, 20, 4, 20},  // a caller's own code keeps its number
      {LOG_TYPE_BYTES, 70000, LOG_TYPE_SEALED_BYTES, LOG_MAX_SEALED_LENGTH},
  };
  uint32_t expectedCounter = 0;
  Bytes everything;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "type " << row.type << " count " << row.count);
    const Bytes plain = pattern(static_cast<size_t>(row.count), static_cast<uint8_t>(row.count));
    const Bytes callers = plain;
    vdLogBuffer(kGate, "secret", row.type | LOG_TYPE_SECURE, callers.data(), row.count);
    EXPECT_EQ(callers, plain);
    const Record record = splitRecord(Bytes(c->pending, c->pending + c->pendingSize));
    EXPECT_EQ(record.type, row.recordType);
    EXPECT_EQ(record.nameId, registerString(c, 0, "secret", 0));
    ASSERT_EQ(record.value.size(), static_cast<size_t>(row.sealedLength) + 4);
    EXPECT_EQ(Bytes(record.value.begin(), record.value.begin() + 4), le(expectedCounter, 4));
    expectedCounter += static_cast<uint32_t>((row.sealedLength + 15) / 16);
    EXPECT_EQ(c->sealCounter, expectedCounter);
    vdLogOutput_Execute(kGate, "carrier");

    const std::vector<Bytes> infos = keyInfos(afterLabel());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(unseal(infos[0], record.value),
              Bytes(plain.begin(), plain.begin() + row.sealedLength));
    everything.insert(everything.end(), plain.begin(), plain.end());
  }
  EXPECT_EQ(randomCalls, 1);
  const Bytes file = fileBytes();
  for (size_t at = 0; at + 16 <= everything.size(); at += 997) {
    EXPECT_FALSE(contains(file, Bytes(everything.begin() + at, everything.begin() + at + 16)))
        << "readable bytes at " << at;
  }
  // The key-info block stands before the first block that carries a record.
  std::vector<TraceBlock> blocks;
  ASSERT_TRUE(splitBlocks(afterLabel(), &blocks));
  const auto keyInfo = std::find_if(blocks.begin(), blocks.end(), [](const TraceBlock &b) {
    return b.kind == BLOCK_CONTROL && b.id == CTRL_KEY_INFO;
  });
  const auto firstMessage = std::find_if(
      blocks.begin(), blocks.end(), [](const TraceBlock &b) { return b.kind == BLOCK_OUTPUT; });
  EXPECT_LT(keyInfo - blocks.begin(), firstMessage - blocks.begin());
}

TEST_F(SealTest, EmptyBufferCarriesTheCounterAndMakesNoKey) {
  const uint8_t byte = 0;
  vdLogBuffer(kGate, "none", LOG_TYPE_BYTES | LOG_TYPE_SECURE, &byte, 0);
  EXPECT_EQ(takePending(), cat({{0xE4}, le(registerString(c, 0, "none", 0), 2), le(0, 4)}));
  EXPECT_EQ(c->hasKey, 0);
  EXPECT_EQ(randomCalls, 0);
  EXPECT_TRUE(keyInfos(afterLabel()).empty());
}

TEST_F(SealTest, KnownKeyGivesTheKeyInfoBlockAndKeystream) {
  uint8_t material[LOG_KEY_MATERIAL_SIZE];
  const int32_t before = c->fileSize;
  makeKnownKey(material);
  EXPECT_EQ(c->hasKey, 1);

  AES_KEY schedule;
  memset(&schedule, 0, sizeof schedule);  // a 192-bit key leaves the last words unset
  ASSERT_EQ(AES_set_encrypt_key(material, 192, &schedule), 0);
  EXPECT_EQ(memcmp(c->keySchedule, &schedule, sizeof schedule), 0);
  EXPECT_EQ(memcmp(c->initialCounter, material + 24, 16), 0);
  EXPECT_EQ(unwrapKey(c->wrappedKey), Bytes(material, material + 24));
  EXPECT_EQ(c->fileSize, before + LOG_KEY_INFO_SIZE);
  EXPECT_EQ(afterLabel(), cat({{0x02, 0x03, 0x00, 0x10, 0x01},
                               Bytes(c->wrappedKey, c->wrappedKey + 256),
                               Bytes(material + 24, material + 40)}));

  // Counter 0 leaves the initial block as it is: the first keystream block is
  // its encryption.
  const Bytes zeros(16, 0);
  vdLogBuffer(kGate, "z", LOG_TYPE_BYTES | LOG_TYPE_SECURE, zeros.data(), 16);
  uint8_t expected[16];
  AES_encrypt(material + 24, expected, &schedule);
  const Record record = splitRecord(takePending());
  EXPECT_EQ(record.value, cat({le(0, 4), Bytes(expected, expected + 16)}));
  EXPECT_EQ(randomCalls, 0);
}

// The cipher interface is only a faster way to the same keystream: whether it
// works, is missing or fails midway, the bytes must be AES_encrypt's.
TEST_F(SealTest, EveryCipherPathGivesTheSameKeystream) {
  uint8_t material[LOG_KEY_MATERIAL_SIZE];
  makeKnownKey(material);
  const Bytes key(material, material + 24);
  const size_t length = 64 * 16 * 2 + 5;  // across the chunks of one cipher call
  const Bytes zeros(length, 0);
  static int updates;
  struct Row {
    const char *what;
    uint32_t startCounter;
    bool dropCipher;
    int (*update)(void *, unsigned char *, int *, const unsigned char *, int);
  } rows[] = {
      {"cipher interface", 0, false, nullptr},
      {"counter wraps", 0xFFFFFFF0u, false, nullptr},
      {"update fails on the second chunk", 7, false,
       [](void *ctx, unsigned char *out, int *produced, const unsigned char *in, int n) {
         if (++updates == 2) {
           memset(out, 0xEE, static_cast<size_t>(n));  // half-done work left behind
           return 0;
         }
         return EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX *>(ctx), out, produced, in, n);
       }},
      {"block function alone", 0xFFFFFFFEu, true, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    updates = 0;
    if (row.update != nullptr) libCrypto.EVP_EncryptUpdate = row.update;
    if (row.dropCipher) {
      EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(c->sealCipher));
      c->sealCipher = nullptr;
    }
    c->sealCounter = row.startCounter;
    Bytes out(length);
    logSealEncipher(c, out.data(), zeros.data(), static_cast<int32_t>(length));
    EXPECT_EQ(out, keystream(key, material + 24, row.startCounter, length));
    EXPECT_EQ(c->sealCounter, row.startCounter + static_cast<uint32_t>((length + 15) / 16));
    init_openssl_crypto();
  }
}

TEST_F(SealTest, NoKeyMeansNoReadableValue) {
  struct Row {
    const char *what;
    void (*breakIt)();
  } rows[] = {
      {"no random bytes", [] { logSealRandom = [](uint8_t *, int32_t) { return 0; }; }},
      {"39 random bytes",
       [] {
         logSealRandom = [](uint8_t *out, int32_t length) {
           return logRandomBytes(out, length - 1);
         };
       }},
      {"key expansion fails",
       [] {
         libCrypto.AES_set_encrypt_key = [](const unsigned char *, int, void *) { return -1; };
       }},
      {"no key object", [] { libCrypto.RSA_new = []() -> void * { return nullptr; }; }},
      {"modulus not taken",
       [] { libCrypto.RSA_set0_key = [](void *, void *, void *, void *) { return 0; }; }},
      {"wrapping fails",
       [] {
         libCrypto.RSA_public_encrypt = [](int, const unsigned char *, unsigned char *, void *,
                                           int) { return -1; };
       }},
      {"no cryptographic library", [] { libCrypto = LibCrypto{}; }},
  };
  const Bytes secret = textBytes("do not show this in a trace file");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    row.breakIt();
    vdLogBuffer(kGate, "pin", LOG_TYPE_CHARS | LOG_TYPE_SECURE, secret.data(),
                static_cast<int32_t>(secret.size()));
    EXPECT_EQ(Bytes(c->pending, c->pending + c->pendingSize),
              cat({{0x00}, le(registerString(c, 0, "pin", 0), 2)}));
    vdLogOutput_Execute(kGate, "carrier");
    EXPECT_EQ(c->hasKey, 0);
    EXPECT_EQ(c->sealCipher, nullptr);
    EXPECT_TRUE(allZero(c->keySchedule, sizeof c->keySchedule));
    EXPECT_TRUE(allZero(c->wrappedKey, sizeof c->wrappedKey));
    EXPECT_TRUE(allZero(c->initialCounter, sizeof c->initialCounter));
    logSealRandom = countedRandom;
    init_openssl_crypto();
  }
  const Bytes file = fileBytes();
  EXPECT_FALSE(contains(file, Bytes(secret.begin(), secret.begin() + 8)));
  EXPECT_TRUE(keyInfos(afterLabel()).empty());

  // Once the sources work again, the next buffer gets its key.
  vdLogBuffer(kGate, "pin", LOG_TYPE_CHARS | LOG_TYPE_SECURE, secret.data(),
              static_cast<int32_t>(secret.size()));
  const Record record = splitRecord(takePending());
  EXPECT_EQ(record.type, LOG_TYPE_SEALED_CHARS);
  const std::vector<Bytes> infos = keyInfos(afterLabel());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(unseal(infos[0], record.value), secret);
}

TEST_F(SealTest, ReleaseWipesTheKey) {
  uint8_t material[LOG_KEY_MATERIAL_SIZE];
  makeKnownKey(material);
  ASSERT_NE(c->sealCipher, nullptr);
  logSealRelease(c);
  EXPECT_EQ(c->hasKey, 0);
  EXPECT_EQ(c->sealCipher, nullptr);
  EXPECT_TRUE(allZero(c->keySchedule, sizeof c->keySchedule));
  EXPECT_TRUE(allZero(c->wrappedKey, sizeof c->wrappedKey));
  EXPECT_TRUE(allZero(c->initialCounter, sizeof c->initialCounter));
  logSealRelease(nullptr);
}

TEST_F(SealTest, EachThreadHasItsOwnKey) {
  const Bytes secret = pattern(40, 1);
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 40);
  vdLogOutput_Execute(kGate, "main");
  std::thread other([&] {
    vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 40);
    vdLogOutput_Execute(kGate, "other");
  });
  other.join();
  const std::vector<std::string> files = traceFiles();
  ASSERT_EQ(files.size(), 2u);
  std::vector<Bytes> infos;
  for (const std::string &path : files) {
    const Bytes file = readFile(path);
    ASSERT_GT(file.size(), static_cast<size_t>(LOG_LABEL_SIZE));
    const std::vector<Bytes> found = keyInfos(Bytes(file.begin() + LOG_LABEL_SIZE, file.end()));
    ASSERT_EQ(found.size(), 1u);
    infos.push_back(found[0]);
  }
  EXPECT_NE(infos[0], infos[1]);
  EXPECT_EQ(randomCalls, 2);
}

TEST_F(SealTest, CycleMarkIsFollowedByTheSameKeyInfoBlock) {
  const Bytes secret = pattern(33, 9);
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 33);
  vdLogOutput_Execute(kGate, "before");
  const std::vector<Bytes> first = keyInfos(afterLabel());
  ASSERT_EQ(first.size(), 1u);

  growTo(logMaxFileSize / 2 + 1);
  checkCyclicFile(c);
  ASSERT_NE(c->markOffset, 0);
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 33);
  const Record record = splitRecord(takePending());
  EXPECT_EQ(Bytes(record.value.begin(), record.value.begin() + 4), le(3, 4));

  const Bytes file = fileBytes();
  const size_t mark = static_cast<size_t>(c->markOffset);
  ASSERT_GE(file.size(), mark + LOG_KEY_INFO_SIZE);
  EXPECT_EQ(Bytes(file.begin() + mark - 3, file.begin() + mark), Bytes({0x00, 0x01, 0x00}));
  EXPECT_EQ(Bytes(file.begin() + mark, file.begin() + mark + LOG_KEY_INFO_SIZE),
            cat({{0x02, 0x03, 0x00, 0x10, 0x01}, first[0]}));
  EXPECT_EQ(unseal(first[0], record.value), secret);
  EXPECT_EQ(randomCalls, 1);
}

// UTF-16 text and 32-bit units marked secure are sealed like raw bytes, as the
// units a plain record would hold; their name carries the tag 10 or 11, so
// that a reader shows them as text or units again. A code that only ends in
// those four bits seals its count bytes under the same tag.
TEST_F(SealTest, UnitArraysAreSealedAsBytesUnderATaggedName) {
  uint8_t material[LOG_KEY_MATERIAL_SIZE];
  makeKnownKey(material);
  const Bytes key(material, material + 24);
  const Bytes source = pattern(8 * 20000, 3);
  struct Row {
    const char *what;
    uint32_t type;
    int32_t count;
    uint32_t tag;
    int32_t unit, stride;  // bytes of a unit in the record, of an item in the source
    int32_t units;         // units sealed, after the cut to the limit
  } rows[] = {
      {"wchars", LOG_TYPE_WCHARS, 3, LOG_TYPE_WCHARS, 2, 2, 3},
      {"ulongs", LOG_TYPE_ULONGS, 2, LOG_TYPE_ULONGS, 4, 4, 2},
      {"wide items", LOG_TYPE_ULONGS | LOG_TYPE_WIDE_ITEMS, 3, LOG_TYPE_ULONGS, 4, 8, 3},
      {"code 0x1a: bytes", 0x1A, 5, LOG_TYPE_WCHARS, 1, 1, 5},
      {"code 0xfb: bytes", 0xFB | LOG_TYPE_WIDE_ITEMS, 7, LOG_TYPE_ULONGS, 1, 1, 7},
      {"wchars count 0", LOG_TYPE_WCHARS, 0, LOG_TYPE_WCHARS, 2, 2, 0},
      {"wchars cut", LOG_TYPE_WCHARS, 40000, LOG_TYPE_WCHARS, 2, 2, 32765},
      {"ulongs cut", LOG_TYPE_ULONGS | LOG_TYPE_WIDE_ITEMS, 20000, LOG_TYPE_ULONGS, 4, 8, 16382},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Bytes plain;
    for (int32_t i = 0; i < row.units; i++)
      plain.insert(plain.end(), source.begin() + row.stride * i,
                   source.begin() + row.stride * i + row.unit);
    const uint32_t counter = c->sealCounter;
    vdLogBuffer(kGate, "pin", row.type | LOG_TYPE_SECURE, source.data(), row.count);
    const Bytes value = cat(
        {le(counter, 4), exclusiveOr(plain, keystream(key, material + 24, counter, plain.size()))});
    const size_t n = value.size();
    const Bytes head = n < 14 ? Bytes{static_cast<uint8_t>(0xE0 | n)}
                       : n < 256
                           ? Bytes{0xEE, static_cast<uint8_t>(n)}
                           : Bytes{0xEF, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    const Bytes id = le(registerString(c, 0, "pin", row.tag), 2);
    EXPECT_EQ(takePending(), cat({{head[0]}, id, Bytes(head.begin() + 1, head.end()), value}));
    EXPECT_EQ(c->sealCounter, counter + static_cast<uint32_t>((plain.size() + 15) / 16));
  }
  // The tagged names are defined as the format composes them.
  std::vector<TraceBlock> blocks;
  ASSERT_TRUE(splitBlocks(afterLabel(), &blocks));
  for (uint32_t tag : {LOG_TYPE_WCHARS, LOG_TYPE_ULONGS}) {
    const std::string stored = tag == LOG_TYPE_WCHARS ? "$0apin" : "$0bpin";
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const TraceBlock &b) {
      return b.kind == BLOCK_STRING && b.id == registerString(c, 0, "pin", tag) &&
             b.payload == textBytes(stored);
    })) << stored;
  }
  // Without a key, the value is absent, never plain.
  logSealRelease(c);
  logSealRandom = [](uint8_t *, int32_t) { return 0; };
  vdLogBuffer(kGate, "pin", LOG_TYPE_WCHARS | LOG_TYPE_SECURE, source.data(), 4);
  EXPECT_EQ(takePending(), cat({{0x00}, le(registerString(c, 0, "pin", LOG_TYPE_WCHARS), 2)}));
}

// Before a key's 32-bit block counter wraps, the thread draws a new key and
// writes its key-info block, at a moment when no record enciphered under the
// old key is pending: whenever the pending bytes are emptied (a block written,
// a call start) or a protected buffer finds none pending. Values on both sides
// of each change open with the key-info block that stands before them.
TEST_F(SealTest, KeyIsRenewedBeforeItsCounterWraps) {
  enum Then { kMessage, kCallStart };
  struct Row {
    const char *what;
    bool somethingPending;  // a number traced before the protected buffer
    uint32_t counter;       // set before the buffer
    Then then;
    bool renewed;  // a new key-info block is in the file afterwards
  } rows[] = {
      {"first key", false, 0, kMessage, false},
      {"message below the mark", false, LOG_SEAL_RENEW_FROM - 100, kMessage, false},
      {"message crosses the mark", true, LOG_SEAL_RENEW_FROM - 1, kMessage, true},
      {"buffer past the mark, nothing pending", false, LOG_SEAL_RENEW_FROM, kMessage, true},
      {"call start past the mark", true, 0xFFFFFFF0u, kCallStart, true},
      {"buffer past the mark, a number pending", true, LOG_SEAL_RENEW_FROM + 5, kMessage, true},
  };
  std::vector<Bytes> expected;
  size_t keys = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (c->hasKey != 0) c->sealCounter = row.counter;
    if (row.somethingPending) vdLogNumber(kGate, "n", LOG_TYPE_HEX, 7);
    const Bytes secret = pattern(32, static_cast<uint8_t>(expected.size() + 1));
    vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 32);
    if (row.then == kCallStart) {
      vdLogEnterFunction_Prepare("m", "f", 0);  // drops the records pending
    } else {
      expected.push_back(secret);
      vdLogOutput_Execute(kGate, "carrier");
    }
    const size_t now = keyInfos(afterLabel()).size();
    EXPECT_EQ(now, keys + (row.renewed || keys == 0 ? 1 : 0));
    keys = now;
    if (row.renewed) {
      EXPECT_LT(c->sealCounter, 3u);
    }
  }
  const std::vector<Bytes> infos = keyInfos(afterLabel());
  for (size_t i = 1; i < infos.size(); i++) EXPECT_NE(infos[i], infos[i - 1]);
  EXPECT_EQ(randomCalls, static_cast<int>(infos.size()));
  EXPECT_EQ(unsealFile(afterLabel()), expected);
}

// Should a value not fit below the wrap while records under the key wait, it
// is left out: the keystream is never used twice. The next emptying renews.
TEST_F(SealTest, AValueThatWouldWrapTheCounterIsLeftOut) {
  uint8_t material[LOG_KEY_MATERIAL_SIZE];
  makeKnownKey(material);
  const Bytes secret = pattern(256, 5);
  struct Row {
    int32_t count;
    bool sealed;
  } rows[] = {{240, true}, {256, false}};  // 15 blocks fit below the wrap, 16 do not
  for (const Row &row : rows) {
    SCOPED_TRACE(row.count);
    c->sealCounter = 0xFFFFFFF0u;
    vdLogNumber(kGate, "n", LOG_TYPE_HEX, 7);
    vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), row.count);
    const std::vector<Record> records = splitRecords(takePending());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].type, row.sealed ? LOG_TYPE_SEALED_BYTES : LOG_TYPE_NONE);
    EXPECT_EQ(c->sealCounter, row.sealed ? 0xFFFFFFFFu : 0xFFFFFFF0u);
  }
  EXPECT_EQ(keyInfos(afterLabel()).size(), 1u);
  logEmptyPending(c);
  EXPECT_EQ(keyInfos(afterLabel()).size(), 2u);
  EXPECT_EQ(c->sealCounter, 0u);
}

// A key that cannot be renewed is dropped all the same; the next protected
// buffer makes one when the random sources deliver again.
TEST_F(SealTest, AKeyThatCannotBeRenewedIsDropped) {
  const Bytes secret = pattern(20, 2);
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 20);
  vdLogOutput_Execute(kGate, "first");
  c->sealCounter = LOG_SEAL_RENEW_FROM;
  logSealRandom = [](uint8_t *, int32_t) { return 0; };
  logEmptyPending(c);
  EXPECT_EQ(c->hasKey, 0);
  EXPECT_TRUE(allZero(c->keySchedule, sizeof c->keySchedule));
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 20);
  EXPECT_EQ(splitRecord(takePending()).type, LOG_TYPE_NONE);
  logSealRandom = countedRandom;
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 20);
  vdLogOutput_Execute(kGate, "second");
  EXPECT_EQ(keyInfos(afterLabel()).size(), 2u);
  EXPECT_EQ(unsealFile(afterLabel()), (std::vector<Bytes>{secret, secret}));
}

// A key whose key-info block did not reach the file is never used: a reader
// would open its values with the key announced before it.
TEST_F(SealTest, AKeyTheFileDoesNotAnnounceIsNotUsed) {
  const Bytes secret = pattern(20, 3);
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 20);
  vdLogOutput_Execute(kGate, "first");
  c->sealCounter = LOG_SEAL_RENEW_FROM;
  // The renewal's key-info block cannot be written.
  const int32_t fd = c->fd;
  c->fd = open(contextPath(c).c_str(), O_RDONLY | O_CLOEXEC);
  logEmptyPending(c);
  close(c->fd);
  c->fd = fd;
  EXPECT_EQ(c->hasKey, 0);
  EXPECT_TRUE(allZero(c->keySchedule, sizeof c->keySchedule));
  vdLogBuffer(kGate, "s", LOG_TYPE_BYTES | LOG_TYPE_SECURE, secret.data(), 20);
  vdLogOutput_Execute(kGate, "second");
  EXPECT_EQ(keyInfos(afterLabel()).size(), 2u);
  EXPECT_EQ(unsealFile(afterLabel()), (std::vector<Bytes>{secret, secret}));
}

}  // namespace
