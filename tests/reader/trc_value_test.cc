// tests/reader/trc_value_test.cc: the text forms of values: numbers in their
// type's form, bounded buffers, UTF-16 and unit arrays, structures, sealed
// values, and escapes.
#include "trc_value.h"

#include <gtest/gtest.h>

#include "trc_bytes.h"

namespace {

// Checks the text form of records against literal strings. format() parses a payload into records
// and prints them with a small name table: id 1 shows as a, id 2 as b because its $05 tag is split
// off, and id 0 as a value without a name. A payload that does not parse fails the test, though
// format() still goes on to print. The last test calls the two escape functions on text directly.
std::string format(const Bytes &payload, TrcValueStyle style = {}) {
  std::vector<TrcRecord> records;
  uint64_t bad;
  EXPECT_TRUE(trcParseRecords(payload.data(), uint32_t(payload.size()), 0, records, &bad));
  TrcStrings names;
  names.define(1, false, 0, "a");
  names.define(2, false, 0, "$05b");
  std::string out;
  trcFormatRecords(out, records, names, style);
  return out;
}

// Integers are little-endian and take their width from the record: 0x82 alone is 130 - 256 = -126,
// and 81 ff is 0xFF81, so -127. No bytes at all read as zero. Type 3 is printed unsigned, and a
// width or type without a form of its own falls back to a byte dump.
TEST(TrcValue, NumbersInTheirTypesForm) {
  struct Case {
    Bytes record;
    const char *text;
  } cases[] = {
      {rec(1, 0, {}), "0"},
      {rec(1, 0, {0x7F}), "127"},
      {rec(1, 0, {0x82}), "-126"},
      {rec(1, 0, {0x81, 0xFF}), "-127"},
      {rec(1, 0, le(0xFFFF8001, 4)), "-32767"},
      {rec(1, 0, le(0x8000000000000000ull, 8)), "-9223372036854775808"},
      {rec(3, 0, {}), "0x0"},
      {rec(3, 0, {0xFF}), "0xff"},
      {rec(3, 0, le(0xFFFFFFFF, 4)), "0xffffffff"},
      {rec(3, 0, le(0x7FFE12345678ull, 8)), "0x7ffe12345678"},
      {rec(0, 0, {}), "NULL"},
      {rec(1, 0, {1, 2, 3}), "dec[3] 01 02 03 |...|"},  // no integer has 3 bytes
      {rec(12, 0, {0xAB}), "type12[1] ab |.|"},
  };
  for (const Case &c : cases) EXPECT_EQ(format(c.record), c.text);
}

TEST(TrcValue, BuffersAreBoundedUnlessWhole) {
  EXPECT_EQ(format(rec(8, 1, text("say \"hi\"\n\x01"))), "a=\"say \\\"hi\\\"\\n\\x01\"");
  EXPECT_EQ(format(rec(8, 1, text("caf\xc3\xa9 \xff"))), "a=\"caf\xc3\xa9 \\xff\"");
  EXPECT_EQ(format(rec(9, 1, {0x00, 0x41, 0x7F})), "a=[3] 00 41 7f |.A.|");
  EXPECT_EQ(format(rec(9, 1, {})), "a=[0]");
  TrcValueStyle small;
  small.maxBytes = 4;
  EXPECT_EQ(format(rec(8, 1, text("abcdefgh")), small), "a=\"abcd\"... (8 bytes)");
  EXPECT_EQ(format(rec(9, 1, text("abcdefgh")), small), "a=[8] 61 62 63 64 ... |abcd|");
  small.whole = true;
  EXPECT_EQ(format(rec(8, 1, text("abcdefgh")), small), "a=\"abcdefgh\"");
}

TEST(TrcValue, WideTextAndUnitArrays) {
  // "é" and U+1F600 as a surrogate pair, then an unpaired low surrogate.
  EXPECT_EQ(format(rec(10, 1, {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC})),
            "a=L\"\xc3\xa9\xf0\x9f\x98\x80\\udc00\"");
  // Three bytes make one UTF-16 unit and a half; the odd byte 'i' is printed in hex after the
  // text.
  EXPECT_EQ(format(rec(10, 1, {'h', 0, 'i'})), "a=L\"h\" +69");
  EXPECT_EQ(format(rec(11, 1, le(1, 4) + le(0xDEADBEEF, 4))), "a={0x1, 0xdeadbeef}");
  TrcValueStyle small;
  // The limit counts bytes, not units, so 4 leaves room for one of the two.
  small.maxBytes = 4;
  EXPECT_EQ(format(rec(11, 1, le(1, 4) + le(2, 4)), small), "a={0x1, ... (8 bytes)}");
}

TEST(TrcValue, StructuresNestWithTheirMembers) {
  // Types 6 and 7 open and close a structure. The inner pair sits between the outer two, its
  // member has name id 0 and shows as a bare 1, and the last record is back at the top level.
  EXPECT_EQ(format(rec(6, 1, {}) + rec(3, 2, {5}) + rec(6, 2, {}) + rec(1, 0, {1}) + rec(7, 2, {}) +
                   rec(7, 1, {}) + rec(3, 0, {9})),
            "a={b=0x5, b={1}}, 0x9");
  EXPECT_EQ(format(rec(6, 1, {}) + rec(3, 2, {5})), "a={b=0x5}");  // never closed
  EXPECT_EQ(format(rec(7, 1, {})), "a=}?");                        // end without begin
}

TEST(TrcValue, SealedValuesShowTheirLength) {
  EXPECT_EQ(format(rec(13, 1, le(7, 4) + Bytes{1, 2, 3, 4})), "a=<sealed 4 bytes>");
  EXPECT_EQ(format(rec(14, 1, le(7, 4))), "a=<sealed 0 bytes>");
  // Two bytes cannot hold the four-byte counter, so there is no length of sealed data to show.
  EXPECT_EQ(format(rec(14, 1, {1, 2})), "a=<sealed, 2 bytes without a counter>");
}

// The escapes look at eight bytes at a time: a byte that needs one must be
// found wherever it stands, in text of any length.
TEST(TrcValue, EscapesFindEverySpecialByteWhereverItStands) {
  // The two expected forms differ for the double quote alone, which needs a backslash only inside
  // quotes.
  const struct {
    std::string bytes, escaped, quoted;
  } specials[] = {
      {"\n", "\\n", "\\n"},       {"\\", "\\\\", "\\\\"},
      {"\"", "\"", "\\\""},       {"\x7f", "\\x7f", "\\x7f"},
      {"\x1b", "\\x1b", "\\x1b"}, {"\xc2\x9b", "\\u009b", "\\u009b"},
      {"\xff", "\\xff", "\\xff"}, {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      // Not UTF-8: an overlong form, a surrogate, past U+10FFFF; and the
      // sequences next to them that are.
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe0\xa0\x80", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  // Positions 0 to 19 reach past two eight-byte words, and longer sequences also straddle a
  // border: with at = 7, the two bytes c3 a9 stand at 7 and 8.
  for (size_t length = 1; length <= 20; length++)
    for (size_t at = 0; at < length; at++)
      for (const auto &c : specials) {
        const std::string before(at, 'a'), after(length - at - 1, 'z');
        std::string escaped, quoted;
        trcEscapeText(escaped, before + c.bytes + after);
        trcQuoteText(quoted, before + c.bytes + after);
        EXPECT_EQ(escaped, before + c.escaped + after) << length << " " << at;
        EXPECT_EQ(quoted, "\"" + before + c.quoted + after + "\"") << length << " " << at;
      }
  std::string plain;
  trcEscapeText(plain, "a plain name of more than eight bytes");
  EXPECT_EQ(plain, "a plain name of more than eight bytes");
}

}  // namespace
