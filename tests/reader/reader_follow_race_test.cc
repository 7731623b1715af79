// tests/reader/reader_follow_race_test.cc: --follow when the writer rewrites
// its file again while the follower is still looking for its blocks after the
// last rewrite. The test's own pread stands in for the reader's (--wrap), so
// that the second rewrite lands between two reads of that search, every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "reader_follow.h"
#include "reader_run.h"

extern "C" {
ssize_t __real_pread(int fd, void *buffer, size_t count, off_t offset);

namespace {
// Runs once, after the first read at `afterReadAt` has returned.
std::function<void()> afterRead;
off_t afterReadAt = -1;
}  // namespace

ssize_t __wrap_pread(int fd, void *buffer, size_t count, off_t offset) {
  const ssize_t n = __real_pread(fd, buffer, count, offset);
  if (afterRead && offset == afterReadAt) {
    std::function<void()> once = std::move(afterRead);
    afterRead = nullptr;
    once();
  }
  return n;
}
ssize_t __wrap_pread64(int fd, void *buffer, size_t count, off_t offset) {
  return __wrap_pread(fd, buffer, count, offset);
}
}

namespace {

// The file as a rewrite in place leaves it: the same name, new bytes, cut.
void rewrite(const std::string &path, const Bytes &bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  close(fd);
}

struct Shown {
  std::map<std::string, int> messages;  // text: times shown
  int damage = 0, rollovers = 0, lost = 0;
};

Shown shownIn(const std::string &printed) {
  Shown s;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["kind"] == "message") s.messages[j["text"]]++;
    if (j["kind"] == "damage" || j["kind"] == "skipped") s.damage++;
    if (j["kind"] == "rollover") {
      s.rollovers++;
      s.lost += j["lost"] == true;
    }
  }
  return s;
}

// The follower has shown the blocks behind the cycle mark; the file is
// rewritten (they move to the front), and rewritten again while the
// follower walks the new front for them. What it found there is gone: the
// blocks behind the second label must be shown from that label, each once,
// and not read at the offsets of the first rewrite.
TEST(ReaderFollowRace, ARewriteDuringTheSearchForTheShownBlocksIsNoticed) {
  TempFolder dir;
  const Bytes kept = str(1, "k1") + output(1, 1) + str(2, "k2") + output(2, 1);
  const Bytes before = label(kLabelMs, fresh(kLabelMs)) + str(1, "mod") + str(2, "long") +
                       output(2, 1, rec(9, 0, Bytes(4000, 0x62)));
  const std::string path = dir.write("r.trc", before + cycleMark() + kept);
  // Other time deltas than the shown blocks': the search compares blocks
  // but string definitions, which alone tell k1 from b1.
  const Bytes second =
      str(1, "b1") + output(1, 2) + str(2, "b2") + output(2, 2) + str(3, "b3") + output(3, 2);
  const Bytes first = label(kLabelMs + 2, fresh(kLabelMs + 2) + 9) + kept + cycleMark() + second;
  const Bytes last = label(kLabelMs + 4, fresh(kLabelMs + 4) + 9) + second + cycleMark() +
                     str(1, "c1") + output(1, 1);

  char *buf = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buf, &size);
  {
    ReaderOut out(stream);
    ReaderOptions o;
    o.paths = {path};
    o.json = true;
    ReaderFollower follower(o, out);
    std::string error;
    ASSERT_TRUE(follower.start(error)) << error;
    follower.poll();
    rewrite(path, first);
    // The search for the shown blocks reads from behind the label on.
    afterReadAt = LOG_LABEL_SIZE;
    afterRead = [&] { rewrite(path, last); };
    for (int i = 0; i < 200; i++, usleep(5000)) follower.poll();
    EXPECT_FALSE(afterRead) << "the search did not read where it was expected to";
  }
  fclose(stream);
  const std::string printed(buf, size);
  free(buf);

  Shown s = shownIn(printed);
  EXPECT_EQ(s.damage, 0) << printed;
  EXPECT_EQ(s.rollovers, 1) << printed;
  for (const char *text : {"k1", "k2", "b1", "b2", "b3", "c1"})
    EXPECT_EQ(s.messages[text], 1) << text << "\n" << printed;
  // b1 and b2 were never shown before the second rewrite, but neither are
  // the blocks behind the second label known to follow k2: the gap is told.
  EXPECT_EQ(s.lost, 1) << printed;
}

// The mapped writer's cover at `at`: a definition of LOG_COVER_ID whose
// payload runs to `end`.
Bytes coverHead(uint64_t at, uint64_t end) {
  return Bytes{LOG_COVER_HEADER, static_cast<uint8_t>(LOG_COVER_ID),
               static_cast<uint8_t>(LOG_COVER_ID >> 8)} +
         le(end - at - 7, 4);
}

// The writer makes its cover claim more before it extends the file. A walker
// that read the claim before the extension and the size after it took the
// cover for a block with more behind it, and stepped over the space where the
// writer stores its next blocks.
TEST(ReaderFollowRace, ACoverThatClaimsMoreWhileItIsReadStaysTheCover) {
  TempFolder dir;
  const Bytes blocks = label(kLabelMs, fresh(kLabelMs)) + str(1, "a") + output(1, 1);
  const uint64_t at = blocks.size();
  const uint64_t end = at + 7 + LOG_COVER_LEAST;
  const uint64_t extended = end + LOG_COVER_LEAST;
  Bytes bytes = blocks + coverHead(at, end);
  bytes.resize(end, 0);
  const std::string path = dir.write("c.trc", bytes);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Reads smaller than the file, so that no short read tells where it ends.
  TrcWalker w(fd, 4096);
  w.watchLabel();
  TrcBlock b;
  for (int i = 0; i < 3; i++) ASSERT_EQ(w.next(b), TrcWalk::Block) << i;

  // The extension lands right after the walker's first look at the head.
  afterReadAt = static_cast<off_t>(at);
  afterRead = [&] {
    const int out = open(path.c_str(), O_WRONLY);
    const Bytes head = coverHead(at, extended);
    ASSERT_EQ(pwrite(out, head.data(), head.size(), static_cast<off_t>(at)), 7);
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(extended)), 0);
    close(out);
  };
  EXPECT_EQ(w.next(b), TrcWalk::Cover);
  EXPECT_FALSE(afterRead) << "the walker did not look at the head where expected";
  EXPECT_EQ(w.cover().offset, at);
  EXPECT_EQ(w.cover().bytes, extended - at);

  // The next block, stored over the cover, is read in its place.
  const int out = open(path.c_str(), O_WRONLY);
  const Bytes next = output(1, 2) + coverHead(at + 4, extended);
  ASSERT_EQ(pwrite(out, next.data(), next.size(), static_cast<off_t>(at)), ssize_t(next.size()));
  close(out);
  ASSERT_EQ(w.next(b), TrcWalk::Block);
  EXPECT_EQ(b.offset, at);
  EXPECT_EQ(b.kind, BLOCK_OUTPUT);
  EXPECT_EQ(w.next(b), TrcWalk::Cover);
  EXPECT_EQ(w.cover().offset, at + 4);
  close(fd);
}

}  // namespace
