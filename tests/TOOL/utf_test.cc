// Character set conversion, checked against the C library's iconv wherever
// both are meant to agree, with cases of their own for where this library
// deliberately differs: 5- and 6-byte forms, overlong forms, surrogates, '?'
// for what Windows-1252 cannot hold. Every writing call runs into a buffer
// with a guard region behind its destination length.
#include <gtest/gtest.h>
#include <iconv.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "TOOL/Tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the single-character codecs first, then utf_convert, which chains a reader and a writer,
// then the entry points and counting functions built around text. Expected bytes come from iconv
// or from literal rows, with UTF-32LE as the common form in which decoded code points are
// compared. The helpers run in layers: convert measures, then calls convertInto, which writes and
// inspects the guard. Code points are swept in full where iconv can judge them, and the forms it
// refuses are listed by hand.
Bytes bytes(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// The C library's conversion of the whole input, or nothing when it refuses.
class Iconv {
 public:
  // A failed iconv_open leaves -1 in cd_, which ok() reports and the destructor must not close.
  Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  std::optional<Bytes> operator()(const Bytes &in) {
    // A call without buffers puts the descriptor back into its initial state, so an input refused
    // earlier cannot affect this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Four output bytes for each input byte cover the widest growth used here, a one-byte
    // character becoming UTF-32. The 16 extra bytes also keep the buffer non-empty for empty
    // input.
    Bytes out(in.size() * 4 + 16);
    // iconv takes a non-const source pointer but only moves it; the input bytes are not changed.
    char *src = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    size_t srcLeft = in.size();
    char *dst = reinterpret_cast<char *>(out.data());
    size_t dstLeft = out.size();
    // Invalid and incomplete input both return -1 and become an empty optional. Bytes converted
    // before the error are dropped, so this peer cannot show where a conversion stopped.
    if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
  }

 private:
  iconv_t cd_;
};

// The peer's answer where it must have one.
Bytes must(const std::optional<Bytes> &answer) {
  // The check does not end the test; an empty result is returned so that the comparison in the
  // caller fails as well.
  EXPECT_TRUE(answer.has_value()) << "iconv refused the input";
  return answer.value_or(Bytes{});
}

// Lowest byte first, to match iconv's UTF-32LE without a byte order mark: 0x20AC becomes AC 20 00
// 00.
Bytes utf32(uint32_t cp) {
  return bytes({static_cast<int>(cp & 0xFF), static_cast<int>((cp >> 8) & 0xFF),
                static_cast<int>((cp >> 16) & 0xFF), static_cast<int>(cp >> 24)});
}

constexpr uint8_t kGuard = 0xA5;
// The longest character form here takes 6 bytes, so running over by a whole character still lands
// inside the guard.
constexpr int kGuardBytes = 32;

// utf_convert into a destination of exactly `room` bytes followed by a guard
// region that must come back untouched.
Bytes convertInto(uint32_t index, const Bytes &source, int32_t room, int32_t *result) {
  // The room must not be negative, as it is turned into a size. Every byte starts as the guard
  // value, so any other value behind the room was put there by the call.
  Bytes buffer(static_cast<size_t>(room) + kGuardBytes, kGuard);
  *result =
      utf_convert(index, buffer.data(), room, source.data(), static_cast<int32_t>(source.size()));
  // The guard has to be examined before the resize below cuts it off.
  for (size_t i = static_cast<size_t>(room); i < buffer.size(); i++) {
    EXPECT_EQ(buffer[i], kGuard) << "written past the destination at " << i;
  }
  EXPECT_GE(*result, 0);
  EXPECT_LE(*result, room);
  buffer.resize(static_cast<size_t>(*result));
  return buffer;
}

// The whole conversion, after checking that measuring agrees with writing.
Bytes convert(uint32_t index, const Bytes &source) {
  // A null destination asks for the size alone. The second byte of the index selects the
  // destination codec and the lowest byte the source: 1 is UTF-8, 2 is UTF-16LE and 3 is
  // Windows-1252, so 0x201 turns UTF-8 into UTF-16LE.
  int32_t needed =
      utf_convert(index, nullptr, 0, source.data(), static_cast<int32_t>(source.size()));
  int32_t written = 0;
  // The 8 spare bytes let a conversion that writes more than it measured show up as a different
  // count instead of being stopped by the room.
  Bytes out = convertInto(index, source, needed + 8, &written);
  EXPECT_EQ(written, needed) << "measuring and writing disagree";
  return out;
}

// Both ends are included, so `to` must be below 0xFFFFFFFF or the counter would wrap and the loop
// never end. The 8-byte unit holds the longest form, 6 bytes.
Bytes encodeAll(utf_set_fn set, uint32_t from, uint32_t to, bool skipSurrogates) {
  Bytes out;
  uint8_t unit[8];
  for (uint32_t cp = from; cp <= to; cp++) {
    // iconv refuses surrogates, so one of them in a sweep would make the peer reject the whole
    // text.
    if (skipSurrogates && cp >= 0xD800 && cp <= 0xDFFF) continue;
    int32_t n = set(unit, cp);
    out.insert(out.end(), unit, unit + n);
  }
  return out;
}

Bytes utf32All(uint32_t from, uint32_t to) {
  Bytes out;
  for (uint32_t cp = from; cp <= to; cp++) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    Bytes u = utf32(cp);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(Ansi, EveryByteDecodesAsCp1252OrQuestionMark) {
  Iconv toUtf32("UTF-32LE", "CP1252");
  ASSERT_TRUE(toUtf32.ok());
  int undefined = 0;
  for (int b = 0; b < 256; b++) {
    uint8_t byte = static_cast<uint8_t>(b);
    // Starts outside the valid range, so a decoder that returns 1 without storing a code point is
    // noticed.
    uint32_t cp = 0xFFFFFFFF;
    ASSERT_EQ(ansi_get(&byte, 1, &cp), 1);
    std::optional<Bytes> peer = toUtf32({byte});
    if (peer) {
      EXPECT_EQ(Bytes(utf32(cp)), *peer) << b;
    } else {
      EXPECT_EQ(cp, 63u) << b;  // undefined in Windows-1252
      undefined++;
    }
    if (b >= 0x80 && b <= 0x9F) {
      // The table starts at byte 0x80, so 0x80 reads entry 0 and 0x9F reads entry 31.
      EXPECT_EQ(cp, ansi_codes_from_80_to_9f[b - 0x80]);
    }
  }
  // The five are 0x81, 0x8D, 0x8F, 0x90 and 0x9D, the same bytes that WholeTextsMatchIconv leaves
  // out.
  EXPECT_EQ(undefined, 5);
  uint8_t byte = 0x41;
  // With no input left the reader returns 0, and a null output is accepted.
  EXPECT_EQ(ansi_get(&byte, 0, nullptr), 0);
}

TEST(Ansi, EveryCodePointEncodesAsCp1252OrQuestionMark) {
  Iconv fromUtf32("CP1252", "UTF-32LE");
  ASSERT_TRUE(fromUtf32.ok());
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
    uint8_t out = 0;
    // Over a million code points pass through here, so ASSERT stops at the first mismatch instead
    // of flooding the log.
    ASSERT_EQ(ansi_set(&out, cp), 1);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      ASSERT_EQ(out, '?') << cp;
      continue;
    }
    // iconv drops the tag characters (U+E0000 up) without a word: no byte.
    std::optional<Bytes> peer = fromUtf32(utf32(cp));
    if (peer && !peer->empty()) {
      ASSERT_EQ(Bytes{out}, *peer) << std::hex << cp;
    } else {
      ASSERT_EQ(out, '?') << std::hex << cp;
    }
  }
  // Unlike a strict Windows-1252 encoder, U+0080 to U+009F become '?'.
  for (uint32_t cp : {0x80u, 0x85u, 0x9Fu, 0x100u, 0x110000u, 0xFFFFFFFFu}) {
    uint8_t out = 0;
    EXPECT_EQ(ansi_set(&out, cp), 1);
    EXPECT_EQ(out, '?') << cp;
  }
  // Without an output the writer still returns the length it would need; measuring depends on
  // this.
  EXPECT_EQ(ansi_set(nullptr, 0x20AC), 1);
}

TEST(Ansi, RoundTripOfTheDefinedBytes) {
  for (int b = 0; b < 256; b++) {
    uint8_t byte = static_cast<uint8_t>(b);
    uint32_t cp;
    ansi_get(&byte, 1, &cp);
    uint8_t back;
    ansi_set(&back, cp);
    // The undefined bytes decode to 63 and come back as '?', so they are left out. The byte '?' is
    // itself 63 and must survive.
    if (cp != 63 || b == '?') {
      EXPECT_EQ(back, byte) << b;
    }
  }
}

TEST(Utf8, EncodingOfAllScalarValuesMatchesIconv) {
  Iconv peer("UTF-8", "UTF-32LE");
  ASSERT_TRUE(peer.ok());
  Bytes ours = encodeAll(utf8_set, 0, 0x10FFFF, true);
  std::optional<Bytes> theirs = peer(utf32All(0, 0x10FFFF));
  ASSERT_TRUE(theirs);
  // Compared inside EXPECT_TRUE because the text is over 4 MB, and EXPECT_EQ would try to print
  // both sides on a mismatch.
  EXPECT_TRUE(ours == *theirs);
  uint8_t out[8];
  EXPECT_EQ(utf8_set(nullptr, 0x10FFFF), 4);
  EXPECT_EQ(utf8_set(out, 0x7F), 1);
  EXPECT_EQ(utf8_set(out, 0x80), 2);
}

TEST(Utf8, DecodingOfAllScalarValuesMatchesIconv) {
  Iconv peer("UTF-32LE", "UTF-8");
  ASSERT_TRUE(peer.ok());
  Bytes text = encodeAll(utf8_set, 0, 0x10FFFF, true);
  std::optional<Bytes> theirs = peer(text);
  ASSERT_TRUE(theirs);
  Bytes ours;
  const uint8_t *p = text.data();
  int32_t left = static_cast<int32_t>(text.size());
  while (left > 0) {
    uint32_t cp;
    int32_t n = utf8_get(p, left, &cp);
    // The assertion also guards the loop: a length of 0 would leave p and left unchanged for ever.
    ASSERT_GT(n, 0) << "at " << (p - text.data());
    // Asking for the length alone must agree with decoding.
    ASSERT_EQ(utf8_get(p, left, nullptr), n);
    Bytes u = utf32(cp);
    ours.insert(ours.end(), u.begin(), u.end());
    p += n;
    left -= n;
  }
  EXPECT_TRUE(ours == *theirs);
}

// Forms that iconv refuses and this library takes as they come, and forms
// that neither accepts.
TEST(Utf8, LenientAndInvalidForms) {
  // The payload bits are joined without a range check. F4 90 80 80 gives 4 << 18 plus 0x10 << 12,
  // which is 0x110000, and C0 80 gives 0. What is refused is a wrong lead byte, a wrong following
  // byte or a sequence longer than the input.
  struct {
    Bytes in;
    int32_t length;  // 0: refused
    uint32_t codePoint;
  } rows[] = {
      {bytes({0xC0, 0x80}), 2, 0},                                  // overlong NUL
      {bytes({0xE0, 0x80, 0xAF}), 3, 0x2F},                         // overlong '/'
      {bytes({0xED, 0xA0, 0x80}), 3, 0xD800},                       // surrogate
      {bytes({0xED, 0xBF, 0xBF}), 3, 0xDFFF},                       // surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), 4, 0x110000},               // beyond Unicode
      {bytes({0xF7, 0xBF, 0xBF, 0xBF}), 4, 0x1FFFFF},               // largest 4-byte
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), 5, 0x200000},         // 5-byte form
      {bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF}), 5, 0x3FFFFFF},        // largest 5-byte
      {bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), 6, 0x4000000},  // 6-byte form
      {bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), 6, 0x7FFFFFFF},
      {bytes({0x80}), 0, 0},  // a following byte as lead
      {bytes({0xBF, 0x80}), 0, 0},
      {bytes({0xFE, 0x80}), 0, 0},
      {bytes({0xFF}), 0, 0},
      {bytes({0xE2, 0x82}), 0, 0},        // cut short
      {bytes({0xE2, 0x28, 0xA1}), 0, 0},  // bad following byte
      {bytes({0xC3, 0x00}), 0, 0},        // a NUL is no following byte
      {bytes({0xF8, 0x88, 0x80, 0x80}), 0, 0},
      {bytes({}), 0, 0},
  };
  Iconv peer("UTF-32LE", "UTF-8");
  for (const auto &r : rows) {
    // An arbitrary marker: a refused sequence must leave the caller's variable as it was.
    uint32_t cp = 12345;
    int32_t n = utf8_get(r.in.data(), static_cast<int32_t>(r.in.size()), &cp);
    EXPECT_EQ(n, r.length) << testing::PrintToString(r.in);
    if (r.length > 0) {
      EXPECT_EQ(cp, r.codePoint) << testing::PrintToString(r.in);
      EXPECT_FALSE(peer(r.in)) << "iconv now accepts " << testing::PrintToString(r.in);
    } else {
      EXPECT_EQ(cp, 12345u) << "written on failure";
    }
  }
}

TEST(Utf8, LongFormsEncodeAndDecodeBack) {
  // The values sit on both sides of the length limits: 0x1FFFFF is the last to fit 4 bytes,
  // 0x200000 the first to need 5, and 0x4000000 the first to need 6.
  for (uint32_t cp :
       {0xD800u, 0xDFFFu, 0x110000u, 0x1FFFFFu, 0x200000u, 0x3FFFFFFu, 0x4000000u, 0x7FFFFFFFu}) {
    uint8_t out[8];
    int32_t n = utf8_set(out, cp);
    EXPECT_EQ(utf8_set(nullptr, cp), n);
    uint32_t back = 0;
    EXPECT_EQ(utf8_get(out, n, &back), n) << cp;
    EXPECT_EQ(back, cp);
    EXPECT_EQ(utf8_get(out, n - 1, &back), 0) << cp;  // one byte short
  }
  uint8_t out[8];
  ASSERT_EQ(utf8_set(out, 0x200000), 5);
  // 0x200000 is 8 << 18, so the second byte is 0x80 | 8 = 0x88 and the lead byte 0xF8 carries no
  // payload bits.
  EXPECT_EQ(Bytes(out, out + 5), bytes({0xF8, 0x88, 0x80, 0x80, 0x80}));
}

TEST(Utf16, AllScalarValuesMatchIconvBothWays) {
  Iconv encode("UTF-16LE", "UTF-32LE");
  Iconv decode("UTF-32LE", "UTF-16LE");
  ASSERT_TRUE(encode.ok() && decode.ok());
  // Lengths are in bytes for this codec too: 2 up to U+FFFF and 4 for a surrogate pair.
  Bytes ours = encodeAll(utf16le_set, 0, 0x10FFFF, true);
  std::optional<Bytes> theirs = encode(utf32All(0, 0x10FFFF));
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(ours == *theirs);

  Bytes decoded;
  const uint8_t *p = ours.data();
  int32_t left = static_cast<int32_t>(ours.size());
  while (left > 0) {
    uint32_t cp;
    int32_t n = utf16le_get(p, left, &cp);
    ASSERT_GT(n, 0);
    Bytes u = utf32(cp);
    decoded.insert(decoded.end(), u.begin(), u.end());
    p += n;
    left -= n;
  }
  std::optional<Bytes> peerDecoded = decode(ours);
  ASSERT_TRUE(peerDecoded);
  EXPECT_TRUE(decoded == *peerDecoded);
}

TEST(Utf16, Surrogates) {
  // A pair is joined as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 for D83D DE00. The two halves are
  // treated differently: a low one standing alone is passed on as a code point, while a high one
  // needs its partner.
  struct {
    Bytes in;
    int32_t length;
    uint32_t codePoint;
  } rows[] = {
      {bytes({0x3D, 0xD8, 0x00, 0xDE}), 4, 0x1F600},
      {bytes({0x00, 0xDC}), 2, 0xDC00},  // lone low surrogate passes
      {bytes({0xFF, 0xDF, 0x41, 0x00}), 2, 0xDFFF},
      {bytes({0x00, 0xD8}), 0, 0},              // high surrogate at the end
      {bytes({0x00, 0xD8, 0x41}), 0, 0},        // no room for the low one
      {bytes({0x00, 0xDB, 0x41, 0x00}), 0, 0},  // not followed by a low one
      {bytes({0x00, 0xD8, 0x00, 0xD8}), 0, 0},
      {bytes({0x41}), 0, 0},  // odd byte
  };
  for (const auto &r : rows) {
    uint32_t cp = 12345;
    EXPECT_EQ(utf16le_get(r.in.data(), static_cast<int32_t>(r.in.size()), &cp), r.length)
        << testing::PrintToString(r.in);
    if (r.length > 0) {
      EXPECT_EQ(cp, r.codePoint);
    }
  }
  // Surrogate code points are written as they are.
  uint8_t out[4];
  // Such a unit does not survive a round trip: the rows above show the reader refusing 00 D8
  // without a low surrogate behind it.
  ASSERT_EQ(utf16le_set(out, 0xD800), 2);
  EXPECT_EQ(Bytes(out, out + 2), bytes({0x00, 0xD8}));
  EXPECT_EQ(utf16le_set(nullptr, 0x10000), 4);
}

TEST(Convert, WholeTextsMatchIconv) {
  // The sweep starts at 1, so these texts contain no NUL.
  Bytes utf8 = encodeAll(utf8_set, 1, 0x10FFFF, true);
  Bytes utf16 = encodeAll(utf16le_set, 1, 0x10FFFF, true);
  Iconv u8to16("UTF-16LE", "UTF-8"), u16to8("UTF-8", "UTF-16LE");
  EXPECT_TRUE(convert(0x201, utf8) == must(u8to16(utf8)));
  EXPECT_TRUE(convert(0x102, utf16) == must(u16to8(utf16)));
  // A codec onto itself copies the text.
  EXPECT_TRUE(convert(0x101, utf8) == utf8);
  EXPECT_TRUE(convert(0x202, utf16) == utf16);

  Bytes all256;
  for (int b = 0; b < 256; b++) all256.push_back(static_cast<uint8_t>(b));
  Bytes defined;
  for (uint8_t b : all256) {
    // iconv has no answer for these five bytes and would refuse the whole text because of them.
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) defined.push_back(b);
  }
  Iconv a8("UTF-8", "CP1252"), a16("UTF-16LE", "CP1252"), u8a("CP1252", "UTF-8");
  EXPECT_TRUE(convert(0x103, defined) == must(a8(defined)));
  EXPECT_TRUE(convert(0x203, defined) == must(a16(defined)));
  Bytes definedUtf8 = must(a8(defined));
  EXPECT_TRUE(convert(0x301, definedUtf8) == must(u8a(definedUtf8)));
  // Windows-1252 onto itself still goes through code points, so it is not a plain copy: an
  // undefined byte becomes '?' directly, just as it does on the way through UTF-8.
  EXPECT_TRUE(convert(0x303, all256) == convert(0x301, convert(0x103, all256)));
}

TEST(Convert, EdgeCasesOfThePart) {
  // 0xE9 is U+00E9 in both sets, while 0x80 below stands for U+20AC and grows to three bytes of
  // UTF-8.
  EXPECT_EQ(convert(0x103, bytes({0xE9})), bytes({0xC3, 0xA9}));
  EXPECT_EQ(convert(0x103, bytes({0x80})), bytes({0xE2, 0x82, 0xAC}));
  EXPECT_EQ(convert(0x301, bytes({0xE2, 0x82, 0xAC, 0xE2, 0x84, 0xA2})), bytes({0x80, 0x99}));
  EXPECT_EQ(convert(0x102, bytes({0x3D, 0xD8, 0x00, 0xDE})), bytes({0xF0, 0x9F, 0x98, 0x80}));
  // C4 80 is U+0100 and C2 85 is U+0085. Both are valid UTF-8 without a Windows-1252 byte, so they
  // are replaced and the conversion goes on.
  EXPECT_EQ(convert(0x301, bytes({0xC4, 0x80, 0xC2, 0x85})), bytes({'?', '?'}));
  // Conversion ends at the first invalid sequence; what came before stands.
  EXPECT_EQ(convert(0x201, bytes({'a', 0xFF, 'b'})), bytes({'a', 0}));
  EXPECT_EQ(convert(0x102, bytes({'a', 0, 0x00, 0xD8})), bytes({'a'}));
  // Unlike the high surrogate above, a lone low one is converted, giving the three-byte form of
  // U+DC00.
  EXPECT_EQ(convert(0x102, bytes({'a', 0, 0x00, 0xDC})), bytes({'a', 0xED, 0xB0, 0x80}));
}

TEST(Convert, RefusedArguments) {
  Bytes src = bytes({'a', 'b'});
  uint8_t out[8] = {};
  // Codec numbers 1 to 3 are accepted in either byte. 0x100 and 0x001 lack one side, and 0x401,
  // 0x104 and 0xFF01 name a number above 3.
  for (uint32_t index : {0x000u, 0x100u, 0x001u, 0x401u, 0x104u, 0xFF01u}) {
    EXPECT_EQ(utf_convert(index, out, 8, src.data(), 2), 0) << index;
    EXPECT_EQ(utf_convert(index, nullptr, 0, src.data(), 2), 0) << index;
  }
  // Bytes above the second are ignored.
  EXPECT_EQ(utf_convert(0xABCD0101u, out, 8, src.data(), 2), 2);
  // A real destination with room of 0 or less gives 0. It does not switch to measuring, which a
  // null pointer alone selects.
  EXPECT_EQ(utf_convert(0x101, out, 0, src.data(), 2), 0);
  EXPECT_EQ(utf_convert(0x101, out, -4, src.data(), 2), 0);
  EXPECT_EQ(utf_convert(0x101, out, 8, src.data(), 0), 0);
  EXPECT_EQ(utf_convert(0x101, out, 8, src.data(), -1), 0);
  // Without a destination the given length is ignored.
  EXPECT_EQ(utf_convert(0x101, nullptr, -4, src.data(), 2), 2);
}

// Every room from 0 to the whole output: only whole characters, a prefix of
// the full result, and nothing past the room.
TEST(Convert, EveryRoomStopsAtAWholeCharacter) {
  Bytes mixed;
  // The characters take 1, 2, 3, 4, 6, 1, 5 and 2 bytes, 24 in all. The one-byte 0x42 follows the
  // 6-byte form on purpose: with 11 to 15 bytes of room it would fit, but it must not be written
  // once the character before it did not.
  for (uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x4000000u, 0x42u, 0x200000u, 0x7FFu}) {
    uint8_t unit[8];
    int32_t n = utf8_set(unit, cp);
    mixed.insert(mixed.end(), unit, unit + n);
  }
  for (uint32_t index : {0x101u, 0x201u, 0x301u, 0x102u}) {
    // Index 0x102 reads UTF-16LE, so its source is first made from the same characters.
    Bytes source = index == 0x102u ? convert(0x201, mixed) : mixed;
    Bytes full = convert(index, source);
    size_t previous = 0;
    // For a UTF-8 copy, rooms 3, 4 and 5 all give the first 3 bytes, and room 6 adds the next
    // character of three.
    for (int32_t room = 1; room <= static_cast<int32_t>(full.size()) + 2; room++) {
      int32_t result = 0;
      Bytes part = convertInto(index, source, room, &result);
      ASSERT_LE(part.size(), full.size());
      EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin())) << index << " " << room;
      // More room must never yield less output.
      EXPECT_GE(part.size(), previous);
      previous = part.size();
      if (room >= static_cast<int32_t>(full.size())) {
        EXPECT_EQ(part, full);
      }
    }
  }
  // Two bytes of room for a character of three: nothing written.
  int32_t result = -1;
  EXPECT_TRUE(convertInto(0x103, bytes({0x80}), 2, &result).empty());
  EXPECT_EQ(result, 0);
}

TEST(EntryPoints, TerminatedSourcesConvertTheTerminator) {
  uint16_t units[8];
  memset(units, 0xEE, sizeof units);
  // A length of -1 takes the source up to and including its terminator, so "ab" gives 3 units. An
  // explicit length of 2, further down, converts no terminator.
  EXPECT_EQ(conv_utf8_to_utf16le(units, 8, "ab", -1), 3);
  EXPECT_EQ(units[0], 'a');
  EXPECT_EQ(units[2], 0);
  EXPECT_EQ(units[3], 0xEEEE);
  EXPECT_EQ(conv_utf8_to_utf16le(nullptr, 0, "ab", -1), 3);
  EXPECT_EQ(conv_utf8_to_utf16le(nullptr, 0, "ab", 2), 2);
  // Room is counted in units: two units take "ab" but not the terminator.
  memset(units, 0xEE, sizeof units);
  // The return value equals the room here, and the output carries no terminator.
  EXPECT_EQ(conv_utf8_to_utf16le(units, 2, "ab", -1), 2);
  EXPECT_EQ(units[2], 0xEEEE);

  char text[8];
  memset(text, '#', sizeof text);
  // The count is in bytes: C3 A9 for the one character, then the NUL.
  EXPECT_EQ(conv_char_to_utf8(text, 8, "\xE9", -1), 3);
  EXPECT_EQ(std::string(text, 3), std::string("\xC3\xA9", 3));
  EXPECT_EQ(conv_utf8_to_char(text, 8, "\xC3\xA9x", -1), 3);
  EXPECT_EQ(std::string(text, 3), std::string("\xE9x", 3));

  const uint16_t wide[] = {0xE9, 0x20AC, 0x100, 0};
  memset(text, '#', sizeof text);
  // The expected bytes are Windows-1252: 0xE9 stays E9, 0x20AC becomes 80, 0x100 becomes '?' and
  // the terminator makes 4. The fifth byte must still be '#'.
  EXPECT_EQ(conv_utf16le_to_utf8(text, 8, wide, -1), 4);
  EXPECT_EQ(std::string(text, 5), std::string("\xE9\x80?\0#", 5));
  // The source length counts 16-bit units, so 2 takes the first two characters and no terminator.
  EXPECT_EQ(conv_utf16le_to_utf8(text, 8, wide, 2), 2);
  EXPECT_EQ(conv_utf16le_to_utf8(nullptr, 0, wide, -1), 4);
  EXPECT_EQ(conv_char_to_utf8(text, 8, nullptr, -1), 0);
}

TEST(EntryPoints, CopyToUtf16IsAlwaysTerminated) {
  // The returned block belongs to the caller and goes back through std_free.
  auto *empty = static_cast<uint16_t *>(copy_utf8_to_utf16le(""));
  ASSERT_NE(empty, nullptr);
  // std_blockLength counts bytes, so a lone terminator unit makes 2.
  EXPECT_EQ(std_blockLength(empty), 2);
  EXPECT_EQ(empty[0], 0);
  std_free(empty);

  auto *full = static_cast<uint16_t *>(copy_utf8_to_utf16le("a\xF0\x9F\x98\x80"));
  ASSERT_NE(full, nullptr);
  // 'a', the two surrogates of U+1F600 and the terminator are 4 units, or 8 bytes.
  EXPECT_EQ(std_blockLength(full), 8);
  EXPECT_EQ(full[0], 'a');
  EXPECT_EQ(full[1], 0xD83D);
  EXPECT_EQ(full[2], 0xDE00);
  EXPECT_EQ(full[3], 0);
  std_free(full);

  // A text whose first sequence is invalid gives nullptr, which tells it apart from an empty text,
  // whose block holds just the terminator.
  EXPECT_EQ(copy_utf8_to_utf16le("\xFFxyz"), nullptr);
  EXPECT_EQ(copy_utf8_to_utf16le(nullptr), nullptr);

  // The units before the bad sequence, then a terminator of its own.
  auto *cut = static_cast<uint16_t *>(copy_utf8_to_utf16le("ab\xFFxyz"));
  ASSERT_NE(cut, nullptr);
  // Two units and the added terminator make 6 bytes; the characters behind the bad byte take no
  // space.
  EXPECT_EQ(std_blockLength(cut), 6);
  EXPECT_EQ(cut[0], 'a');
  EXPECT_EQ(cut[1], 'b');
  EXPECT_EQ(cut[2], 0);
  std_free(cut);
}

TEST(Counting, CountsStopAtTheFirstBadCharacter) {
  struct {
    Bytes text;
    int32_t utf8;
  } rows[] = {
      {bytes({}), 0},
      {bytes({'a', 0, 'b'}), 3},  // a NUL counts
      {bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}), 3},
      {bytes({'a', 0xC3, 0xA9, 0xE2, 0x82}), 2},
      {bytes({'a', 0x80, 'b'}), 1},
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80, 'x'}), 2},
  };
  for (const auto &r : rows) {
    // The input is bounded by its length and not by a NUL. A 5-byte form counts as one character,
    // so with 'x' behind it the result is 2.
    EXPECT_EQ(utf8_count(r.text.data(), static_cast<int32_t>(r.text.size())), r.utf8)
        << testing::PrintToString(r.text);
  }
  EXPECT_EQ(utf8_count("abc", -1), 0);

  struct {
    Bytes text;
    // This counts characters, not 16-bit units: a surrogate pair adds one, so 'a', U+1F600 and 'b'
    // give 3 from four units.
    int32_t units;
  } wide[] = {
      {bytes({}), 0},
      {bytes({'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0}), 3},
      {bytes({'a', 0, 'b'}), 1},         // trailing odd byte ignored
      {bytes({'a', 0, 0x3D, 0xD8}), 1},  // high surrogate at the end
      {bytes({'a', 0, 0x3D, 0xD8, 'b', 0}), 1},
      {bytes({0x00, 0xDC, 'b', 0}), 2},  // lone low surrogate counts
  };
  for (const auto &r : wide) {
    EXPECT_EQ(utf16le_count(r.text.data(), static_cast<int32_t>(r.text.size())), r.units)
        << testing::PrintToString(r.text);
  }
}

TEST(Counting, SymbolsByIndex) {
  const char *text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  // The index counts characters, so the two-byte and four-byte forms each advance it by one. A
  // result of 0 may mean the terminator, an index past the end or a bad sequence.
  EXPECT_EQ(utf8_symbol(text, 0), 'a');
  EXPECT_EQ(utf8_symbol(text, 1), 0xE9u);
  EXPECT_EQ(utf8_symbol(text, 2), 0x1F600u);
  EXPECT_EQ(utf8_symbol(text, 3), 'z');
  EXPECT_EQ(utf8_symbol(text, 4), 0u);   // the terminator
  EXPECT_EQ(utf8_symbol(text, 40), 0u);  // past it, nothing more is read
  // The scan cannot step over the bad byte, so the 'z' behind it is out of reach.
  EXPECT_EQ(utf8_symbol("a\x80z", 2), 0u);
  EXPECT_EQ(utf8_symbol("a\xC3", 1), 0u);  // cut short by the terminator

  // D83D DE00 is one symbol and the lone DC00 another, so 'z' has index 3 although it is the fifth
  // unit.
  const uint16_t wide[] = {'a', 0xD83D, 0xDE00, 0xDC00, 'z', 0};
  EXPECT_EQ(utf16le_symbol(wide, 0), 'a');
  EXPECT_EQ(utf16le_symbol(wide, 1), 0x1F600u);
  EXPECT_EQ(utf16le_symbol(wide, 2), 0xDC00u);
  EXPECT_EQ(utf16le_symbol(wide, 3), 'z');
  EXPECT_EQ(utf16le_symbol(wide, 4), 0u);
  EXPECT_EQ(utf16le_symbol(wide, 9), 0u);
  const uint16_t broken[] = {'a', 0xD83D, 'b', 0};
  EXPECT_EQ(utf16le_symbol(broken, 1), 0u);
  // The high surrogate has no partner, which ends the scan, so 'b' is not reached either.
  EXPECT_EQ(utf16le_symbol(broken, 2), 0u);
  const uint16_t highLast[] = {0xD83D, 0};
  // The terminator is no low surrogate, so the scan stops there and does not read on.
  EXPECT_EQ(utf16le_symbol(highLast, 0), 0u);
}

TEST(Counting, CutKeepsWholeCharacters) {
  struct {
    const char *text;
    // All three count bytes. A length of -1 measures up to the terminator without counting it, so
    // "a\xC3\xA9" gives 3 under a limit of 10. A limit of 2 would split the second character, so 1
    // is left.
    int32_t length, limit, expected;
  } rows[] = {
      {"a\xC3\xA9", 3, 2, 1},
      {"a\xC3\xA9", 3, 3, 3},
      {"a\xC3\xA9", 3, 0, 0},
      {"a\xC3\xA9", -1, 10, 3},
      {"a\xC3\xA9", -1, 1, 1},
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, 5, 3},
      {"ab\0cd", 5, 4, 3},  // stops after the NUL, which counts
      {"a\x80"
       "bcd",
       5, 4, 1},  // stops before an invalid sequence
      {"abc", 3, -1, 0},
      {nullptr, -1, 5, 0},
  };
  for (const auto &r : rows) {
    // One row writes its text as two literals because a hex escape takes in all hex digits that
    // follow: joined up, \x80 would swallow "bcd".
    EXPECT_EQ(cut_utf8(r.text, r.length, r.limit), r.expected)
        << (r.text ? r.text : "(null)") << " " << r.length << " " << r.limit;
  }
}

}  // namespace
