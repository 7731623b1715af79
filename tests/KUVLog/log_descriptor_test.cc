// Descriptors: the host's reserve for a limit, and the count of free numbers
// below a limit checked against the descriptors this process really holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "KUVLog/log_internal.h"

namespace {

TEST(DescriptorReserve, LargerOf64AndAnEighthOfTheLimit) {
  struct Row {
    int64_t limit, reserve;
  };
  const Row rows[] = {
      {0, 64},      {64, 64},          {512, 64},
      {519, 64},    {520, 65},         {1024, 128},
      {8192, 1024}, {1048576, 131072}, {INT32_MAX, 268435455},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(logDescriptorReserve(row.limit), row.reserve) << "limit " << row.limit;
  }
}

// Free numbers below `limit`, asked of the kernel one by one.
int64_t freeBelow(int64_t limit) {
  int64_t free = 0;
  for (int fd = 0; fd < limit; fd++) {
    if (fcntl(fd, F_GETFD) < 0) free++;
  }
  return free;
}

TEST(DescriptorReserve, FreeNumbersAreThoseNotOpenBelowTheLimit) {
  // Extra descriptors in the low numbers and one far above the limits asked
  // about, which must not count.
  std::vector<int> opened;
  for (int i = 0; i < 40; i++) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  opened.push_back(fcntl(opened[0], F_DUPFD_CLOEXEC, 900));
  for (int fd : opened) ASSERT_GE(fd, 0);
  close(opened[5]);  // a hole
  opened[5] = -1;
  for (int64_t limit : {8, 30, 64, 300}) {
    // The listing's own descriptor counts as open while it is read.
    const int64_t expected = freeBelow(limit);
    const int64_t counted = logFreeDescriptors(limit, limit);
    EXPECT_GE(counted, expected - 1) << "limit " << limit;
    EXPECT_LE(counted, expected) << "limit " << limit;
  }
  for (int fd : opened) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace
