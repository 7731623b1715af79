// tests/platform/platform_file_test.cc: the file services on real files in a
// fresh folder: open without creating, read, write, seek, size, cut, delete.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TOOL/Tool.h"

namespace {

// Runs the tool library's file calls on real files and checks both what they return and what is
// then on disk. Each fixture test gets a fresh folder from SetUp, and makeFile fills files in
// which the byte at offset n is n mod 256, so a byte read back tells which position it came from.
// Descriptors are opened and closed by the tests; TearDown only removes the recorded files and the
// folder. The last test uses no folder and covers the random numbers, the version and the remote
// desktop queries.
class PlatformFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuvlog-platform-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and is
    // copied to folder_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the files go first. For a file that a test has
    // already deleted, unlink just fails and the result is ignored.
    for (const auto &file : created_) unlink(file.c_str());
    rmdir(folder_.c_str());
  }
  // A file of `size` bytes 0, 1, 2, ... (mod 256) in the folder.
  std::string makeFile(const std::string &name, int size) {
    std::string path = folder_ + "/" + name;
    std::vector<unsigned char> bytes(size);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), size);
    close(fd);
    created_.push_back(path);
    return path;
  }
  static off_t sizeOf(const std::string &path) {
    struct stat status;
    // -1 keeps a missing file apart from an empty one, whose size is 0.
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
  }
  std::string folder_;
  std::vector<std::string> created_;
};

TEST_F(PlatformFileTest, OpenNeedsAnExistingFileAndCreatesNothing) {
  std::string missing = folder_ + "/missing";
  EXPECT_EQ(std_open_file(missing.c_str(), 1), 0);
  EXPECT_EQ(std_open_file(missing.c_str(), 0), 0);
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);
  EXPECT_EQ(std_open_file(nullptr, 0), 0);

  // F_GETFD gives the descriptor's flags, or -1 when it is closed, so comparing before and after
  // also works if the tests run without standard input.
  int before = fcntl(0, F_GETFD);
  std_close(0);
  EXPECT_EQ(fcntl(0, F_GETFD), before) << "descriptor 0 is no file and must stay open";
}

TEST_F(PlatformFileTest, OnlyTheLowByteOfTheSwitchAsksForWriting) {
  std::string path = makeFile("data", 4);
  struct Row {
    int32_t readWrite;
    // 0x100 and 0xFF00 have a low byte of 0 and open for reading only; 0x101 ends in 0x01 and -1
    // in 0xFF, and any nonzero low byte asks for writing.
    bool writable;
  } rows[] = {{0, false}, {1, true}, {0x100, false}, {0x101, true}, {-1, true}, {0xFF00, false}};
  for (const Row &row : rows) {
    int32_t fd = std_open_file(path.c_str(), row.readWrite);
    ASSERT_GT(fd, 0) << row.readWrite;
    char byte = 'x';
    EXPECT_EQ(std_write(fd, &byte, 1) == 1, row.writable) << row.readWrite;
    // In a writable row the write has moved the position to 1; seeking back lets both kinds of row
    // read from byte 0.
    EXPECT_EQ(std_seek(fd, 0), 0);
    EXPECT_EQ(std_read(fd, &byte, 1), 1) << "always readable";
    std_close(fd);
  }
  EXPECT_EQ(sizeOf(path), 4) << "opening never truncates";
}

TEST_F(PlatformFileTest, ReadWriteAndSeekCountFromTheStart) {
  std::string path = makeFile("data", 100);
  int32_t fd = std_open_file(path.c_str(), 1);
  ASSERT_GT(fd, 0);
  unsigned char buffer[8];
  EXPECT_EQ(std_seek(fd, 40), 40);
  EXPECT_EQ(std_read(fd, buffer, 3), 3);
  EXPECT_EQ(buffer[0], 40);
  EXPECT_EQ(std_seek(fd, 10), 10) << "absolute, not relative to 43";
  EXPECT_EQ(std_read(fd, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 10);
  EXPECT_EQ(std_seek(fd, -1), -1);
  EXPECT_EQ(std_seek(fd, 98), 98);
  // Only offsets 98 and 99 are left of the 100 bytes, so asking for 8 gives 2.
  EXPECT_EQ(std_read(fd, buffer, 8), 2) << "short read at the end";
  EXPECT_EQ(std_read(fd, buffer, 8), 0) << "end of file";
  EXPECT_EQ(std_seek(fd, 5), 5);
  EXPECT_EQ(std_write(fd, "\xAA\xBB", 2), 2);
  // Reading from 4 takes in the untouched byte before the two written at 5 and 6, which shows that
  // the write began exactly at 5.
  EXPECT_EQ(std_seek(fd, 4), 4);
  EXPECT_EQ(std_read(fd, buffer, 3), 3);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(buffer[1], 0xAA);
  EXPECT_EQ(buffer[2], 0xBB);
  std_close(fd);
  // Nothing may open a file between std_close and this read, or the same number could be in use
  // again.
  EXPECT_EQ(std_read(fd, buffer, 1), -1) << "closed";
  EXPECT_EQ(errno, EBADF);
}

TEST_F(PlatformFileTest, NegativeCountsFailWithoutTouchingTheFile) {
  std::string path = makeFile("data", 16);
  int32_t fd = std_open_file(path.c_str(), 1);
  ASSERT_GT(fd, 0);
  unsigned char buffer[4] = {0x55, 0x55, 0x55, 0x55};
  // A successful call need not clear errno, so it is reset to prove that EINVAL comes from the
  // next call.
  errno = 0;
  EXPECT_EQ(std_read(fd, buffer, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(buffer[0], 0x55);
  errno = 0;
  EXPECT_EQ(std_write(fd, buffer, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(std_getFileSize(fd), 16);
  std_close(fd);
}

TEST_F(PlatformFileTest, FileSizeKeepsThePosition) {
  std::string path = makeFile("data", 100);
  int32_t fd = std_open_file(path.c_str(), 0);
  ASSERT_GT(fd, 0);
  unsigned char buffer[10];
  ASSERT_EQ(std_read(fd, buffer, 10), 10);
  EXPECT_EQ(std_getFileSize(fd), 100);
  EXPECT_EQ(std_read(fd, buffer, 1), 1);
  // Had the size query left the position at the end, the read would have returned 0 instead of the
  // byte 10.
  EXPECT_EQ(buffer[0], 10) << "position still 10";
  std_close(fd);
  EXPECT_EQ(std_getFileSize(fd), -1) << "closed";
}

TEST_F(PlatformFileTest, SetFileSizeCutsOrExtendsAtThePosition) {
  std::string path = makeFile("data", 100);
  int32_t fd = std_open_file(path.c_str(), 1);
  ASSERT_GT(fd, 0);
  struct Row {
    int32_t position;
  } rows[] = {{40}, {150}, {0}};
  for (const Row &row : rows) {
    ASSERT_EQ(std_seek(fd, row.position), row.position);
    EXPECT_EQ(std_setFileSize(fd), 0);
    EXPECT_EQ(sizeOf(path), row.position);
    EXPECT_EQ(std_getFileSize(fd), row.position);
  }
  std_close(fd);
  int32_t readOnly = std_open_file(path.c_str(), 0);
  ASSERT_GT(readOnly, 0);
  // The file is already empty and the position is 0, so no size would change; the call must still
  // fail because the descriptor was opened for reading only.
  EXPECT_EQ(std_setFileSize(readOnly), -1);
  std_close(readOnly);
}

TEST_F(PlatformFileTest, DeleteGivesTheErrorNumber) {
  std::string path = makeFile("data", 1);
  EXPECT_EQ(std_delete(path.c_str()), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(std_delete(path.c_str()), ENOENT);
  // EISDIR is Linux's answer to unlinking a directory; POSIX names EPERM, so this expectation is
  // tied to the platform.
  EXPECT_EQ(std_delete(folder_.c_str()), EISDIR);
  EXPECT_EQ(std_delete(nullptr), EFAULT);
}

// Descriptor 0 stands for no file, so a file opened while standard input is
// closed must come back under another number, still open.
TEST_F(PlatformFileTest, AFileNeverComesBackAsDescriptorZero) {
  std::string path = makeFile("data", 3);
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  int32_t fd = std_open_file(path.c_str(), 0);
  // This must be asked before dup2, which fills descriptor 0 again.
  bool zeroFree = fcntl(0, F_GETFD) == -1;
  dup2(saved, 0);
  close(saved);
  // The assertions wait until standard input is restored, so a failure here cannot leave later
  // tests without it.
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(zeroFree) << "descriptor 0 left open behind the caller's back";
  unsigned char buffer[3];
  EXPECT_EQ(std_read(fd, buffer, 3), 3);
  EXPECT_EQ(buffer[2], 2);
  std_close(fd);
}

TEST(PlatformTest, RandomVersionAndRemoteDesktop) {
  srand(7);
  int expected[4];
  for (int &value : expected) value = rand();
  // Seeding again with 7 restarts the sequence, so std_rand has to repeat the four values,
  // provided nothing else calls rand in between.
  srand(7);
  for (int value : expected) EXPECT_EQ(std_rand(), value) << "the C library's generator";

  // Starting from -1 shows that each number is really written, including the last, which is
  // expected to be 0.
  int32_t version[4] = {-1, -1, -1, -1};
  getModuleVersion(&version[0], &version[1], &version[2], &version[3]);
  EXPECT_EQ(version[0], 10);
  EXPECT_EQ(version[1], 2);
  EXPECT_EQ(version[2], 100);
  EXPECT_EQ(version[3], 0);
  EXPECT_EQ(isRDP(), 0);
  EXPECT_EQ(isRDP_Citrix(), 0);
}

}  // namespace
