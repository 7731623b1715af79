// tests/reader/reader_fds_test.cc: files read within a bounded set of
// descriptors: the walker resuming on a fresh descriptor, the set closing the
// file least recently read and opening it again only while its path still
// names it, a process out of descriptors, the bound taken from the limit, and
// the merge under a bound of one.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "reader_run.h"
#include "trc_decode.h"

namespace {

// Opens the file anew for every read and closes the descriptor it handed out
// before: a walker that kept a descriptor or relied on its position fails.
class ReopeningSource : public TrcFdSource {
 public:
  explicit ReopeningSource(std::string path) : path_(std::move(path)) {}
  ~ReopeningSource() {
    if (fd_ >= 0) close(fd_);
  }
  int descriptor() override {
    if (fd_ >= 0) close(fd_);
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    opens++;
    return fd_;
  }
  int opens = 0;

 private:
  std::string path_;
  int fd_ = -1;
};

// What a printer sees of an event.
std::string describe(const TrcEvent &e) {
  std::string s = std::to_string(static_cast<int>(e.kind)) + "@" + std::to_string(e.offset) + " " +
                  std::to_string(e.localMs) + " d" + std::to_string(e.depth) + " " +
                  std::string(e.text);
  for (const TrcRecord &r : e.records)
    s += " [" + std::to_string(r.nameId) + ":" +
         std::string(reinterpret_cast<const char *>(r.value), r.length) + "]";
  if (e.kind == TrcEventKind::Leave) s += " " + std::to_string(e.durationMs) + "ms";
  return s;
}

std::vector<std::string> decodeAll(TrcWalker &w) {
  TrcDecoder d(w, nullptr);
  std::vector<std::string> out;
  TrcEvent e;
  while (d.next(e) == TrcNext::Event) out.push_back(describe(e));
  return out;
}

// Strings defined at the start and used far behind, across many reads; a
// block larger than one read; a message at the very end.
Bytes longTrace() {
  Bytes b = label(kLabelMs, fresh(kLabelMs)) + str(1, "mod") + sub(2, 1, "$0001Call") + str(3, "name");
  for (int i = 0; i < 2000; i++)
    b += enter(2, i % 3, rec(8, 3, text("value " + std::to_string(i)))) + leave(2, 1);
  b += output(3, 5, rec(9, 3, Bytes(20000, 0x5A)));
  b += str(4, "the end") + output(4, 1);
  return b;
}

TEST(ReaderFds, WalkerResumesAtItsOffsetOnAFreshDescriptor) {
  TempFolder dir;
  const Bytes data = longTrace();
  const std::string path = dir.write("long.trc", data);
  TrcWalker inMemory(data);
  const std::vector<std::string> expected = decodeAll(inMemory);
  ReopeningSource source(path);
  TrcWalker reopened(source, 4096);
  EXPECT_EQ(decodeAll(reopened), expected);
  EXPECT_GE(source.opens, static_cast<int>(data.size() / 8192));  // it read piece by piece
  ASSERT_EQ(expected.size(), 1u + 3 + 4000 + 1 + 1 + 1);
  EXPECT_NE(expected.back().find(" the end"), std::string::npos);
}

// Files whose label carries their number as the thread, so that a descriptor
// shows which file it reads.
class ReaderFdsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < 6; i++) {
      paths_.push_back(dir_.write("f" + std::to_string(i) + ".trc", label(kLabelMs, fresh(kLabelMs), 1, i)));
      files_.push_back(std::make_unique<ReaderFile>());
      files_.back()->path = paths_.back();
    }
  }
  // The thread number in the label that `fd` reads.
  static int threadOf(int fd) {
    uint8_t b[4];
    if (pread(fd, b, 4, 20) != 4) return -1;
    return b[0];
  }
  std::set<int> openFiles() const {
    std::set<int> out;
    for (size_t i = 0; i < files_.size(); i++)
      if (files_[i]->fd >= 0) out.insert(static_cast<int>(i));
    return out;
  }

  TempFolder dir_;
  std::vector<std::string> paths_;
  ReaderFds fds_;  // before files_: outlives them
  std::vector<std::unique_ptr<ReaderFile>> files_;
};

TEST_F(ReaderFdsFiles, ClosesTheFileLeastRecentlyReadAndOpensItAgain) {
  fds_.setBound(2);
  struct Step {
    int file;
    std::set<int> open;  // afterwards
  } steps[] = {
      {0, {0}},    {1, {0, 1}}, {2, {1, 2}},  // the first open of 2 closes 0
      {0, {2, 0}},                            // 0 again: 1 is the oldest now
      {2, {2, 0}},                            // open already: nothing moves
      {3, {2, 3}},                            // 0 is older than 2, read just before
      {0, {3, 0}},
  };
  std::string error;
  for (const Step &s : steps) {
    SCOPED_TRACE("file " + std::to_string(s.file));
    ReaderFile &f = *files_[static_cast<size_t>(s.file)];
    int fd;
    if (f.fds == nullptr) {
      ASSERT_TRUE(fds_.open(f, error)) << error;
      fd = f.fd;
    } else {
      fd = f.descriptor();
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(threadOf(fd), s.file);
    EXPECT_EQ(openFiles(), s.open);
    EXPECT_EQ(fds_.openCount(), s.open.size());
  }
  fds_.setBound(1);  // a lower bound closes the oldest at once
  EXPECT_EQ(openFiles(), (std::set<int>{0}));
  fds_.release(*files_[0]);
  EXPECT_EQ(fds_.openCount(), 0u);
  EXPECT_EQ(threadOf(files_[0]->descriptor()), 0);
}

TEST_F(ReaderFdsFiles, OpensAgainOnlyWhileThePathNamesTheSameFile) {
  std::string error;
  for (auto &f : files_) ASSERT_TRUE(fds_.open(*f, error)) << error;
  for (auto &f : files_) fds_.release(*f);
  // 0: rewritten in place (the library does that); 1: another file renamed
  // over it; 2: removed.
  dir_.write("f0.trc", label(kLabelMs + 1, 0, 1, 0) + cycleMark());
  ASSERT_EQ(rename(dir_.write("other.trc", label(kLabelMs, fresh(kLabelMs), 1, 9)).c_str(), paths_[1].c_str()),
            0);
  ASSERT_EQ(unlink(paths_[2].c_str()), 0);
  EXPECT_EQ(threadOf(files_[0]->descriptor()), 0);
  EXPECT_TRUE(files_[0]->lost.empty());
  EXPECT_EQ(files_[1]->descriptor(), -1);
  EXPECT_EQ(files_[1]->lost, "the name now stands for another file");
  EXPECT_EQ(files_[2]->descriptor(), -1);
  EXPECT_EQ(files_[2]->lost, strerror(ENOENT));
  // A lost file stays lost, even when its name comes back.
  ASSERT_EQ(rename(paths_[1].c_str(), paths_[2].c_str()), 0);
  EXPECT_EQ(files_[2]->descriptor(), -1);
  EXPECT_EQ(fds_.openCount(), 1u);
}

TEST_F(ReaderFdsFiles, KeepsToFewerWhenTheProcessRunsOutOfDescriptors) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 3;  // three descriptors left
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  fds_.setBound(100);
  std::string error;
  bool allOpened = true;
  std::vector<int> threads;
  for (int round = 0; round < 2; round++)
    for (auto &f : files_) {
      if (f->fds == nullptr) allOpened = allOpened && fds_.open(*f, error);
      threads.push_back(threadOf(f->descriptor()));
    }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(allOpened) << error;
  EXPECT_EQ(threads, (std::vector<int>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
  // At most three were free (fewer if the test inherited some above them).
  EXPECT_LE(fds_.bound(), 3u);
  EXPECT_LE(fds_.openCount(), fds_.bound());
}

TEST(ReaderFds, BoundIsWellUnderTheSoftLimitRaisedToTheHardOne) {
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  const rlim_t hard = now.rlim_max;
  const size_t raisedBound = std::clamp<size_t>(static_cast<size_t>(hard / 2), 4, 512);
  struct Case {
    rlim_t soft, hard;
    size_t bound;
    rlim_t softAfter;
  } cases[] = {
      {64, hard, raisedBound, hard},  // raised to the hard limit
      {256, 256, 128, 256},           // nothing to raise
      {20, 20, 10, 20},
      {5, 5, 4, 5},  // never fewer than 4: the process gives back what it lacks
  };
  for (const Case &c : cases) {
    // The soft limit cannot be raised to "unlimited": that case says nothing.
    if (c.soft > hard || hard == RLIM_INFINITY) continue;
    SCOPED_TRACE("soft " + std::to_string(c.soft) + ", hard " + std::to_string(c.hard));
    // In a child: a lowered hard limit cannot be raised again.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      struct rlimit rl = {c.soft, c.hard};
      unsigned long long out[2] = {0, 0};
      if (setrlimit(RLIMIT_NOFILE, &rl) == 0) {
        out[0] = ReaderFds::boundFromLimit();
        getrlimit(RLIMIT_NOFILE, &rl);
        out[1] = rl.rlim_cur;
      }
      _exit(write(pipeFds[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(pipeFds[1]);
    unsigned long long got[2] = {0, 0};
    const ssize_t n = read(pipeFds[0], got, sizeof got);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got[0], c.bound);
    EXPECT_EQ(got[1], static_cast<unsigned long long>(c.softAfter));
  }
}

// Four files whose blocks alternate in time, read under a bound of one: the
// merge gives what it gives with every file open, and the file whose name
// comes to stand for another file is reported.
TEST(ReaderFds, MergeUnderABoundOfOneMatchesTheMergeWithAllOpen) {
  TempFolder dir;
  ReaderOptions o;
  for (int i = 0; i < 4; i++) {
    Bytes b = label(kLabelMs + i, fresh(kLabelMs + i), 1, static_cast<uint32_t>(i)) + str(1, "m" + std::to_string(i));
    for (int k = 0; k < 50; k++) b += output(1, 4, rec(1, 1, le(static_cast<uint64_t>(k), 1)));
    o.paths.push_back(dir.write("f" + std::to_string(i) + ".trc", b));
  }
  auto merged = [&](size_t bound, bool replaceSecond, std::string *lost) {
    ReaderInput input;
    std::string error;
    EXPECT_TRUE(input.open(o, false, error)) << error;
    input.fds().setBound(bound);
    if (replaceSecond) {
      dir.write("other.trc", label(kLabelMs, fresh(kLabelMs)));
      EXPECT_EQ(rename((dir.path() + "/other.trc").c_str(), o.paths[1].c_str()), 0);
    }
    std::vector<std::string> out;
    size_t most = 0;
    ReaderMerge merge(input.files());
    while (ReaderFile *f = merge.next()) {
      out.push_back(f->alias + " " + describe(f->event));
      most = std::max(most, input.fds().openCount());
    }
    EXPECT_LE(most, bound);
    if (lost) {
      char *buf = nullptr;
      size_t size = 0;
      FILE *err = open_memstream(&buf, &size);
      EXPECT_EQ(input.reportLost(err), replaceSecond);
      fclose(err);
      lost->assign(buf, size);
      free(buf);
    }
    return out;
  };
  const std::vector<std::string> all = merged(16, false, nullptr);
  ASSERT_EQ(all.size(), 4u * (1 + 1 + 50));
  std::map<std::string, int> perFile;
  for (const std::string &line : all) perFile[line.substr(0, 2)]++;
  EXPECT_EQ(perFile, (std::map<std::string, int>{{"T1", 52}, {"T2", 52}, {"T3", 52}, {"T4", 52}}));
  EXPECT_EQ(all[2].substr(0, 2), "T2");  // the labels 1 ms apart: the files alternate
  std::string lost;
  EXPECT_EQ(merged(1, false, &lost), all);
  EXPECT_EQ(lost, "");
  // The bound closed the second file before it was read.
  merged(1, true, &lost);
  EXPECT_NE(lost.find(o.paths[1] + ": could not be opened again while it was read (the name now "
                                   "stands for another file)"),
            std::string::npos)
      << lost;
}

}  // namespace
