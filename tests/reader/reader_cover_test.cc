// tests/reader/reader_cover_test.cc: files of the mapped writer, open or left
// by a process that died: their last block is a cover over the space
// reserved ahead. check, info and the decoder take it as the end of what is
// written, not as damage; --follow waits at its place for the blocks that
// are stored over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "reader_follow.h"
#include "reader_run.h"
#include "trc_check.h"
#include "trc_decode.h"

namespace {

// A cover claiming `payload` bytes, of which `have` (from its head on) are in
// the file.
Bytes cover(uint32_t payload, size_t have) {
  Bytes b = Bytes{0x13, 0xFE, 0xFF} + le(payload, 4);
  b.resize(have, 0);
  return b;
}

struct Case {
  const char *name;
  Bytes tail;      // behind the content
  bool isCover;    // the tail ends in a cover
  int tailBlocks;  // blocks of the tail that count (a cover does not)
};

TEST(ReaderCover, ACoveringLastBlockIsNoteNotDamage) {
  const Bytes content = smallTrace() + str(5, "late") + output(5, 1);
  const Case cases[] = {
      {"whole cover", cover(70000, 70007), true, 0},
      {"cover cut by the end (file being extended)", cover(1 << 20, 70007), true, 0},
      {"cover cut inside its payload at once", cover(65536, 8), true, 0},
      // Not last: a long definition like any other.
      {"cover-like block with a block behind it", cover(65536, 65543) + output(5, 1), false, 2},
      // Too short to be a cover: a plain definition.
      {"short definition of the last id", str(0xFFFE, "x"), false, 1},
  };
  TempFolder dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = content + c.tail;
    uint64_t contentBlocks = 0;
    {
      const TrcVerdict v = trcCheckBytes(content);
      ASSERT_TRUE(v.sound);
      contentBlocks = v.blocks;
    }
    const TrcVerdict v = trcCheckBytes(file, 4096);
    EXPECT_TRUE(v.sound) << v.damage.reason;
    EXPECT_FALSE(v.cutEnd.cut);
    EXPECT_EQ(v.cover.seen, c.isCover);
    EXPECT_EQ(v.blocks, contentBlocks + static_cast<uint64_t>(c.tailBlocks));
    if (c.isCover) {
      EXPECT_EQ(v.cover.offset, content.size());
      EXPECT_EQ(v.cover.bytes, c.tail.size());
    }

    TrcWalker w(file);
    TrcDecoder d(w, nullptr);
    TrcEvent e;
    bool damage = false;
    while (d.next(e) == TrcNext::Event) damage = damage || e.kind == TrcEventKind::Damage;
    EXPECT_FALSE(damage);
    EXPECT_EQ(d.blocks(), v.blocks);
    EXPECT_EQ(d.cover().seen, c.isCover);
    EXPECT_FALSE(d.cutEnd().cut);

    ReaderOptions o;
    o.paths = {dir.write("mapped.trc", file)};
    const RunResult check = runCommand(runCheck, o);
    EXPECT_EQ(check.status, 0) << check.out;
    const std::string note = "last block covers " + std::to_string(c.tail.size()) +
                             " bytes reserved ahead";
    EXPECT_EQ(check.out.find(note) != std::string::npos, c.isCover) << check.out;
    const RunResult info = runCommand(runInfo, o);
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("damage         none"), std::string::npos) << info.out;
    const std::string covered = "cover          " + std::to_string(c.tail.size()) +
                                " bytes from offset " + std::to_string(content.size()) +
                                " reserved ahead by the mapped writer";
    EXPECT_EQ(info.out.find(covered) != std::string::npos, c.isCover) << info.out;
    EXPECT_EQ(runCommand(runText, o).status, 0);
  }
}

// The mapped writer stores each block over the cover and moves the cover
// behind it, in place; the file does not grow. The follower must read the
// block where the cover stood, and must not take the cut back to the
// content on close for a rewrite.
TEST(ReaderCover, FollowReadsTheBlocksStoredOverTheCover) {
  TempFolder dir;
  const Bytes content = label(kLabelMs, 0) + str(1, "mod") + sub(2, 1, "$0001Work") + enter(2, 1);
  constexpr size_t kReserved = 200000;
  Bytes file = content + cover(static_cast<uint32_t>(kReserved - content.size() - 7),
                               kReserved - content.size());
  const std::string path = dir.write("live.trc", file);
  ReaderOptions o;
  o.paths = {path};
  char *buf = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buf, &size);
  {
    ReaderOut w(out);
    ReaderFollower follower(o, w);
    std::string error;
    ASSERT_TRUE(follower.start(error)) << error;
    follower.poll();
    fflush(out);
    std::string s(buf, size);
    EXPECT_NE(s.find("mod!Work()"), std::string::npos) << s;
    EXPECT_EQ(s.find("damage"), std::string::npos) << s;

    // Two blocks over the cover, the cover behind them, in place.
    const Bytes blocks = str(3, "halfway") + output(3, 2);
    const size_t at = content.size();
    const Bytes moved =
        blocks + cover(static_cast<uint32_t>(kReserved - at - blocks.size() - 7), 7);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, moved.data(), moved.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(moved.size()));
    follower.poll();
    fflush(out);
    s.assign(buf, size);
    EXPECT_NE(s.find("* halfway"), std::string::npos) << s;

    // Closed: cut back to the content, then the leave block is in the file.
    const Bytes last = leave(2, 4);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(at + blocks.size())), 0);
    follower.poll();
    ASSERT_EQ(pwrite(fd, last.data(), last.size(), static_cast<off_t>(at + blocks.size())),
              static_cast<ssize_t>(last.size()));
    close(fd);
    follower.poll();
    fflush(out);
    s.assign(buf, size);
    EXPECT_EQ(s.find("rolled over"), std::string::npos) << s;
    EXPECT_NE(s.find("mod!Work -> 0"), std::string::npos) << s;
    EXPECT_EQ(s.find("damage"), std::string::npos) << s;
  }
  fclose(out);
  free(buf);
}

}  // namespace
