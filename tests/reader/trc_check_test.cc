// tests/reader/trc_check_test.cc: the fast check against the decoder. Over
// the same damaged files (a trace cut at every offset, every byte of it
// changed, and a fixture per kind of damage, blocks longer than the check's
// buffer among them) both must give the same verdict: sound with the same
// number of blocks, or the same first damage at the same offset and reason.
#include "trc_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "reader_run.h"
#include "trc_decode.h"

namespace {

// What the decoder says: its first damage, or sound with its block count.
TrcVerdict decoderVerdict(const Bytes &data) {
  TrcWalker w(data);
  TrcDecoder d(w, nullptr);
  TrcEvent e;
  TrcVerdict v;
  while (d.next(e) == TrcNext::Event)
    if (e.kind == TrcEventKind::Damage && v.sound) {
      v.sound = false;
      v.damage = {e.damage.kind, e.damage.offset, e.damage.fatal, std::string(e.damage.reason)};
    }
  v.blocks = d.blocks();
  if (v.sound) v.cutEnd = d.cutEnd();
  return v;
}

std::string show(const TrcVerdict &v) {
  if (v.sound && v.cutEnd.cut)
    return "sound, " + std::to_string(v.blocks) + " blocks, cut at " +
           std::to_string(v.cutEnd.offset) + " (" + std::to_string(v.cutEnd.have) + " of " +
           std::to_string(v.cutEnd.need) + ")";
  if (v.sound) return "sound, " + std::to_string(v.blocks) + " blocks";
  return "damaged at " + std::to_string(v.damage.offset) + ": " + trcDamageName(v.damage.kind) +
         ": " + v.damage.reason;
}

// The smallest buffer the check takes, so that fixtures of a few hundred
// bytes cross its end and hold blocks longer than it; and the usual one.
const size_t kChunks[] = {1, 600, 1 << 18};

void expectSameVerdict(const Bytes &data) {
  const std::string want = show(decoderVerdict(data));
  for (size_t chunk : kChunks) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(show(trcCheckBytes(data, chunk)), want);
  }
}

// A key-info block; the check never unwraps it.
Bytes keyInfo() {
  return block(0, 3, 0, Bytes(256, 0x5A) + Bytes(16, 0x22));
}

// A trace with every kind of block: strings, nested calls with records of
// each length class, a message, a key-info block, a sealed record, a cycle
// mark, and a message longer than the smallest buffer.
Bytes richTrace() {
  return smallTrace() + keyInfo() + str(7, "secret") +
         output(0, 1, rec(13, 7, Bytes(12, 0x5A)) + rec(9, 7, Bytes(300, 0x33))) + cycleMark() +
         str(1, "again") + enter(1, 70000, rec(3, 1, le(5, 8)) + rec(0, 0, {})) +
         output(1, 0, rec(9, 1, Bytes(700, 0x44)) + rec(8, 1, text("x"))) + leave(1, 0xFFFF);
}

TEST(TrcCheck, AgreesWithTheDecoderOnEveryCutOfATrace) {
  const Bytes whole = richTrace();
  ASSERT_TRUE(decoderVerdict(whole).sound) << show(decoderVerdict(whole));
  for (size_t cut = 0; cut <= whole.size(); cut++) {
    SCOPED_TRACE(cut);
    expectSameVerdict(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
  }
}

TEST(TrcCheck, AgreesWithTheDecoderOnEveryChangedByte) {
  const Bytes whole = richTrace();
  for (size_t at = 0; at < whole.size(); at++)
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(whole[at] ^ 0x80),
                          static_cast<uint8_t>(whole[at] + 1)}) {
      SCOPED_TRACE(testing::Message() << "offset " << at << " = " << int{value});
      Bytes changed = whole;
      changed[at] = value;
      expectSameVerdict(changed);
    }
}

TEST(TrcCheck, AgreesWithTheDecoderOnEachKindOfDamage) {
  const Bytes head = label(kLabelMs, fresh(kLabelMs)) + str(1, "m");
  const Bytes unsigned_ = [] {
    Bytes l = label(kLabelMs, fresh(kLabelMs));
    l[27] = 0x00;
    return l;
  }();
  const Bytes labelWithNumber = [] {
    const Bytes l = label(kLabelMs, fresh(kLabelMs));
    return Bytes{0x05, 0x02, 0x00, 0x07, 0x18} + Bytes(l.begin() + 4, l.end());
  }();
  const struct {
    const char *what;
    Bytes data;
    TrcDamageKind kind;  // what both must say
  } cases[] = {
      {"empty file", {}, TrcDamageKind::Empty},
      {"no label", str(1, "m") + head, TrcDamageKind::NoLabel},
      {"long block first", str(1, std::string(900, 'm')) + head, TrcDamageKind::NoLabel},
      {"label with a first number", labelWithNumber + str(1, "m"), TrcDamageKind::BadControl},
      {"cut label", Bytes(head.begin(), head.begin() + 20), TrcDamageKind::Truncated},
      {"unknown kind", head + Bytes{0x70, 0x00, 0x00}, TrcDamageKind::UnknownKind},
      {"unknown control", head + Bytes{0x00, 0x09, 0x00}, TrcDamageKind::BadControl},
      {"cycle mark with payload", head + Bytes{0x01, 0x01, 0x00, 0x01, 0x00},
       TrcDamageKind::BadControl},
      {"key info too short", head + block(0, 3, 0, Bytes(100, 0)), TrcDamageKind::BadControl},
      {"key info too long", head + block(0, 3, 0, Bytes(1000, 0)), TrcDamageKind::BadControl},
      {"label signature", unsigned_ + str(1, "m"), TrcDamageKind::BadLabel},
      {"second label", head + label(kLabelMs, fresh(kLabelMs)), TrcDamageKind::BadLabel},
      {"string id 0", head + str(0, "x"), TrcDamageKind::BadStringId},
      {"long string id STALE_ID", head + str(0xFFFF, std::string(800, 'x')),
       TrcDamageKind::BadStringId},
      {"records not whole", head + output(1, 0, Bytes{0x34, 0x00, 0x00, 0x01}),
       TrcDamageKind::BadRecords},
      {"record head cut", head + output(1, 0, rec(1, 1, {}) + Bytes{0x3E, 0x00, 0x00}),
       TrcDamageKind::BadRecords},
      {"long block, last record not whole",
       head + output(1, 0, rec(9, 1, Bytes(900, 1)) + rec(9, 1, Bytes(300, 2)) + Bytes{0x3F, 0}),
       TrcDamageKind::BadRecords},
      {"second cycle mark", head + cycleMark() + str(2, "n") + cycleMark(),
       TrcDamageKind::SecondCycleMark},
  };
  TempFolder dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const TrcVerdict want = decoderVerdict(c.data);
    ASSERT_FALSE(want.sound);
    EXPECT_EQ(want.damage.kind, c.kind);
    expectSameVerdict(c.data);
    // And from a file, as `check` reads it.
    const int fd = open(dir.write("f.trc", c.data).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(show(trcCheckFile(fd, 600)), show(want));
    close(fd);
  }
}

// A block cut by the end of the file behind the label is what a process
// killed while writing leaves: both note it, with the blocks before it.
TEST(TrcCheck, AgreesWithTheDecoderOnALastBlockCutByTheEnd) {
  const Bytes head = label(kLabelMs, 0) + str(1, "m");  // 28 + 5 bytes
  const struct {
    const char *what;
    Bytes data;
    uint64_t have, need;
  } cases[] = {
      {"cut head", head + Bytes{0x4F, 0x01, 0x00, 0x02}, 4, 0},
      {"cut block", head + Bytes{0x45, 0x01, 0x00, 0x02, 0x03, 0x34}, 6, 8},
      {"cut long block", head + Bytes{0x42, 0x01, 0x00, 0x00, 0x10} + Bytes(700, 0), 705, 4101},
      {"length past any file", head + Bytes{0x43, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 7,
       7 + 0xFFFFFFFFull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const TrcVerdict want = decoderVerdict(c.data);
    ASSERT_TRUE(want.sound) << show(want);
    EXPECT_EQ(want.blocks, 2u);
    EXPECT_TRUE(want.cutEnd.cut);
    EXPECT_EQ(want.cutEnd.offset, head.size());
    EXPECT_EQ(want.cutEnd.have, c.have);
    EXPECT_EQ(want.cutEnd.need, c.need);
    expectSameVerdict(c.data);
  }
}

// Blocks far longer than the buffer, between and behind short ones: the walk
// goes on behind each at its end, in the buffer or past it.
TEST(TrcCheck, ReadsBlocksLongerThanItsBuffer) {
  const Bytes head = label(kLabelMs, 0) + str(1, "m");
  const Bytes longString = str(2, std::string(2000000, 'L'));
  const Bytes longOutput = output(1, 1, rec(9, 1, Bytes(60000, 0x44)) + rec(9, 1, Bytes(60000, 1)));
  const Bytes cases[] = {
      head + longString + output(1, 1) + output(1, 2),
      head + longString + longString + str(3, "n"),
      head + output(1, 1) + longOutput + longOutput + output(1, 2) + longString,
  };
  TempFolder dir;
  for (const Bytes &data : cases) {
    const TrcVerdict want = decoderVerdict(data);
    ASSERT_TRUE(want.sound) << show(want);
    ASSERT_FALSE(want.cutEnd.cut);
    for (size_t chunk : {size_t{512}, size_t{4096}, size_t{1} << 18}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(show(trcCheckBytes(data, chunk)), show(want));
      const int fd = open(dir.write("long.trc", data).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(show(trcCheckFile(fd, chunk)), show(want));
      close(fd);
    }
  }
}

TEST(TrcCheck, CountsTheBlocksOfASoundFileAcrossManyBuffers) {
  Bytes data = smallTrace();
  for (int i = 0; i < 200; i++) data += output(6, 1, rec(3, 3, le(i, 4)));
  TempFolder dir;
  const int fd = open(dir.write("f.trc", data).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const TrcVerdict v = trcCheckFile(fd, 1);
  close(fd);
  EXPECT_EQ(show(v), show(decoderVerdict(data)));
  EXPECT_EQ(v.blocks, 12u + 200u);
}

}  // namespace
