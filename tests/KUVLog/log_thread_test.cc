// tests/KUVLog/log_thread_test.cc: thread trace contexts: their files and
// labels, the enable window, release at thread end, many threads at once.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <barrier>
#include <regex>
#include <thread>

#include "engine_fixture.h"

namespace {

using ContextTest = EngineTest;

TEST_F(ContextTest, FirstOperationCreatesANamedFileThatBeginsWithALabel) {
  // Each clock is read before and after the call, because the file and its context are created
  // inside it. The recorded values can then only be checked to lie between the two readings, not
  // for equality.
  const int64_t secondBefore = std_time();
  const int64_t localBefore = std_local_time_ms();
  const int64_t timerBefore = std_timer_ms();
  vdLogOutput_Execute(1, "hello");
  const int64_t timerAfter = std_timer_ms();
  const int64_t localAfter = std_local_time_ms();
  const int64_t secondAfter = std_time();

  const std::vector<std::string> files = traceFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].substr(folder.size() + 1);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      name, parts, std::regex("engine_tests D([0-9A-F]{8}) P(-?[0-9]+) T(-?[0-9]+)\\.trc")))
      << name;
  const int64_t second = strtoll(parts[1].str().c_str(), nullptr, 16);
  EXPECT_GE(second, secondBefore);
  EXPECT_LE(second, secondAfter);
  EXPECT_EQ(parts[2].str(), std::to_string(getpid()));
  // The name shows the thread identifier as a signed 32-bit number, which is why the pattern
  // allows a minus: 0xFFFFFFFE would appear as T-2. The label below holds the same four bytes.
  EXPECT_EQ(parts[3].str(), std::to_string(static_cast<int32_t>(logThreadId())));

  const Bytes file = readFile(files[0]);
  ASSERT_GE(file.size(), static_cast<size_t>(LOG_LABEL_SIZE));
  LogThread *c = tlsGet();
  ASSERT_NE(c, nullptr);
  EXPECT_GE(c->startLocalTime, localBefore);
  EXPECT_LE(c->startLocalTime, localAfter);
  EXPECT_GE(c->startTimer, timerBefore);
  EXPECT_LE(c->startTimer, timerAfter);
  // 0x18 is the payload length: 8 + 4 + 4 + 4 + 4 = 24 bytes after the 4-byte head. The factor
  // 10000 turns milliseconds into units of 100 nanoseconds.
  const Bytes label = cat({{0x01, 0x02, 0x00, 0x18},
                           le(static_cast<uint64_t>(c->startLocalTime * 10000), 8),
                           le(static_cast<uint32_t>(c->startTimer), 4),
                           le(static_cast<uint32_t>(getpid()), 4),
                           le(logThreadId(), 4),
                           {0x06, 0x71, 0x38, 0x72}});
  EXPECT_EQ(Bytes(file.begin(), file.begin() + LOG_LABEL_SIZE), label);
  EXPECT_EQ(static_cast<size_t>(c->fileSize), file.size());
  EXPECT_EQ(c->enabled, 1);
  EXPECT_EQ(c->depth, 0);
  EXPECT_EQ(c->cycle, 0);
}

// Without a run folder held open, no file is made, not even where logFolder
// points; the thread tries again once there is one.
TEST_F(ContextTest, NoFileWithoutARunFolderHeldAndTriedAgainLater) {
  logHoldRunFolder(-1);
  vdLogOutput_Execute(1, "lost");
  EXPECT_EQ(tlsGet(), nullptr);
  EXPECT_TRUE(traceFiles().empty());
  // Failing to make a file leaves the process-wide switch on, so the second call below still gets
  // as far as creating a context.
  EXPECT_EQ(logEnabled.load(), 1);

  useRunFolder(folder);
  vdLogOutput_Execute(1, "found");
  EXPECT_NE(tlsGet(), nullptr);
  EXPECT_EQ(traceFiles().size(), 1u);
}

// Descriptor 0 means "no file": a trace file opened there moves off it.
TEST_F(ContextTest, FileOpenedOnDescriptorZeroMovesOffIt) {
  // POSIX hands out the lowest free descriptor, so closing 0 makes the next open land there. The
  // duplicate keeps standard input to be put back afterwards.
  const int input = dup(0);
  ASSERT_GE(input, 0);
  close(0);
  LogThread *c = context();
  // This must be sampled before dup2 fills descriptor 0 again. The assertion on c also waits until
  // after that, so a failure cannot leave standard input closed.
  const bool zeroFree = fcntl(0, F_GETFD) == -1;
  dup2(input, 0);
  close(input);
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->fd, 0);
  EXPECT_TRUE(zeroFree);
  EXPECT_EQ(contextBytes(c).size(), static_cast<size_t>(LOG_LABEL_SIZE));
  EXPECT_EQ(traceFiles().size(), 1u);
}

TEST_F(ContextTest, ANameTooLongForItsBufferMakesNoFile) {
  // Parts of 201 characters are added until fewer than 21 remain below LOG_PATH_SIZE. The shortest
  // name of the tested pattern has 32 characters, so it cannot fit behind such a folder.
  std::string deep = folder + "/" + std::string(200, 'd');
  while (deep.size() < LOG_PATH_SIZE - 20) deep += "/" + std::string(200, 'd');
  snprintf(logFolder, sizeof logFolder, "%s", deep.c_str());
  EXPECT_EQ(getLogThread(), nullptr);
}

TEST_F(ContextTest, ReleasedContextLeavesItsFileClosedAndIntact) {
  vdLogOutput_Execute(1, "before release");
  LogThread *c = tlsGet();
  ASSERT_NE(c, nullptr);
  // Bytes and path are copied while the context still exists; after the release only these copies
  // are used.
  const Bytes written = contextBytes(c);
  const std::string path = contextPath(c);
  ASSERT_TRUE(isOpenInProcess(path));
  releaseContext();
  EXPECT_FALSE(isOpenInProcess(path));
  EXPECT_EQ(readFile(path), written);
  EXPECT_EQ(traceFiles().size(), 1u);
  // The finalizer has to accept null. Nothing is compared here: returning normally is the whole
  // check.
  log_TlsFinalize(nullptr);
}

TEST_F(ContextTest, ThreadEndReleasesItsContext) {
  std::string path;
  Bytes written;
  // join returns only after the thread has ended, so its release is complete and the captured path
  // and bytes can be read without a lock.
  std::thread([&] {
    vdLogOutput_Execute(1, "from a thread");
    path = contextPath(tlsGet());
    written = contextBytes(tlsGet());
  }).join();
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(isOpenInProcess(path));
  EXPECT_EQ(readFile(path), written);
  // 4 + 13 is the head and text of a string block for "from a thread"; being strictly larger shows
  // that more than the definition was written.
  EXPECT_GT(written.size(), static_cast<size_t>(LOG_LABEL_SIZE + 4 + 13));
}

TEST_F(ContextTest, DeadlinePassedAtCreationSwitchesTracingOff) {
  // The deadline is the current second itself, so reaching it already counts as passed.
  logDeadLine = std_time();
  vdLogOutput_Execute(1, "late");
  EXPECT_EQ(logEnabled.load(), 0);
  EXPECT_EQ(tlsGet(), nullptr);
  EXPECT_TRUE(traceFiles().empty());
  EXPECT_EQ(vdLogLevel(), LOG_LEVEL_NONE);
}

TEST_F(ContextTest, DeadlinePassedLaterSwitchesEveryThreadOff) {
  vdLogOutput_Execute(1, "in time");
  LogThread *c = tlsGet();
  ASSERT_NE(c, nullptr);
  const int32_t size = c->fileSize;
  logDeadLine = std_time() - 1;
  vdLogOutput_Execute(1, "too late");
  EXPECT_EQ(logEnabled.load(), 0);
  EXPECT_EQ(c->fileSize, size);
  EXPECT_EQ(vdLogLevel(), LOG_LEVEL_NONE);
  // The switch is shared by the whole process: a thread that has never traced gets handle 0 and
  // creates neither context nor file.
  std::thread([] {
    vdLogOutput_Execute(1, "other thread");
    EXPECT_EQ(vdLogEnterFunction_PrepareEx(LOG_LEVEL_ERR, "m", "f", 0), 0);
    EXPECT_EQ(vdLogEnable(0, 0), 0);
    EXPECT_EQ(tlsGet(), nullptr);
  }).join();
  EXPECT_EQ(traceFiles().size(), 1u);
  EXPECT_EQ(contextBytes(c).size(), static_cast<size_t>(size));
}

TEST_F(ContextTest, NoWindowLeavesTheSwitchAlone) {
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  // 5 is neither on nor off as used elsewhere, so even a store of 1 by getTimer would show.
  logEnabled.store(5);
  EXPECT_EQ(getTimer(c), 1);
  EXPECT_EQ(logEnabled.load(), 5);
  const int64_t now = std_timer_ms();
  EXPECT_LE(static_cast<uint32_t>(now) - c->timeNow, 1000u);
}

// The window closes at a UTC moment wherever the process runs: in a zone nine
// hours ahead of UTC, a deadline one hour away must still leave it open.
TEST_F(ContextTest, WindowClosesAtTheUtcDeadlineWhateverTheZone) {
  const char *saved = getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned; later, saved is only
  // compared with null.
  const std::string previous = saved != nullptr ? saved : "";
  // POSIX offsets are what is added to local time to reach UTC, so -9 means nine hours ahead.
  setenv("TZ", "XYZ-9", 1);
  tzset();
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_GE(c->startLocalTime - c->startTimer, 9 * 3600 * 1000 - 1000);
  // Judged by local time, this deadline would already be eight hours past and the window would
  // close.
  logDeadLine = std_time() + 3600;
  EXPECT_EQ(getTimer(c), 1);
  EXPECT_EQ(logEnabled.load(), 1);
  logDeadLine = std_timer_ms() / 1000;
  EXPECT_EQ(getTimer(c), 0);
  EXPECT_EQ(logEnabled.load(), 0);
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

constexpr int kThreads = 16;
constexpr int kRounds = 50;

TEST_F(ContextTest, EveryThreadWritesItsOwnValidFile) {
  std::barrier allAlive(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::vector<std::string> paths(kThreads);
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop goes on changing it. Each thread writes only its own element of
    // paths, which is never resized, so no lock is needed.
    threads.emplace_back([&, t] {
      // All alive at once, so no two share a thread identifier (and a name).
      allAlive.arrive_and_wait();
      for (int i = 0; i < kRounds; i++) {
        int64_t h = vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "threads", "work", 0);
        const uint8_t value[4] = {static_cast<uint8_t>(t), 0, 0, static_cast<uint8_t>(i)};
        LogThread *c = tlsGet();
        // The parameter is recorded between prepare and execute, which puts it into the payload of
        // this round's enter block.
        paramOutRecord(c, registerString(c, 0, "round", 0), LOG_TYPE_BYTES, value, 4);
        vdLogEnterFunction_Execute(h);
        vdLogOutput_Execute(1, "message");
        vdLogLeaveFunction_Execute(h, static_cast<uint32_t>(i));
      }
      paths[t] = contextPath(tlsGet());
      // The second wait keeps all contexts alive until the last thread has finished writing.
      allAlive.arrive_and_wait();
    });
  }
  for (std::thread &thread : threads) thread.join();

  EXPECT_EQ(traceFiles().size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; t++) {
    SCOPED_TRACE(paths[t]);
    std::vector<TraceBlock> blocks;
    ASSERT_TRUE(splitBlocks(readFile(paths[t]), &blocks));
    // Label, 4 definitions, then enter, message and leave per round.
    ASSERT_EQ(blocks.size(), static_cast<size_t>(1 + 4 + 3 * kRounds));
    EXPECT_EQ(blocks[0].kind, BLOCK_CONTROL);
    EXPECT_EQ(blocks[0].id, static_cast<uint32_t>(CTRL_LABEL));
    int enters = 0;
    int leaves = 0;
    for (const TraceBlock &block : blocks) {
      if (block.kind == BLOCK_ENTER) {
        // 0x03, 0x00 is the id of "round", low byte first: two strings were defined before it.
        // Comparing the last byte with the running count also proves that the rounds stand in
        // order.
        EXPECT_EQ(block.payload, (Bytes{0x94, 0x03, 0x00, static_cast<uint8_t>(t), 0, 0,
                                        static_cast<uint8_t>(enters)}));
        enters++;
      }
      if (block.kind == BLOCK_LEAVE) leaves++;
    }
    EXPECT_EQ(enters, kRounds);
    EXPECT_EQ(leaves, kRounds);
  }
}

}  // namespace
