// tests/reader/reader_follow_test.cc: --follow on a file that grows block by
// block, is rewritten in place, on a folder where a new file appears, and on
// more files than the follower keeps descriptors for. Each poll reads what is
// there; only a rollover waits until the file has been still for a moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "reader_follow.h"
#include "reader_run.h"

namespace {

class ReaderFollow : public ::testing::Test {
 protected:
  ReaderFollow() : out_(stream()), w_(out_) {}
  ~ReaderFollow() override {
    fclose(out_);
    free(buf_);
  }
  FILE *stream() { return open_memstream(&buf_, &size_); }
  // What was printed since the last call.
  std::string printed() {
    fflush(out_);
    std::string s(buf_ + seen_, size_ - seen_);
    seen_ = size_;
    return s;
  }
  // Polls until the output holds `text` (a rollover is taken as done once
  // the file has been still for a moment); what was printed.
  std::string pollUntil(ReaderFollower &follower, const std::string &text) {
    std::string s;
    for (int i = 0; i < 200 && s.find(text) == std::string::npos; i++) {
      follower.poll();
      s += printed();
      if (s.find(text) == std::string::npos) usleep(5000);
    }
    return s;
  }
  void append(const std::string &path, const Bytes &b) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
  }

  char *buf_ = nullptr;
  size_t size_ = 0, seen_ = 0;
  FILE *out_;
  ReaderOut w_;
  TempFolder dir_;
};

TEST_F(ReaderFollow, ReadsBlocksAsTheyArriveAndStartsAgainAfterARewrite) {
  const Bytes start =
      label(kLabelMs, fresh(kLabelMs)) + str(1, "mod") + sub(2, 1, "$0001Work") + enter(2, 1);
  const Bytes message = str(3, "halfway") + output(3, 2);
  const std::string path = dir_.write("f.trc", start + Bytes(message.begin(), message.begin() + 5));
  ReaderOptions o;
  o.paths = {path};
  ReaderFollower follower(o, w_);
  std::string error;
  ASSERT_TRUE(follower.start(error)) << error;

  follower.poll();
  std::string s = printed();
  EXPECT_NE(s.find("09:07:00.001 T1 mod!Work()"), std::string::npos) << s;
  EXPECT_EQ(s.find("halfway"), std::string::npos);
  EXPECT_EQ(s.find("never left"), std::string::npos);  // still open, not finished
  EXPECT_EQ(s.find("damage"), std::string::npos);      // a block being written is no damage

  append(path, Bytes(message.begin() + 5, message.end()) + leave(2, 4));
  EXPECT_EQ(follower.poll(), 3u);
  s = printed();
  EXPECT_NE(s.find("09:07:00.003 T1   * halfway"), std::string::npos) << s;
  EXPECT_NE(s.find("09:07:00.007 T1 mod!Work -> 0 [6 ms]"), std::string::npos) << s;

  EXPECT_EQ(follower.poll(), 0u);
  EXPECT_EQ(printed(), "");

  // Rewritten in place: a new label (a later time), the kept part, shorter.
  const Bytes rewritten =
      label(kLabelMs + 60000, fresh(kLabelMs + 60000)) + str(1, "again") + output(1, 1);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  append(path, rewritten);
  s = pollUntil(follower, "again");
  // No cycle mark was read: what came between is not known.
  EXPECT_NE(s.find("blocks not shown: the file rolled over"), std::string::npos) << s;
  EXPECT_NE(s.find("09:08:00.001 T1 * again"), std::string::npos) << s;
  EXPECT_EQ(s.find("damage"), std::string::npos) << s;
}

TEST_F(ReaderFollow, ANewLabelOfTheSameLengthIsARewriteToo) {
  const std::string path =
      dir_.write("g.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "one") + output(1, 1));
  ReaderOptions o;
  o.paths = {path};
  ReaderFollower follower(o, w_);
  std::string error;
  ASSERT_TRUE(follower.start(error));
  follower.poll();
  printed();
  // Same size as before, but from a later label on: a read of the size alone
  // would miss it.
  dir_.write("g.trc", label(kLabelMs + 1000, fresh(kLabelMs + 1000)) + str(1, "two") +
                          output(1, 1) + output(1, 1));
  std::string s = pollUntil(follower, "two");
  EXPECT_NE(s.find("the file rolled over"), std::string::npos) << s;
  EXPECT_NE(s.find("09:07:01.002 T1 * two"), std::string::npos) << s;
}

TEST_F(ReaderFollow, PicksUpNewFilesInAFolder) {
  dir_.write("a.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "first") + output(1, 1));
  ReaderOptions o;
  o.paths = {dir_.path()};
  o.json = true;
  ReaderFollower follower(o, w_);
  std::string error;
  ASSERT_TRUE(follower.start(error));
  follower.poll();
  EXPECT_NE(printed().find("\"text\":\"first\""), std::string::npos);
  dir_.write("b.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "second") + output(1, 1));
  follower.poll();
  std::string s = printed();
  EXPECT_NE(s.find("\"text\":\"second\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"file\":\"T2\""), std::string::npos) << s;
}

// A rollover as the library does it, in place on the same file: the new
// label, one placeholder for the call open at the mark, the blocks from the
// mark on byte for byte, then what comes after. Only the new blocks are
// shown; the ones shown before the rollover are not shown again.
TEST_F(ReaderFollow, ARolloverShowsEveryBlockOnce) {
  const Bytes before = label(kLabelMs, fresh(kLabelMs)) + str(1, "mod") + sub(2, 1, "$0001Open") +
                       enter(2, 1) + str(3, "old") + output(3, 1);
  const Bytes kept = str(1, "kept") + output(1, 1) + output(1, 1);
  const std::string path = dir_.write("r.trc", before + cycleMark() + kept);
  ReaderOptions o;
  o.paths = {path};
  ReaderFollower follower(o, w_);
  std::string error;
  ASSERT_TRUE(follower.start(error)) << error;
  follower.poll();
  std::string s = printed();
  ASSERT_NE(s.find("T1   * kept"), std::string::npos) << s;

  const Bytes after = str(2, "new") + output(2, 1) + leave(0xFFFF, 1);
  const Bytes rewritten =
      label(kLabelMs + 2, fresh(kLabelMs + 2) + 9) + placeholder() + kept + after;
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0), ssize_t(rewritten.size()));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(rewritten.size())), 0);
  close(fd);
  s = pollUntil(follower, "new");
  EXPECT_NE(s.find("the file rolled over in place: reading on behind the blocks already shown"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("kept"), std::string::npos) << s;
  EXPECT_EQ(s.find("damage"), std::string::npos) << s;
  EXPECT_NE(s.find("T1   * new"), std::string::npos) << s;
  // The leave pairs with the call entered before the rollover.
  EXPECT_NE(s.find("T1 mod!Open -> 0 [5 ms]"), std::string::npos) << s;
}

// A writer that holds its lock on the file while it rewrites is waited for,
// however long it pauses half-way: the half-moved file (new label, a filler
// over the dropped head, the kept part and a block the follower has not yet
// read, both still to move) is never read as done.
TEST_F(ReaderFollow, ARewriteIsWaitedForWhileItsWriterHoldsTheFile) {
  const Bytes before = label(kLabelMs, fresh(kLabelMs)) + str(1, "mod") + str(3, "old") +
                       output(3, 1);
  const Bytes kept = str(1, "kept") + output(1, 1);
  const std::string path = dir_.write("r.trc", before + cycleMark() + kept);
  ReaderOptions o;
  o.paths = {path};
  ReaderFollower follower(o, w_);
  std::string error;
  ASSERT_TRUE(follower.start(error)) << error;
  follower.poll();
  const std::string first = printed();
  ASSERT_NE(first.find("* kept"), std::string::npos) << first;

  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  const Bytes newLabel = label(kLabelMs + 2, fresh(kLabelMs + 2) + 9) + placeholder();
  const size_t gap = before.size() + cycleMark().size() - newLabel.size();
  Bytes filler;
  for (size_t text = gap; filler.size() != gap && text-- > 0;) filler = str(9, std::string(text, 'f'));
  ASSERT_EQ(filler.size(), gap);
  const Bytes late = str(4, "late") + output(4, 1);
  const Bytes halfWay = newLabel + filler + kept + late;
  ASSERT_EQ(pwrite(fd, halfWay.data(), halfWay.size(), 0), ssize_t(halfWay.size()));
  for (int i = 0; i < 30; i++, usleep(5000)) follower.poll();  // far past a still moment
  EXPECT_EQ(printed(), "");

  const Bytes rewritten = newLabel + kept + late + str(2, "new") + output(2, 1);
  ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0), ssize_t(rewritten.size()));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(rewritten.size())), 0);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  close(fd);
  const std::string s = pollUntil(follower, "new");
  EXPECT_NE(s.find("reading on behind the blocks already shown"), std::string::npos) << s;
  EXPECT_EQ(s.find("kept"), std::string::npos) << s;
  EXPECT_EQ(s.find("damage"), std::string::npos) << s;
  EXPECT_NE(s.find("T1 * late"), std::string::npos) << s;
  EXPECT_NE(s.find("T1 * new"), std::string::npos) << s;
}

// Twelve files and room for four descriptors: all of them are followed, by
// name, and no more than four are ever open.
TEST_F(ReaderFollow, FollowsMoreFilesThanItKeepsOpen) {
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const long idle = openDescriptors();
  std::vector<std::string> paths;
  for (int i = 0; i < 12; i++)
    paths.push_back(dir_.write("f" + std::to_string(10 + i) + ".trc",
                               label(kLabelMs, fresh(kLabelMs)) + str(1, "start")));
  ReaderOptions o;
  o.paths = {dir_.path()};
  o.json = true;
  o.followOpenFiles = 4;
  ReaderFollower follower(o, w_);
  std::string error;
  ASSERT_TRUE(follower.start(error)) << error;
  follower.poll();
  printed();
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 12; i++)
      append(paths[static_cast<size_t>(i)],
             str(static_cast<uint16_t>(2 + round),
                 "m" + std::to_string(round) + "_" + std::to_string(i)) +
                 output(static_cast<uint16_t>(2 + round), 1));
    follower.poll();
    EXPECT_LE(follower.openFiles(), 4u);
    // The follower's own: four files and inotify.
    EXPECT_LE(openDescriptors() - idle, 5);
    const std::string s = printed();
    for (int i = 0; i < 12; i++) {
      // The message, not its string definition.
      const std::string text =
          "\"params\":[],\"text\":\"m" + std::to_string(round) + "_" + std::to_string(i) + "\"";
      size_t count = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) count++;
      EXPECT_EQ(count, 1u) << text << "\n" << s;
    }
  }
  // A new file beyond the bound is followed too.
  const std::string late =
      dir_.write("late.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "late") + output(1, 1));
  follower.poll();
  EXPECT_NE(printed().find("\"text\":\"late\""), std::string::npos);
  append(late, output(1, 1));
  follower.poll();
  EXPECT_NE(printed().find("\"text\":\"late\""), std::string::npos);
}

// inotify tells which file changed; the follower reads just that one.
TEST_F(ReaderFollow, InotifyNamesTheFilesThatChanged) {
  const std::string a = dir_.write("a.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "a"));
  dir_.write("b.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "b"));
  ReaderOptions o;
  o.paths = {dir_.path()};
  ReaderFollower follower(o, w_);
  std::string error;
  ASSERT_TRUE(follower.start(error)) << error;
  if (follower.watchDescriptor() < 0) GTEST_SKIP() << "no inotify here";
  follower.poll();
  printed();
  append(a, output(1, 1));
  struct pollfd p = {follower.watchDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(follower.pollWatched(), 1u);
  EXPECT_NE(printed().find("T1 * a"), std::string::npos);
  // A new file: its creation wakes the follower, perhaps before its blocks
  // are written; their writes wake it again.
  dir_.write("c.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "c") + output(1, 1));
  std::string s;
  for (int i = 0; i < 50 && s.find("T3 * c") == std::string::npos; i++) {
    if (::poll(&p, 1, 100) == 1) follower.pollWatched();
    s += printed();
  }
  EXPECT_NE(s.find("T3 * c"), std::string::npos) << s;
}

}  // namespace
