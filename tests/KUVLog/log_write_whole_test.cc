// tests/KUVLog/log_write_whole_test.cc: the loop that writes until the bytes
// are whole or the file refuses more, against a file whose pwrite and
// pwritev (taken over at link time, -Wl,--wrap) take what each row says.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "KUVLog/log_internal.h"

extern "C" {
// Scripts the results of pwrite and pwritev to drive logWriteWhole through short writes,
// interruptions and a full disk. Both wrappers funnel into answer(), which logs the call, takes
// the next scripted result and puts the accepted bytes into a real temporary file. The tests then
// compare the return value, the logged calls, the offsets passed to the goOn callback and the
// file's contents. The script and the logs are file-level variables, so reset() has to run before
// each table row.
ssize_t __real_pwrite(int fd, const void *data, size_t length, off_t offset);
// With --wrap the linker binds this name to the C library's pwritev, so calling it from answer()
// does not come back into the wrapper.
ssize_t __real_pwritev(int fd, const struct iovec *pieces, int count, off_t offset);
}

namespace {

// What one write call does: take `take` bytes of what it was given (at most
// all), or fail with `error` when take is -1.
struct Answer {
  ssize_t take;
  int error;
};
constexpr Answer kInterrupted = {-1, EINTR};
constexpr Answer kDiskFull = {-1, ENOSPC};

// One write call as it was made.
struct Call {
  char kind;  // 'w' pwrite, 'v' pwritev
  int64_t offset;
  size_t length;
  int pieces;
  bool operator==(const Call &other) const {
    return kind == other.kind && offset == other.offset && length == other.length &&
           pieces == other.pieces;
  }
};
void PrintTo(const Call &call, std::ostream *out) {
  *out << (call.kind == 'w' ? "pwrite" : "pwritev") << "(at " << call.offset << ", " << call.length
       << " bytes in " << call.pieces << ")";
}

// Consumed from the front, one per call. Once the script runs out, further calls reach the real
// file in full.
std::vector<Answer> answers;  // the calls still to answer; empty: the real call
std::vector<Call> calls;

// Handles both wrapped calls in one form, a list of pieces. The call is logged before its outcome
// is decided, so failed calls show up in the log as well.
ssize_t answer(int fd, char kind, const struct iovec *pieces, int count, off_t offset) {
  size_t length = 0;
  for (int i = 0; i < count; i++) length += pieces[i].iov_len;
  calls.push_back({kind, static_cast<int64_t>(offset), length, count});
  if (answers.empty()) return __real_pwritev(fd, pieces, count, offset);
  const Answer next = answers.front();
  answers.erase(answers.begin());
  // Fails the way the system call does, with -1 and errno set, and leaves the file untouched.
  if (next.take < 0) {
    errno = next.error;
    return -1;
  }
  // Joining the pieces lets the cut fall anywhere, even inside a piece: a take of 4 from "abc",
  // "", "defghij" lands "abcd".
  std::string bytes;
  for (int i = 0; i < count; i++)
    bytes.append(static_cast<const char *>(pieces[i].iov_base), pieces[i].iov_len);
  const size_t take = static_cast<size_t>(next.take) < length ? next.take : length;
  return __real_pwrite(fd, bytes.data(), take, offset);
}

}  // namespace

extern "C" {
ssize_t __wrap_pwrite(int fd, const void *data, size_t length, off_t offset) {
  // iov_base is not const, hence the cast; answer() only reads through it.
  const struct iovec piece = {const_cast<void *>(data), length};
  return answer(fd, 'w', &piece, 1, offset);
}
ssize_t __wrap_pwritev(int fd, const struct iovec *pieces, int count, off_t offset) {
  return answer(fd, 'v', pieces, count, offset);
}
}

namespace {

std::vector<int64_t> asked;  // the offsets goOn was asked about
// INT64_MAX lets every offset these tests use pass the check in goOnBelow.
int64_t refuseFrom = INT64_MAX;

// Refuses from refuseFrom itself onwards: with refuseFrom 9, an offset of 8 goes on and 9 stops.
int goOnBelow(int64_t next) {
  asked.push_back(next);
  return next < refuseFrom ? 1 : 0;
}

class WriteWhole : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/kuvlog_write_whole_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    // The open descriptor keeps the file usable without its name, and the file disappears when
    // TearDown closes it, even after a failed test.
    unlink(path);
    reset();
  }
  void TearDown() override { close(fd_); }

  // An empty file, every call answered by the real one, goOn saying yes.
  void reset() {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    answers.clear();
    calls.clear();
    asked.clear();
    refuseFrom = INT64_MAX;
  }

  std::string file() const {
    // Far more than the tests write (15 bytes at most), so one read gets the whole file. An empty
    // file or a failed read gives an empty string.
    std::string text(256, '\0');
    const ssize_t n = pread(fd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

  int fd_ = -1;
};

// Three pieces of 3, 0 and 7 bytes: "abc", "", "defghij".
struct Pieces {
  struct iovec parts[3] = {{const_cast<char *>("abc"), 3},
                           {const_cast<char *>(""), 0},
                           {const_cast<char *>("defghij"), 7}};
};

// Writes ten bytes at offset 5. Taking 4 of them moves the next call to offset 9 with 6 left, and
// goOn is asked about 9 first. An interrupted call is repeated at the same offset without asking,
// while a full disk or a call that takes nothing ends the loop with the count so far.
TEST_F(WriteWhole, OnePieceGoesByPwriteUntilWholeOrRefused) {
  struct Row {
    const char *name;
    std::vector<Answer> answers;
    int64_t refuseFrom;
    int64_t written;
    std::vector<Call> calls;
    std::vector<int64_t> asked;
  } rows[] = {
      {"at once", {{10, 0}}, INT64_MAX, 10, {{'w', 5, 10, 1}}, {}},
      {"short, then the rest",
       {{4, 0}, {6, 0}},
       INT64_MAX,
       10,
       {{'w', 5, 10, 1}, {'w', 9, 6, 1}},
       {9}},
      {"byte by byte at the end",
       {{8, 0}, {1, 0}, {1, 0}},
       INT64_MAX,
       10,
       {{'w', 5, 10, 1}, {'w', 13, 2, 1}, {'w', 14, 1, 1}},
       {13, 14}},
      {"interrupted, then whole",
       {kInterrupted, {10, 0}},
       INT64_MAX,
       10,
       {{'w', 5, 10, 1}, {'w', 5, 10, 1}},
       {}},
      {"interrupted after a short write",
       {{3, 0}, kInterrupted, {7, 0}},
       INT64_MAX,
       10,
       {{'w', 5, 10, 1}, {'w', 8, 7, 1}, {'w', 8, 7, 1}},
       {8}},
      {"disk full at once", {kDiskFull}, INT64_MAX, 0, {{'w', 5, 10, 1}}, {}},
      {"disk full behind a short write",
       {{4, 0}, kDiskFull},
       INT64_MAX,
       4,
       {{'w', 5, 10, 1}, {'w', 9, 6, 1}},
       {9}},
      {"nothing taken", {{0, 0}}, INT64_MAX, 0, {{'w', 5, 10, 1}}, {}},
      {"the rest refused where it would start", {{4, 0}}, 9, 4, {{'w', 5, 10, 1}}, {9}},
  };
  for (const Row &row : rows) {
    reset();
    answers = row.answers;
    refuseFrom = row.refuseFrom;
    const struct iovec piece = {const_cast<char *>("0123456789"), 10};
    EXPECT_EQ(logWriteWhole(fd_, &piece, 1, 5, 0, goOnBelow), row.written) << row.name;
    EXPECT_EQ(calls, row.calls) << row.name;
    EXPECT_EQ(asked, row.asked) << row.name;
    // The write starts at offset 5 of an empty file, so the skipped bytes read back as five NULs.
    // When nothing was written the file was never extended and stays empty.
    const std::string landed =
        row.written == 0 ? "" : std::string(5, '\0') + std::string("0123456789", row.written);
    EXPECT_EQ(file(), landed) << row.name;
  }
}

// After a short write the next call carries only what is left. Taking 2 bytes leaves "c", "" and
// "defghij", still three pieces; taking 4 leaves "efghij" alone.
TEST_F(WriteWhole, PiecesGoByPwritevFromWhereTheFileStopped) {
  struct Row {
    const char *name;
    std::vector<Answer> answers;
    int64_t written;
    std::vector<Call> calls;
  } rows[] = {
      {"at once", {{10, 0}}, 10, {{'v', 0, 10, 3}}},
      {"inside the first piece", {{2, 0}, {8, 0}}, 10, {{'v', 0, 10, 3}, {'v', 2, 8, 3}}},
      // The empty piece behind the first is passed over with it.
      {"at the end of the first piece", {{3, 0}, {7, 0}}, 10, {{'v', 0, 10, 3}, {'v', 3, 7, 1}}},
      {"inside the last piece", {{4, 0}, {6, 0}}, 10, {{'v', 0, 10, 3}, {'v', 4, 6, 1}}},
      {"disk full behind a short write", {{4, 0}, kDiskFull}, 4, {{'v', 0, 10, 3}, {'v', 4, 6, 1}}},
  };
  for (const Row &row : rows) {
    reset();
    answers = row.answers;
    Pieces given;
    EXPECT_EQ(logWriteWhole(fd_, given.parts, 3, 0, 1, goOnBelow), row.written) << row.name;
    EXPECT_EQ(calls, row.calls) << row.name;
    std::vector<int64_t> shortAt;  // goOn is asked behind every short write
    // Each follow-up call starts where the one before it stopped, so its offset is also the one
    // goOn saw. This holds because no row here has an interrupted call, which would repeat an
    // offset without asking.
    for (size_t i = 0; i + 1 < row.calls.size(); i++) shortAt.push_back(row.calls[i + 1].offset);
    EXPECT_EQ(asked, shortAt) << row.name;
    EXPECT_EQ(file(), std::string("abcdefghij", row.written)) << row.name;
    // The caller's pieces are as they were.
    const Pieces fresh;
    for (int i = 0; i < 3; i++) {
      // Compares addresses, not text, so a piece advanced in place during a resume would be
      // noticed.
      EXPECT_EQ(given.parts[i].iov_base, fresh.parts[i].iov_base) << row.name;
      EXPECT_EQ(given.parts[i].iov_len, fresh.parts[i].iov_len) << row.name;
    }
  }
}

// The fifth argument selects pwritev even for a single piece. The callback can be null here
// because the real call takes all three bytes at once, leaving no short write to ask about.
TEST_F(WriteWhole, OnePieceAskedForAsVectoredGoesByPwritev) {
  const struct iovec piece = {const_cast<char *>("abc"), 3};
  EXPECT_EQ(logWriteWhole(fd_, &piece, 1, 2, 1, nullptr), 3);
  const std::vector<Call> expected = {{'v', 2, 3, 1}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(file(), std::string(2, '\0') + "abc");
}

TEST_F(WriteWhole, NothingToWriteOrNoPiecesMakesNoCall) {
  Pieces given;
  const struct iovec empty = {const_cast<char *>(""), 0};
  EXPECT_EQ(logWriteWhole(fd_, &empty, 1, 0, 0, goOnBelow), 0);
  EXPECT_EQ(logWriteWhole(fd_, given.parts, 0, 0, 1, goOnBelow), 0);
  // Nine pieces are turned down as a whole: the result is 0 and no call is made, although they
  // hold 27 bytes.
  struct iovec nine[9];
  for (struct iovec &piece : nine) piece = given.parts[0];
  EXPECT_EQ(logWriteWhole(fd_, nine, 9, 0, 1, goOnBelow), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(file(), "");
}

}  // namespace
