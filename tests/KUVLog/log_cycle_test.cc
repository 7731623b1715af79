// tests/KUVLog/log_cycle_test.cc: cycle marks and in-place rewrites of a trace
// file at its size limits (the smallest maximum, 20000000 bytes).
#include <sys/stat.h>

#include <future>
#include <thread>

#include "engine_fixture.h"

namespace {

constexpr int32_t kHalf = LOG_MIN_FILE_SIZE / 2;
constexpr int32_t kMax = LOG_MIN_FILE_SIZE;
const Bytes kMark = {0x00, 0x01, 0x00};

class CycleTest : public EngineTest {
 protected:
  // Each case on a thread of its own, so each gets a fresh file. The threads
  // stay alive until the test ends: a thread identifier used again within the
  // same second would name the same file.
  template <typename Body>
  void onOwnThread(Body body) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    parked.emplace_back([this, &body, &done] {
      body();
      done.set_value();
      leave.wait();
      releaseContext();
    });
    finished.wait();
  }

  void TearDown() override {
    allowLeave.set_value();
    for (std::thread &thread : parked) thread.join();
    EngineTest::TearDown();
  }

  std::promise<void> allowLeave;
  std::shared_future<void> leave = allowLeave.get_future().share();
  std::vector<std::thread> parked;

  // The definitions a first start of ("mod", name) writes in a fresh cycle.
  static Bytes definitions(const std::string &name, uint32_t first = 1) {
    const std::string key = "$000" + std::to_string(first) + name;
    return cat({{0x11, static_cast<uint8_t>(first), 0x00, 0x03},
                textBytes("mod"),
                {0x25, static_cast<uint8_t>(first + 1), 0x00, static_cast<uint8_t>(first),
                 static_cast<uint8_t>(key.size())},
                textBytes(key)});
  }

  static Bytes label(int64_t localMs, uint32_t timerMs) {
    BlockBuffer block;
    blockLabel(&block, localMs, timerMs);
    return Bytes(block.data, block.data + block.fill);
  }

  static off_t realSize(const LogThread *c) {
    struct stat status;
    return fstat(c->fd, &status) == 0 ? status.st_size : -1;
  }
};

TEST_F(CycleTest, MarkOnlyPastHalfTheMaximum) {
  onOwnThread([this] {
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    growTo(kHalf);
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 2);
    LogThread *c = tlsGet();
    EXPECT_EQ(c->markOffset, 0);
    EXPECT_EQ(c->cycle, 0);
    EXPECT_EQ(c->fileSize, kHalf);
  });
  onOwnThread([this] {
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    growTo(kHalf + 1);
    // The call that starts the new cycle defines its names behind the mark.
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x10002);
    LogThread *c = tlsGet();
    EXPECT_EQ(c->markOffset, kHalf + 4);
    EXPECT_EQ(c->cycle, 1);
    const Bytes file = contextBytes(c);
    EXPECT_EQ(Bytes(file.begin() + kHalf + 1, file.end()), cat({kMark, definitions("Fn")}));
    // One mark is enough until the rewrite.
    growTo(kMax);
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x10002);
    EXPECT_EQ(c->cycle, 1);
  });
}

// The mark's moment is that of the call start that writes it, the moment its
// block carries, however long ago its clock reading was (a thread preempted
// between the reading and the mark): the reader dates the rolling part by it.
TEST_F(CycleTest, TheMarksMomentIsItsCallStartsReading) {
  onOwnThread([this] {
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    growTo(kHalf + 1);
    LogThread *c = tlsGet();
    for (const uint32_t ago : {0u, 7u, 1500u}) {
      SCOPED_TRACE(ago);
      c->markOffset = 0;
      const int64_t before = std_local_time_ms();
      c->timeNow = static_cast<uint32_t>(std_timer_ms()) - ago;
      checkCyclicFile(c);
      const int64_t after = std_local_time_ms();
      ASSERT_NE(c->markOffset, 0);
      EXPECT_GE(c->markLocalTime, before - ago);
      EXPECT_LE(c->markLocalTime, after - ago);
    }
  });
}

// The call start right before the mark was the same call: it must not stand
// in for the one behind the mark, which defines its names there again.
TEST_F(CycleTest, RepeatedStartDefinesItsNamesAgainBehindTheMark) {
  onOwnThread([this] {
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    growTo(kHalf);
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 2);
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 2);
    LogThread *c = tlsGet();
    ASSERT_EQ(c->cycle, 0);
    vdLogOutput_Execute(1, "mod");  // a known text: only a message block
    const int32_t before = c->fileSize;
    ASSERT_GT(before, kHalf);
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x10002);
    EXPECT_EQ(c->cycle, 1);
    const Bytes file = contextBytes(c);
    EXPECT_EQ(Bytes(file.begin() + before, file.end()), cat({kMark, definitions("Fn")}));
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x10002);
    EXPECT_EQ(contextBytes(c).size(), file.size());
  });
}

// A parameter name kept from before the mark names another string (or none)
// behind it: it is defined again, with the ids counted from 1.
TEST_F(CycleTest, ParameterNamesAreDefinedAgainBehindTheMark) {
  onOwnThread([this] {
    LogThread *c = context();
    ASSERT_NE(c, nullptr);
    growTo(kHalf + 1);
    EXPECT_EQ(registerName(c, "hSession", 0), 2u);
    EXPECT_EQ(registerName(c, "hSession", 0), 2u);  // kept now
    checkCyclicFile(c);
    ASSERT_EQ(c->cycle, 1);
    const int32_t before = c->fileSize;
    EXPECT_EQ(registerName(c, "hSession", 0), 1u);
    const Bytes file = contextBytes(c);
    EXPECT_EQ(Bytes(file.begin() + before, file.end()),
              cat({{0x11, 0x01, 0x00, 0x08}, textBytes("hSession")}));
  });
}

TEST_F(CycleTest, RewriteOnlyPastTheMaximum) {
  onOwnThread([this] {
    growTo(kHalf + 1);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    growTo(kMax);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    LogThread *c = tlsGet();
    EXPECT_EQ(c->fileSize, kMax);
    EXPECT_EQ(c->cycle, 1);
  });
  onOwnThread([this] {
    growTo(kHalf + 1);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    growTo(kMax + 1);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    LogThread *c = tlsGet();
    EXPECT_LT(c->fileSize, kMax - kHalf + 1000);
    EXPECT_EQ(c->cycle, 2);
    EXPECT_EQ(realSize(c), c->fileSize);
  });
}

// Two calls open at the mark, a third started with it; the rewrite keeps the
// rolling part byte for byte behind a label with the mark's time and two
// placeholders, and the next cycle numbers its strings from 1 again.
TEST_F(CycleTest, RewriteKeepsTheRollingPartBehindLabelAndPlaceholders) {
  onOwnThread([this] {
    const int64_t a = vdLogEnterFunction_Prepare("mod", "A", 0);
    vdLogEnterFunction_Execute(a);
    const int64_t b = vdLogEnterFunction_Prepare("mod", "B", 0);
    vdLogEnterFunction_Execute(b);
    growTo(kHalf + 1);
    const int64_t c3 = vdLogEnterFunction_Prepare("mod", "C", 0);
    LogThread *c = tlsGet();
    EXPECT_EQ(c->markDepth, 2);
    const int32_t markOffset = c->markOffset;
    const int64_t markLocalTime = c->markLocalTime;
    vdLogEnterFunction_Execute(c3);
    vdLogLeaveFunction_Execute(b, 0);
    vdLogOutput_Execute(1, "behind the mark");
    growTo(kMax + 1);
    const Bytes old = contextBytes(c);
    const Bytes rolling(old.begin() + markOffset, old.end());

    const uint32_t lastBlock = c->timeLast;
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "D", 0), 0x20002);
    const Bytes expected = cat({label(markLocalTime, c->timeNow),
                                {0x30, 0xFF, 0xFF, 0x30, 0xFF, 0xFF},
                                rolling,
                                kMark,
                                definitions("D")});
    EXPECT_TRUE(contextBytes(c) == expected);
    EXPECT_EQ(c->fileSize, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(realSize(c), c->fileSize);
    EXPECT_EQ(c->markOffset, LOG_LABEL_SIZE + 6 + static_cast<int32_t>(rolling.size()) + 3);
    EXPECT_EQ(c->markDepth, 2);
    // The last timed block stays the one the next delta counts from: it is
    // the kept part's last, so readers add the delta to a block they have.
    EXPECT_EQ(c->timeLast, lastBlock);
    const uint32_t rewroteAt = c->timeNow;

    // The enter of the rewriting call stands at the rewrite; calls from
    // before the mark are stale.
    vdLogEnterFunction_Execute(0x20002);
    vdLogLeaveFunction_Execute(c3, 0);
    const Bytes now = contextBytes(c);
    const Bytes tail(now.begin() + static_cast<ptrdiff_t>(expected.size()), now.end());
    std::vector<TraceBlock> blocks;
    ASSERT_TRUE(splitBlocks(tail, &blocks));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].kind, BLOCK_ENTER);
    EXPECT_EQ(blocks[0].id, 2u);
    EXPECT_EQ(static_cast<uint32_t>(blocks[0].first), rewroteAt - lastBlock);
    EXPECT_EQ(blocks[1].kind, BLOCK_LEAVE);
    EXPECT_EQ(blocks[1].id, STALE_ID);
    EXPECT_TRUE(splitBlocks(now, &blocks));
  });
}

TEST_F(CycleTest, KeyInfoFollowsEveryMark) {
  onOwnThread([this] {
    LogThread *c = context();
    c->hasKey = 1;
    for (int i = 0; i < LOG_WRAPPED_KEY_SIZE; i++) c->wrappedKey[i] = static_cast<uint8_t>(i * 3);
    for (int i = 0; i < LOG_COUNTER_BLOCK_SIZE; i++)
      c->initialCounter[i] = static_cast<uint8_t>(0xF0 | i);
    const Bytes keyInfo =
        cat({{0x02, 0x03, 0x00, 0x10, 0x01},
             Bytes(c->wrappedKey, c->wrappedKey + LOG_WRAPPED_KEY_SIZE),
             Bytes(c->initialCounter, c->initialCounter + LOG_COUNTER_BLOCK_SIZE)});
    growTo(kHalf + 1);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    Bytes file = contextBytes(c);
    EXPECT_EQ(Bytes(file.begin() + kHalf + 1, file.end()),
              cat({kMark, keyInfo, definitions("Fn")}));
    EXPECT_EQ(c->markOffset, kHalf + 4);

    growTo(kMax + 1);
    const Bytes old = contextBytes(c);
    const Bytes rolling(old.begin() + c->markOffset, old.end());
    const int64_t markLocalTime = c->markLocalTime;
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    EXPECT_TRUE(contextBytes(c) == cat({label(markLocalTime, c->timeNow), rolling, kMark, keyInfo,
                                        definitions("Fn")}));
    EXPECT_EQ(realSize(c), c->fileSize);
    c->hasKey = 0;
  });
}

// Past the maximum without a mark: the mark comes first, and the next call
// start rewrites behind it, so nothing is copied over itself. That leaves the
// file far below half the maximum: the next mark waits until it passes half.
TEST_F(CycleTest, FileWithoutMarkPastTheMaximumIsMarkedThenRewritten) {
  onOwnThread([this] {
    growTo(kMax + 100);
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x10002);
    LogThread *c = tlsGet();
    const Bytes marked = contextBytes(c);
    EXPECT_EQ(Bytes(marked.begin(), marked.begin() + 4), (Bytes{0x01, 0x02, 0x00, 0x18}));
    EXPECT_EQ(Bytes(marked.begin() + kMax + 100, marked.end()), cat({kMark, definitions("Fn")}));
    EXPECT_EQ(c->markOffset, kMax + 103);

    const int64_t markLocalTime = c->markLocalTime;
    EXPECT_EQ(vdLogEnterFunction_Prepare("mod", "Fn", 0), 0x10002);
    const Bytes rewritten = contextBytes(c);
    EXPECT_EQ(rewritten, cat({label(markLocalTime, c->timeNow), definitions("Fn")}));
    EXPECT_EQ(c->markOffset, 0);
    EXPECT_EQ(realSize(c), c->fileSize);
  });
}

TEST_F(CycleTest, RewriteCopiesOnlyWhatIsInTheFile) {
  onOwnThread([this] {
    growTo(kHalf + 1);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    growTo(kMax + 1);
    LogThread *c = tlsGet();
    const Bytes old = contextBytes(c);
    const Bytes rolling(old.begin() + c->markOffset, old.end());
    const int64_t markLocalTime = c->markLocalTime;
    c->fileSize += 5000;  // as if writes had been counted that never landed
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    EXPECT_TRUE(contextBytes(c) ==
                cat({label(markLocalTime, c->timeNow), rolling, kMark, definitions("Fn")}));
    EXPECT_EQ(realSize(c), c->fileSize);
  });
}

TEST_F(CycleTest, PlaceholdersNeverPassTheOldMark) {
  onOwnThread([this] {
    growTo(kHalf + 1);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    LogThread *c = tlsGet();
    const int32_t markOffset = c->markOffset;
    c->markDepth = INT32_MAX;  // more open calls than could have left enter blocks
    growTo(kMax + 1);
    const Bytes old = contextBytes(c);
    const Bytes rolling(old.begin() + c->markOffset, old.end());
    const int64_t markLocalTime = c->markLocalTime;
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    // The placeholders take at most half of what lay in front of the mark, so
    // that the blocks behind it keep room to move.
    const int32_t room = (markOffset - LOG_LABEL_SIZE) / 2 / 3;
    Bytes placeholders;
    for (int32_t i = 0; i < room; i++) placeholders.insert(placeholders.end(), {0x30, 0xFF, 0xFF});
    EXPECT_TRUE(contextBytes(c) == cat({label(markLocalTime, c->timeNow), placeholders, rolling,
                                        kMark, definitions("Fn")}));
    EXPECT_EQ(realSize(c), c->fileSize);
    c->markDepth = 0;
  });
}

// A moved block that ends in the last bytes of a page: the filler behind it
// would have its heads across the page's end, where a cut write could leave
// half of them. A pad (an empty-ish definition of an unused id) moves it to
// the next page and stays in the file.
TEST_F(CycleTest, RewritePadsAFillerOffThePageEnd) {
  onOwnThread([this] {
    growTo(kHalf + 1);
    vdLogEnterFunction_Prepare("mod", "Fn", 0);  // ids 1 and 2, 19 bytes behind the mark
    LogThread *c = tlsGet();
    // The rewrite moves the definitions to 28, then this block (5 + 8134
    // bytes, id 3) to 47, so that it ends at 8186, 6 bytes before a page's end.
    ASSERT_EQ(registerString(c, 0, std::string(8134, 'p').c_str(), 0), 3u);
    growTo(kMax + 1);
    const Bytes old = contextBytes(c);
    const Bytes rolling(old.begin() + c->markOffset, old.end());
    const int64_t markLocalTime = c->markLocalTime;
    vdLogEnterFunction_Prepare("mod", "Fn", 0);
    const long padAt = 19 + 8139;
    EXPECT_TRUE(contextBytes(c) == cat({label(markLocalTime, c->timeNow),
                                        Bytes(rolling.begin(), rolling.begin() + padAt),
                                        {0x11, 0x04, 0x00, 0x02, 0x00, 0x00},
                                        Bytes(rolling.begin() + padAt, rolling.end()),
                                        kMark,
                                        definitions("Fn")}));
    EXPECT_EQ(realSize(c), c->fileSize);
  });
}

TEST_F(CycleTest, ThreadThatOnlyWritesMessagesKeepsGrowing) {
  onOwnThread([this] {
    growTo(kMax + 1);
    vdLogOutput_Execute(1, "still growing");
    LogThread *c = tlsGet();
    EXPECT_GT(c->fileSize, kMax + 1);
    EXPECT_EQ(c->markOffset, 0);
    EXPECT_EQ(realSize(c), c->fileSize);
  });
}

}  // namespace
