// tests/reader/reader_cut_test.cc: a small trace cut at every byte offset.
// A cut behind the label leaves a last block cut by the end of the file,
// which the decoder notes at that block and `check` accepts; a cut inside the
// label is damage. No output of the reader crashes or reads past the data
// (the sanitizer builds run this too).
#include <gtest/gtest.h>

#include "reader_run.h"
#include "seal_keys.h"
#include "trc_decode.h"

namespace {

TEST(ReaderCut, CheckNotesTheCutBlockAndDamageOnlyInTheLabel) {
  static const Bytes kKey(24, 0x11), kInitial(16, 0x22);
  TestRsaKey rsa;
  const Bytes whole = smallTrace() + keyInfo(rsa.wrap(kKey), kInitial) + str(7, "secret") +
                      output(0, 1, sealedRecord(13, 7, kKey, kInitial, 0, text("0000"))) +
                      cycleMark();
  // The offsets where blocks begin.
  std::vector<uint64_t> starts;
  {
    TrcWalker w(whole);
    TrcBlock b;
    while (w.next(b) == TrcWalk::Block) starts.push_back(b.offset);
    ASSERT_EQ(w.offset(), whole.size());
  }
  TempFolder dir;
  TrcKeyring keys;
  std::string error;
  ASSERT_TRUE(keys.addPem(rsa.path(), error));
  for (size_t cut = 0; cut <= whole.size(); cut++) {
    SCOPED_TRACE(cut);
    const Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
    TrcWalker w(part);
    TrcDecoder d(w, &keys);
    TrcEvent e;
    std::vector<TrcDamage> damage;
    while (d.next(e) == TrcNext::Event)
      if (e.kind == TrcEventKind::Damage) damage.push_back(e.damage);
    const bool atBoundary =
        cut == whole.size() || std::find(starts.begin(), starts.end(), cut) != starts.end();
    if (cut == 0) {
      ASSERT_EQ(damage.size(), 1u);
      EXPECT_EQ(damage[0].kind, TrcDamageKind::Empty);
    } else if (cut < LOG_LABEL_SIZE) {  // inside the label
      ASSERT_EQ(damage.size(), 1u);
      EXPECT_EQ(damage[0].kind, TrcDamageKind::Truncated);
      EXPECT_EQ(damage[0].offset, 0u);
    } else {
      EXPECT_TRUE(damage.empty());
      EXPECT_EQ(d.cutEnd().cut, !atBoundary);
      if (!atBoundary) {
        EXPECT_EQ(d.cutEnd().offset, *(std::upper_bound(starts.begin(), starts.end(), cut) - 1));
      }
    }
    // Every output reads the same cut file without harm.
    ReaderOptions o;
    o.paths = {dir.write("cut.trc", part)};
    RunResult check = runCommand(runCheck, o);
    EXPECT_EQ(check.status, damage.empty() ? 0 : 1);
    EXPECT_EQ(check.out.find("last block cut short by the end of the file") != std::string::npos,
              d.cutEnd().cut)
        << check.out;
    o.keyFiles = {rsa.path()};
    // Text, JSON and stats tell by their status when they showed damage; a
    // cut last block is a note, not damage.
    EXPECT_EQ(runCommand(runText, o).status, check.status);
    EXPECT_EQ(runCommand(runJson, o).status, check.status);
    const RunResult info = runCommand(runInfo, o);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(
        info.out.find("last block cut short by the end of the file at offset") != std::string::npos,
        d.cutEnd().cut)
        << info.out;
    EXPECT_EQ(runCommand(runStats, o).status, check.status);
    o.chrome = dir.path() + "/cut.json";
    EXPECT_EQ(runCommand(runChrome, o).status, 0);
  }
}

}  // namespace
