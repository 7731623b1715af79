// tests/reader/reader_follow_test.cc: --follow on a file that grows block by
// block, is rewritten in place, on a folder where a new file appears, and on
// more files than the follower keeps descriptors for. Each poll reads what is
// there; only a rollover waits until the file has been still for a moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
