// tests/reader/trc_record_test.cc: splitting payloads into parameter records.
#include "trc_record.h"

#include <gtest/gtest.h>

#include "trc_bytes.h"

namespace {

// Feeds byte payloads to trcParseRecords and checks the records that come out, first with built
// values, then literal bytes, then cut input. A record is a byte holding type (high nibble) and
// length class (low nibble), a two-byte name id with the low byte first, up to two more length
// bytes, then the value.
TEST(TrcRecord, LengthClassesAtTheirBoundaries) {
  struct Case {
    size_t n;
    // Classes 0 to 13 are the length itself; 14 adds one length byte and 15 adds two, so 255 bytes
    // need a 4-byte head and 256 a 5-byte one.
    size_t headSize;
  } cases[] = {{0, 3}, {1, 3}, {13, 3}, {14, 4}, {255, 4}, {256, 5}, {65535, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    Bytes value(c.n, 0x61);
    Bytes payload = rec(9, 7, value);
    ASSERT_EQ(payload.size(), c.headSize + c.n);
    std::vector<TrcRecord> out;
    uint64_t bad = 0;
    ASSERT_TRUE(trcParseRecords(payload.data(), uint32_t(payload.size()), 100, out, &bad));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, 9);
    EXPECT_EQ(out[0].nameId, 7);
    EXPECT_EQ(out[0].length, c.n);
    // The base passed in plus the position of the record's head, not of its value.
    EXPECT_EQ(out[0].offset, 100u);
    // Points into the payload itself, so the buffer must outlive the records.
    EXPECT_EQ(out[0].value, payload.data() + c.headSize);
  }
}

TEST(TrcRecord, LiteralRecordsOfEachKind) {
  // hex 5 as a leave result; a dec -2 in one byte; a null pointer; a struct
  // around a 2-unit UTF-16 text; a sealed record with its counter; a record
  // of type nibble 0 that still carries a value (a caller's type code 16).
  const Bytes payload = {0x34, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  //
                         0x11, 0x02, 0x00, 0xFE,                    //
                         0x00, 0x03, 0x00,                          //
                         0x60, 0x04, 0x00,                          //
                         0xA4, 0x05, 0x00, 'h',  0x00, 'i',  0x00,  //
                         0x70, 0x04, 0x00,                          //
                         0xE6, 0x06, 0x00, 0x07, 0x00, 0x00, 0x00,
                         0xAA, 0xBB, 0x02, 0x00, 0x00, 0x01, 0x02};
  std::vector<TrcRecord> out;
  uint64_t bad = 0;
  ASSERT_TRUE(trcParseRecords(payload.data(), uint32_t(payload.size()), 0, out, &bad));
  ASSERT_EQ(out.size(), 8u);
  // Struct begin (6) and end (7) stay separate empty records in one flat list; the parser does not
  // nest them.
  const int types[] = {3, 1, 0, 6, 10, 7, 14, 0};
  const uint32_t lengths[] = {4, 1, 0, 0, 4, 0, 6, 2};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(out[i].type, types[i]) << i;
    EXPECT_EQ(out[i].length, lengths[i]) << i;
  }
  EXPECT_EQ(out[6].seal, TrcSeal::Sealed);
  // The counter is the value's first four bytes, 07 00 00 00, and length 6 still includes them.
  EXPECT_EQ(out[6].counter, 7u);
  EXPECT_EQ(out[0].seal, TrcSeal::None);
}

TEST(TrcRecord, ReportsTheRecordThatRunsPastThePayload) {
  struct Case {
    const char *what;
    Bytes payload;
    uint64_t bad;
    size_t kept;
  } cases[] = {
      {"head cut", {0x31, 0x01, 0x00, 0x07, 0x31, 0x01}, 4, 1},
      {"one length byte missing", {0x9E, 0x01, 0x00}, 0, 0},
      {"second length byte missing", rec(1, 1, {}) + Bytes{0x9F, 0x01, 0x00, 0x00}, 3, 1},
      {"value cut", {0x84, 0x01, 0x00, 'a', 'b'}, 0, 0},
      {"14-class value cut", {0x9E, 0x01, 0x00, 0x20, 1, 2, 3}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TrcRecord> out;
    // A value no case expects, so a failure that leaves it unset is caught.
    uint64_t bad = 99;
    EXPECT_FALSE(trcParseRecords(c.payload.data(), uint32_t(c.payload.size()), 1000, out, &bad));
    // Names the head of the broken record: in "head cut" the first record fills bytes 0 to 3,
    // giving 1004.
    EXPECT_EQ(bad, 1000 + c.bad);
    // Records complete before the break stay in the output although the call fails.
    EXPECT_EQ(out.size(), c.kept);
  }
}

}  // namespace
