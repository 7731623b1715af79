// tests/reliability/write_limits_test.cc: the sandbox library writing into a
// file system that runs full and under a file size limit (RLIMIT_FSIZE), in
// fresh processes.
//
// The host keeps running (passing the limit raises SIGXFSZ, which would end
// it) with errno untouched, the file stays whole blocks, nothing is written
// past the limit, and once room returns the next blocks land right behind the
// last whole one. With both writers: the mapped writer reserves its space
// ahead under the same limit, and where it cannot (the limit, a full disk)
// goes on with the write path.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/reliability/process_run.h"
#include "tests/reliability/trace_check.h"
#include "tests/scenario/scenario.h"

namespace {

namespace fs = std::filesystem;
using scenario::report;

constexpr int kSentinel = 4242;

using reliability::Writer;

class WriteLimits : public ::testing::TestWithParam<Writer> {
 protected:
  bool mapped() const { return GetParam() == Writer::Mapped; }
  scenario::Settings settings() const {
    scenario::Settings s;
    s.machine = mapped() ? "[Log]\nEnabled=1\nMapped=1\n" : "[Log]\nEnabled=1\n";
    return s;
  }
};

// Traces `count` messages, each carrying `bytes` bytes, and fails the
// scenario if one of them changes errno.
void traceMessages(const scenario::Api &api, const char *text, int count, int bytes) {
  std::vector<uint8_t> data(static_cast<size_t>(bytes), 0x5A);
  for (int i = 0; i < count; i++) {
    errno = kSentinel;
    intptr_t gate = api.vdLogOutput_PrepareEx(LOG_LEVEL_INFO);
    api.vdLogBuffer(gate, "data", LOG_TYPE_BYTES, data.data(), bytes);
    api.vdLogOutput_Execute(gate, text);
    SCENARIO_CHECK(errno == kSentinel);
  }
}

// The size of the one trace file in the scenario's folder, or -1.
int64_t traceFileSize() {
  std::vector<std::string> files = reliability::traceFilesBelow("trace");
  return files.size() == 1 ? static_cast<int64_t>(fs::file_size(files[0])) : -1;
}

void setFileLimit(rlim_t soft) {
  struct rlimit limit;
  SCENARIO_CHECK(getrlimit(RLIMIT_FSIZE, &limit) == 0);
  limit.rlim_cur = soft;
  SCENARIO_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
}

// What the parent checks for every case: one sound file, the last message
// "after" (traced once the limit was raised), and the size when the limit
// held; of the `sent` "before" messages some were refused.
void expectWholeAndResumed(const scenario::Result &r, int64_t limit, int sent) {
  ASSERT_TRUE(r.ok()) << "status " << r.status << " (SIGXFSZ is " << 128 + SIGXFSZ << ")\n"
                      << r.failure;
  std::vector<fs::path> files = r.traceFiles();
  ASSERT_EQ(files.size(), 1u);
  reliability::TraceSummary summary = reliability::summarize(files[0]);
  EXPECT_EQ(summary.damage, "");
  ASSERT_FALSE(summary.messages.empty());
  EXPECT_EQ(summary.messages.back(), "after");
  EXPECT_GT(r.number("size at the limit"), 0);
  EXPECT_LE(r.number("size at the limit"), limit);
  // Blocks were refused at the limit, none lost in front of it.
  EXPECT_LT(std::count(summary.messages.begin(), summary.messages.end(), "before"), sent);
  EXPECT_GT(std::count(summary.messages.begin(), summary.messages.end(), "before"), 10);
}

TEST_P(WriteLimits, SetBeforeTracingIsNeverPassed) {
  scenario::Result r = scenario::run(settings(), [] {
    setFileLimit(60000);
    scenario::Library lib;
    traceMessages(lib.api, "before", 200, 1000);
    report("size at the limit", traceFileSize());
    setFileLimit(RLIM_INFINITY);
    traceMessages(lib.api, "after", 1, 1000);
  });
  expectWholeAndResumed(r, 60000, 200);
}

TEST_P(WriteLimits, LoweredWhileTracingIsNeverPassed) {
  // The mapped writer's file is its space reserved ahead, about 1 MiB: the
  // limit behind it takes more messages to reach.
  const int more = mapped() ? 1280 : 180;
  scenario::Result r = scenario::run(settings(), [more] {
    scenario::Library lib;
    traceMessages(lib.api, "before", 20, 1000);
    // Not at a block boundary: the write that reaches it comes up short.
    const int64_t limit = traceFileSize() + 30017;
    report("limit", limit);
    setFileLimit(static_cast<rlim_t>(limit));
    traceMessages(lib.api, "before", more, 1000);
    report("size at the limit", traceFileSize());
    setFileLimit(RLIM_INFINITY);
    traceMessages(lib.api, "after", 1, 1000);
  });
  expectWholeAndResumed(r, r.number("limit"), 20 + more);
}

// The limit is read again at least once a second: a limit lowered below a
// file's size is seen once that second has passed. The file never grows
// again; the mapped writer goes on storing into the space it holds already
// (stores raise no signal), and only that.
TEST_P(WriteLimits, LoweredBelowTheFileSizeStopsItsGrowth) {
  scenario::Result r = scenario::run(settings(), [] {
    scenario::Library lib;
    traceMessages(lib.api, "before", 40, 1000);
    const int64_t size = traceFileSize();
    report("size at the limit", size);
    setFileLimit(static_cast<rlim_t>(size / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    traceMessages(lib.api, "refused", 20, 1000);
    report("size under the lower limit", traceFileSize());
    setFileLimit(RLIM_INFINITY);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    traceMessages(lib.api, "after", 1, 1000);
  });
  ASSERT_TRUE(r.ok()) << "status " << r.status << "\n" << r.failure;
  EXPECT_EQ(r.number("size under the lower limit"), r.number("size at the limit"));
  std::vector<fs::path> files = r.traceFiles();
  ASSERT_EQ(files.size(), 1u);
  reliability::TraceSummary summary = reliability::summarize(files[0]);
  EXPECT_EQ(summary.damage, "");
  ASSERT_FALSE(summary.messages.empty());
  EXPECT_EQ(summary.messages.back(), "after");
  if (!mapped()) {
    EXPECT_EQ(std::count(summary.messages.begin(), summary.messages.end(), "refused"), 0);
  }
}

// In the scenario's process: a private mount namespace with a tmpfs of `size`
// bytes on ./trace. False (with the reason reported as "skip") where mounting
// is not allowed.
bool mountTinyTraceRoot(const char *size) {
  if (unshare(CLONE_NEWNS) != 0) {
    report("skip", std::string("no mount namespace: ") + strerror(errno));
    return false;
  }
  const std::string refused = scenario::makeMountsPrivate();
  if (!refused.empty()) {
    report("skip", refused);
    return false;
  }
  SCENARIO_CHECK(mkdir("trace", 0777) == 0);
  const std::string options = std::string("size=") + size + ",mode=1777";
  if (mount("tmpfs", "trace", "tmpfs", 0, options.c_str()) != 0) {
    report("skip", std::string("no tmpfs: ") + strerror(errno));
    return false;
  }
  return true;
}

// Copies the trace files out of the tmpfs, which goes with the process.
void copyTraces() {
  SCENARIO_CHECK(mkdir("copy", 0755) == 0);
  int n = 0;
  for (const std::string &file : reliability::traceFilesBelow("trace")) {
    fs::copy_file(file, "copy/" + std::to_string(n++) + ".trc");
  }
}

// The mapped writer gets a disk with room for its first reservations, which
// runs full at a later one.
TEST_P(WriteLimits, FullFileSystemFilesStayWholeAndResumeWhenRoomReturns) {
  const char *size = mapped() ? "2560k" : "256k";
  const int sent = mapped() ? 3000 : 400;
  scenario::Result r = scenario::run(settings(), [size, sent] {
    if (!mountTinyTraceRoot(size)) return;
    {
      std::ofstream ballast("trace/ballast", std::ios::binary);
      ballast << std::string(64 * 1024, 'b');
    }
    scenario::Library lib;
    traceMessages(lib.api, "before", sent, 1000);
    // A thread that starts while the disk is full makes no file at all.
    std::thread([&] { traceMessages(lib.api, "second before", 1, 1000); }).join();
    report("files while full", static_cast<int64_t>(reliability::traceFilesBelow("trace").size()));
    SCENARIO_CHECK(unlink("trace/ballast") == 0);
    traceMessages(lib.api, "after", 3, 1000);
    std::thread([&] { traceMessages(lib.api, "second after", 1, 1000); }).join();
    copyTraces();
  });
  if (r.has("skip")) GTEST_SKIP() << r.value("skip");
  ASSERT_TRUE(r.ok()) << "status " << r.status << "\n" << r.failure;
  EXPECT_EQ(r.number("files while full"), 1);
  std::vector<std::string> files = reliability::traceFilesBelow(r.folder / "copy");
  ASSERT_EQ(files.size(), 2u);
  int seen = 0;
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    reliability::TraceSummary summary = reliability::summarize(file);
    EXPECT_EQ(summary.damage, "");
    ASSERT_FALSE(summary.messages.empty());
    if (summary.messages.back() == "after") {
      seen |= 1;
      EXPECT_EQ(std::count(summary.messages.begin(), summary.messages.end(), "after"), 3);
      EXPECT_LT(std::count(summary.messages.begin(), summary.messages.end(), "before"), sent);
      EXPECT_GT(std::count(summary.messages.begin(), summary.messages.end(), "before"), 100);
    } else if (summary.messages.back() == "second after") {
      seen |= 2;
      EXPECT_EQ(summary.messages.size(), 1u);
    }
  }
  EXPECT_EQ(seen, 3);
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteLimits, ::testing::Values(Writer::WritePath, Writer::Mapped),
                         [](const ::testing::TestParamInfo<Writer> &info) {
                           return reliability::writerName(info.param);
                         });

}  // namespace
