// tests/reader/trc_seal_test.cc: unsealing protected values: the right key
// unwraps a file's key-info block and the counter mode gives the text back;
// a wrong key or no key leaves the values sealed.
#include "trc_seal.h"

#include <gtest/gtest.h>

#include "seal_keys.h"
#include "trc_decode.h"
#include "trc_value.h"

namespace {

// Builds small trace files in memory, seals values in them under a known key, and decodes them
// with different keyrings to see which values come back. The fixture makes two RSA keys before the
// first test and shares them across the suite: one wraps the content key in the key-info block,
// the other does not fit it. file() gives the bytes and values() runs walker and decoder over
// them; later tests build their own bytes or call the cipher directly.
class TrcSeal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    right_ = new TestRsaKey;
    wrong_ = new TestRsaKey;
  }
  static void TearDownTestSuite() {
    delete right_;
    delete wrong_;
  }

  // A file with one key-info block and two protected buffers in a row: the
  // second record's counter follows the 17-byte first one's two blocks. The
  // initial counter block ends in non-zero bytes, so XOR and addition differ.
  Bytes file() const {
    return label(kLabelMs, fresh(kLabelMs)) + str(1, "pin") + str(2, "data") +
           keyInfo(right_->wrap(key_), initial_) +
           output(0, 1, sealedRecord(13, 1, key_, initial_, 0, text("12345678901234567"))) +
           output(0, 1, sealedRecord(14, 2, key_, initial_, 2, Bytes{1, 2, 3}));
  }

  // The decoded values in file order, with "sealed" for one that stayed closed. *unsealed is
  // written when a key-info event arrives and is otherwise left alone, so a test presets it to the
  // opposite of what it expects and a missing event shows up. A null keyring means no keys.
  std::vector<std::string> values(TrcKeyring *keys, bool *unsealed) const {
    Bytes data = file();
    TrcWalker w(data);
    TrcDecoder d(w, keys);
    TrcEvent e;
    std::vector<std::string> out;
    while (d.next(e) == TrcNext::Event) {
      if (e.kind == TrcEventKind::KeyInfo) *unsealed = e.unsealed;
      for (const TrcRecord &r : e.records) {
        EXPECT_TRUE(r.type == 13 || r.type == 14);
        // The leading :: reaches the enum, since the bare name means the fixture class here. The
        // record's length counts the four-byte counter as well: the first value has length 21 and
        // 17 bytes of plain text.
        out.push_back(r.seal == ::TrcSeal::Unsealed
                          ? std::string(reinterpret_cast<const char *>(r.plain), r.length - 4)
                          : "sealed");
      }
    }
    EXPECT_TRUE(d.hasProtected());
    return out;
  }

  static TestRsaKey *right_;
  static TestRsaKey *wrong_;
  Bytes key_ =
      Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  Bytes initial_ = Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0x01, 0x02, 0x03, 0x03};
};

TestRsaKey *TrcSeal::right_;
TestRsaKey *TrcSeal::wrong_;

TEST_F(TrcSeal, TheKeyThatUnwrapsTheFileUnsealsItsValues) {
  TrcKeyring keys;
  std::string error;
  // The key that does not fit goes in first, so a keyring that gave up after its first key would
  // fail here.
  ASSERT_TRUE(keys.addPem(wrong_->path(), error)) << error;
  ASSERT_TRUE(keys.addPem(right_->path(), error)) << error;
  bool unsealed = false;
  EXPECT_EQ(values(&keys, &unsealed),
            (std::vector<std::string>{"12345678901234567", std::string("\x01\x02\x03")}));
  EXPECT_TRUE(unsealed);
}

TEST_F(TrcSeal, WithoutTheRightKeyValuesStaySealed) {
  TrcKeyring keys;
  std::string error;
  ASSERT_TRUE(keys.addPem(wrong_->path(), error)) << error;
  bool unsealed = true;
  EXPECT_EQ(values(&keys, &unsealed), (std::vector<std::string>{"sealed", "sealed"}));
  EXPECT_FALSE(unsealed);
  unsealed = true;
  EXPECT_EQ(values(nullptr, &unsealed), (std::vector<std::string>{"sealed", "sealed"}));
}

TEST_F(TrcSeal, RefusesFilesThatHoldNoPrivateKey) {
  TrcKeyring keys;
  std::string error;
  EXPECT_FALSE(keys.addPem("/nonexistent/key.pem", error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos);
  char name[] = "/tmp/kuvtrace-notkey-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_EQ(write(fd, "hello\n", 6), 6);
  close(fd);
  EXPECT_FALSE(keys.addPem(name, error));
  EXPECT_NE(error.find("not an RSA private key"), std::string::npos);
  unlink(name);
  // A refused file adds nothing to the keyring.
  EXPECT_EQ(keys.size(), 0u);
}

// Forty bytes take three 16-byte blocks, the last one in part, with counters 0xFFFFFFFF, 0 and 1.
// The text is enciphered here with the test's own keystream, and decipher() has to arrive at the
// same bytes across the wrap.
TEST_F(TrcSeal, CounterWrapsModuloTwoToThe32) {
  TrcTraceKey k(key_.data(), initial_.data());
  Bytes plain(40, 0x55);
  Bytes ks = keystream(key_, initial_, 0xFFFFFFFF, plain.size());
  Bytes cipher(plain.size());
  for (size_t i = 0; i < plain.size(); i++) cipher[i] = plain[i] ^ ks[i];
  Bytes out(plain.size());
  ASSERT_TRUE(k.decipher(cipher.data(), out.data(), uint32_t(out.size()), 0xFFFFFFFF));
  EXPECT_EQ(out, plain);
}

// A thread renews its key before the block counter wraps: each value opens
// with the latest key-info block before it, on both sides of the change.
TEST_F(TrcSeal, ValuesOpenOnBothSidesOfAKeyChange) {
  const Bytes key2(24, 0x5C);
  const Bytes initial2{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                       0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};
  const Bytes before = text("under the first key, last counters");
  const Bytes after = text("under the second key, from 0");
  // The first text is 34 bytes long and takes three blocks, counters 0xDFFFFFFE to 0xE0000000; the
  // second starts again at 0 under its own key and initial block. Both records have the same type
  // and name, so the result depends on the key-info block before each.
  Bytes data = label(kLabelMs, 0) + str(1, "pin") + keyInfo(right_->wrap(key_), initial_) +
               output(0, 1, sealedRecord(14, 1, key_, initial_, 0xDFFFFFFEu, before)) +
               keyInfo(right_->wrap(key2), initial2) +
               output(0, 1, sealedRecord(14, 1, key2, initial2, 0, after));
  TrcKeyring keys;
  std::string error;
  ASSERT_TRUE(keys.addPem(right_->path(), error)) << error;
  TrcWalker w(data);
  TrcDecoder d(w, &keys);
  TrcEvent e;
  std::vector<Bytes> values;
  int keyInfos = 0;
  while (d.next(e) == TrcNext::Event) {
    keyInfos += e.kind == TrcEventKind::KeyInfo && e.unsealed;
    for (const TrcRecord &r : e.records) {
      ASSERT_EQ(r.seal, ::TrcSeal::Unsealed);
      values.emplace_back(r.plain, r.plain + r.length - 4);
    }
  }
  EXPECT_EQ(keyInfos, 2);
  EXPECT_EQ(values, (std::vector<Bytes>{before, after}));
}

// Sealed bytes under a name tagged 10 or 11 were UTF-16 text or 32-bit units
// and show as such once unsealed; the tag changes nothing for other records.
TEST_F(TrcSeal, SealedUnitsShowAsTheTextOrUnitsTheyWere) {
  const Bytes wide{0x41, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};  // "A€😀"
  const Bytes longs = le(0x11223344, 4) + le(0x55667788, 4);
  // Each sealed value fits in one 16-byte block, so the counters go up by one: 0, 1, 2, 3. The
  // last record was never sealed and reads the same with or without a key.
  const Bytes records = sealedRecord(14, 1, key_, initial_, 0, wide) +
                        sealedRecord(14, 2, key_, initial_, 1, longs) +
                        sealedRecord(13, 1, key_, initial_, 2, text("ab")) +
                        sealedRecord(14, 3, key_, initial_, 3, wide) + rec(10, 1, wide);
  // The tags are hexadecimal: $0a is 10, $0b is 11, and $05 is neither, so b shows as a byte dump.
  Bytes data = label(kLabelMs, 0) + str(1, "$0aw") + str(2, "$0bu") + str(3, "$05b") +
               keyInfo(right_->wrap(key_), initial_) + output(0, 1, records);
  struct Row {
    bool key;
    const char *text;
  } rows[] = {
      {true,
       "w=<unsealed L\"A\xe2\x82\xac\xf0\x9f\x98\x80\">, u=<unsealed {0x11223344, "
       "0x55667788}>, w=<unsealed \"ab\">, b=<unsealed [8] 41 00 ac 20 3d d8 00 de |A.. =...|>, "
       "w=L\"A\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {false,
       "w=<sealed 8 bytes>, u=<sealed 8 bytes>, w=<sealed 2 bytes>, b=<sealed 8 bytes>, "
       "w=L\"A\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.key);
    TrcKeyring keys;
    std::string error;
    ASSERT_TRUE(keys.addPem(right_->path(), error)) << error;
    TrcWalker w(data);
    // The key is loaded in both rows; passing null is what leaves the values sealed.
    TrcDecoder d(w, row.key ? &keys : nullptr);
    TrcEvent e;
    std::string out;
    while (d.next(e) == TrcNext::Event)
      if (e.kind == TrcEventKind::Message) trcFormatRecords(out, e.records, d.strings(), {});
    EXPECT_EQ(out, row.text);
  }
}

}  // namespace
