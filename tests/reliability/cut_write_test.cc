// tests/reliability/cut_write_test.cc: the fault fixture's writes cut inside
// the kernel (the cut-write fixture), through two rewrites.
//
// Every write of a recorded run leaves a file that follows from the one
// before it: the same reading, that reading with blocks added at its end, or
// (where a rewrite begins) its latest part behind placeholders. Then every
// write that spans a 4096-byte boundary is cut at each of them in a run of
// its own: the file must hold exactly the whole blocks it held before that
// write or would hold after it, at the same offsets and with the same
// content, at most one block cut by the end of the file, and pass
// `kuvtrace check`. Blocks are framed and named here, apart from the reader.
// The calls that change the file's length are logged too, and the process
// is ended as each of them begins: the file must read then as it does after
// the call. All of it with both writers: the mapped writer's files end in a
// cover while open, and its kernel calls are its extensions, its cuts and
// its rewrites.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/reliability/process_run.h"
#include "tests/reliability/trace_check.h"
#include "tests/trace_blocks.h"
#include "trc_check.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

constexpr int64_t kPage = 4096;
constexpr int kCutStatus = 7;
constexpr int kNotReached = 4;

// What a file holds, framed by the block heads alone.
struct Reading {
  std::vector<std::pair<int64_t, int64_t>> blocks;  // offset and length of each whole block
  std::vector<std::string> events;                  // each enter, message and leave block
  int64_t cutAt = -1;                               // the block cut by the end of the file
  bool cover = false;  // the mapped writer's cover ends the file (not in `blocks`)
  std::string fault;   // what makes it no trace file at all
};

// The mapped writer's cover: a definition of the last id with a 4-byte
// length of at least LOG_COVER_LEAST that reaches the end of the file, or
// past it.
bool isCover(const TraceBlock &block) {
  return block.header == LOG_COVER_HEADER && block.id == LOG_COVER_ID &&
         block.length >= LOG_COVER_LEAST;
}

// Timed blocks become "kind name bytes", the name being the latest
// definition of their id, so that a moved definition, a lost one or a filler
// that took a used id shows.
Reading readBlocks(const Bytes &b) {
  Reading r;
  const TraceSplit split = splitTrace(b);
  std::map<int64_t, std::string> names;
  for (const TraceBlock &block : split.blocks) {
    if (isCover(block) && block.offset + block.size() == b.size()) {
      r.cover = true;
      return r;
    }
    if (r.blocks.empty() &&
        (block.kind != BLOCK_CONTROL || block.id != CTRL_LABEL || block.size() != LOG_LABEL_SIZE))
      r.fault = "no label";
    if (block.kind == BLOCK_STRING || block.kind == BLOCK_SUBSTRING)
      names[block.id] = b.substr(block.offset + block.headSize, block.length);
    if (block.kind >= BLOCK_ENTER) {
      const auto name = names.find(block.id);
      r.events.push_back(
          std::to_string(block.kind) + " " +
          (block.id == STALE_ID  ? "stale"
           : name != names.end() ? name->second
                                 : "?") +
          " " + b.substr(block.offset + LOG_HEAD_MIN_SIZE, block.size() - LOG_HEAD_MIN_SIZE));
    }
    r.blocks.emplace_back(static_cast<int64_t>(block.offset), static_cast<int64_t>(block.size()));
  }
  switch (split.stop) {
    case TraceStop::UnknownKind:
      r.fault = "unknown kind at " + std::to_string(split.at);
      break;
    case TraceStop::CutPayload:
      if (isCover(split.tail)) {
        r.cover = true;
        break;
      }
      r.cutAt = static_cast<int64_t>(split.at);
      break;
    case TraceStop::CutHead:
      r.cutAt = static_cast<int64_t>(split.at);
      break;
    case TraceStop::End:
      break;
  }
  return r;
}

bool isSuffix(const std::vector<std::string> &part, const std::vector<std::string> &whole) {
  return part.size() <= whole.size() && std::equal(part.rbegin(), part.rend(), whole.rbegin());
}

// The events behind the leading placeholders (30 FF FF: no first number, no
// payload), and how many of those there are.
std::vector<std::string> behindPlaceholders(const Reading &r, size_t *count) {
  size_t lead = 0;
  while (lead < r.events.size() && r.events[lead] == "3 stale ") lead++;
  *count = lead;
  return std::vector<std::string>(r.events.begin() + static_cast<long>(lead), r.events.end());
}

// How the reading after a whole write at `offset` follows from the one
// before; "" when it does not. Only the write at offset 0 that begins a
// rewrite may drop blocks, the old head's; placeholders behind the first page
// come in later steps, which add nothing else.
std::string follows(const Reading &before, const Reading &after, int64_t offset) {
  if (after.events == before.events) return "same";
  if (after.events.size() > before.events.size() &&
      std::equal(before.events.begin(), before.events.end(), after.events.begin()))
    return "added";
  size_t leadBefore = 0, leadAfter = 0;
  const std::vector<std::string> keptBefore = behindPlaceholders(before, &leadBefore);
  const std::vector<std::string> kept = behindPlaceholders(after, &leadAfter);
  if (kept == keptBefore && leadAfter > leadBefore) return "placeholders";
  if (offset == 0 && kept.size() < before.events.size() && isSuffix(kept, before.events))
    return "rewritten";
  return "";
}

// One recorded run of a workload: its writes (number, offset, length), and
// the trace file after each in root/record.N.
struct Recorded {
  fs::path root;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> writes;
  std::string failure;
};

using reliability::Writer;

// A workload ("plain" or "deep") with a writer.
struct CutCase {
  const char *workload;
  Writer writer;
  std::string key() const { return std::string(workload) + reliability::writerName(writer); }
};

// The fixture's arguments before FOLDER for a workload.
std::vector<std::string> fixture(const std::string &workload) {
  std::vector<std::string> arguments = {CUT_WRITE_FIXTURE};
  if (workload == "deep") arguments.push_back("--deep");
  return arguments;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each workload is recorded once with each writer, for all the tests.
std::map<std::string, Recorded> &recordedRuns() {
  static std::map<std::string, Recorded> runs;
  return runs;
}

const Recorded &recorded(const CutCase &c) {
  const std::string workload = c.workload;
  Recorded &run = recordedRuns()[c.key()];
  if (!run.root.empty()) return run;
  const char *base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/kuvlog-cut-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    run.failure = "no temporary folder";
    return run;
  }
  run.root = pattern;
  fs::create_directory(run.root / "recorded");
  const int status = reliability::waitStatus(reliability::spawnInto(
      fixture(workload) + std::vector<std::string>{(run.root / "recorded").string(),
                                                   (run.root / "record").string()},
      (run.root / "record.out").string()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    run.failure = std::to_string(status) + ": " + reliability::fileBytes(run.root / "record.out");
  std::ifstream in(run.root / "record");
  int64_t n, offset, length;
  while (in >> n >> offset >> length) run.writes.emplace_back(n, offset, length);
  return run;
}

class CutWrites : public ::testing::TestWithParam<CutCase> {
 protected:
  void SetUp() override {
    reliability::useWriter(GetParam().writer);
    const Recorded &run = recorded(GetParam());
    ASSERT_EQ(run.failure, "");
    root = run.root;
    writes = run.writes;
  }
  void TearDown() override { reliability::useWriter(Writer::WritePath); }
  static void TearDownTestSuite() {
    std::error_code ignored;
    for (const auto &[key, run] : recordedRuns()) fs::remove_all(run.root, ignored);
  }
  bool mapped() const { return GetParam().writer == Writer::Mapped; }
  const char *workload() const { return GetParam().workload; }

  fs::path root;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> writes;
};

TEST_P(CutWrites, EveryWholeWriteFollowsFromTheLast) {
  // The mapped writer's calls: reservations, cuts and rewrites.
  ASSERT_GT(writes.size(), mapped() ? 30u : 100u);
  Reading last;
  std::map<std::string, int> kinds;
  for (const auto &[n, offset, length] : writes) {
    SCOPED_TRACE("write " + std::to_string(n) + " at " + std::to_string(offset) + ", " +
                 std::to_string(length) + " bytes");
    const fs::path file = root / ("record." + std::to_string(n));
    const Reading now = readBlocks(reliability::fileBytes(file));
    ASSERT_EQ(now.fault, "");
    // The reader's check agrees: sound, with a cut last block noted.
    const int fd = open(file.c_str(), O_RDONLY);
    const TrcVerdict verdict = trcCheckFile(fd);
    close(fd);
    EXPECT_TRUE(verdict.sound) << verdict.damage.reason;
    EXPECT_EQ(verdict.blocks, now.blocks.size());
    EXPECT_EQ(verdict.cutEnd.cut, now.cutAt >= 0);
    EXPECT_EQ(verdict.cover.seen, now.cover);
    if (n > 1) {
      const std::string how = follows(last, now, offset);
      ASSERT_NE(how, "") << "the reading does not follow from the one before";
      kinds[how]++;
    }
    last = now;
  }
  // Two rewrites began, and the moves kept their reading.
  EXPECT_GE(kinds["rewritten"], 2);
  EXPECT_GT(kinds["same"], 10);
  // Every call open at the last mark has its placeholder.
  const size_t placeholders = static_cast<size_t>(
      std::count(last.events.begin(), last.events.end(), std::string("3 stale ")));
  if (std::string(workload()) == "deep") {
    EXPECT_GE(placeholders, 1500u);
    EXPECT_GE(kinds["placeholders"], 2);
  }
}

TEST_P(CutWrites, EveryCutKeepsExactlyTheBlocksWrittenWhole) {
  std::vector<std::pair<int64_t, int64_t>> cuts;  // write, boundary
  for (const auto &[n, offset, length] : writes) {
    for (int64_t k = 1; (offset / kPage + k) * kPage < offset + length; k++)
      cuts.emplace_back(n, k);
  }
  ASSERT_GT(cuts.size(), mapped() ? 5u : 10u);
  constexpr size_t kWorkers = 8;
  struct Run {
    int64_t write, page;
    fs::path dir;
    pid_t pid;
  };
  std::vector<Run> running;
  int appendsCut = 0, stepsCut = 0;
  auto judge = [&](const Run &run) {
    SCOPED_TRACE("write " + std::to_string(run.write) + " cut at boundary " +
                 std::to_string(run.page));
    const int status = reliability::waitStatus(run.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCutStatus)
        << status << ": " << reliability::fileBytes(run.dir / "out");
    const std::vector<std::string> files = reliability::traceFilesBelow(run.dir / "trace");
    ASSERT_EQ(files.size(), 1u);
    const Reading cut = readBlocks(reliability::fileBytes(files[0]));
    const Reading before = readBlocks(reliability::fileBytes(run.dir / "record.before"));
    const Reading after = readBlocks(reliability::fileBytes(run.dir / "record.after"));
    ASSERT_EQ(cut.fault, "");
    const bool asBefore = cut.blocks == before.blocks && cut.events == before.events;
    const bool asAfter = cut.blocks == after.blocks && cut.events == after.events;
    EXPECT_TRUE(asBefore || asAfter) << "the cut file holds other whole blocks";
    if (cut.cutAt >= 0 && cut.cutAt != before.cutAt) {
      appendsCut++;
    } else {
      stepsCut++;
    }
    const std::string out = (run.dir / "check").string();
    const int checked =
        reliability::waitStatus(reliability::spawnInto({KUVTRACE, "check", files[0]}, out));
    EXPECT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) == 0) << reliability::fileBytes(out);
    EXPECT_EQ(reliability::fileBytes(out).find("last block cut short") != std::string::npos,
              cut.cutAt >= 0)
        << reliability::fileBytes(out);
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
  };
  for (const auto &[write, page] : cuts) {
    Run run{write, page, root / ("cut-" + std::to_string(write) + "-" + std::to_string(page)), -1};
    fs::create_directories(run.dir / "trace");
    run.pid = reliability::spawnInto(
        fixture(workload()) + std::vector<std::string>{(run.dir / "trace").string(),
                                                       (run.dir / "record").string(),
                                                       std::to_string(write), std::to_string(page)},
        (run.dir / "out").string());
    running.push_back(run);
    if (running.size() == kWorkers) {
      judge(running.front());
      running.erase(running.begin());
    }
  }
  for (const Run &run : running) judge(run);
  // Both kinds were cut: appends (a cut last block) and rewrite steps.
  RecordProperty("cut_appends", appendsCut);
  RecordProperty("cut_rewrite_steps", stepsCut);
  // The mapped writer appends by stores: only its rewrites write.
  if (!mapped()) {
    EXPECT_GT(appendsCut, 5);
  }
  EXPECT_GT(stepsCut, 5);
}

// Ended as a call that changes the file's length begins (the mapped
// writer's reservations, extensions and cuts, the rewrite's last cut): the
// file reads as it does after that call in the recorded run, and is sound.
TEST_P(CutWrites, EndedAtEveryLengthCallTheFileReadsAsAfterIt) {
  std::vector<int64_t> calls;
  for (const auto &[n, offset, length] : writes)
    if (length == 0) calls.push_back(n);
  if (mapped()) {
    ASSERT_GT(calls.size(), 10u);
  }
  constexpr size_t kWorkers = 8;
  std::vector<std::pair<int64_t, pid_t>> running;
  int covered = 0;
  auto judge = [&](int64_t call, pid_t pid) {
    SCOPED_TRACE("ended at call " + std::to_string(call));
    const fs::path dir = root / ("ended-" + std::to_string(call));
    const int status = reliability::waitStatus(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCutStatus)
        << status << ": " << reliability::fileBytes(dir / "out");
    const std::vector<std::string> files = reliability::traceFilesBelow(dir / "trace");
    ASSERT_EQ(files.size(), 1u);
    const Reading ended = readBlocks(reliability::fileBytes(files[0]));
    const Reading after =
        readBlocks(reliability::fileBytes(root / ("record." + std::to_string(call))));
    ASSERT_EQ(ended.fault, "");
    EXPECT_TRUE(ended.events == after.events)
        << ended.events.size() << " events, after the call " << after.events.size();
    covered += ended.cover ? 1 : 0;
    const std::string out = (dir / "check").string();
    const int checked =
        reliability::waitStatus(reliability::spawnInto({KUVTRACE, "check", files[0]}, out));
    EXPECT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) == 0) << reliability::fileBytes(out);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };
  for (int64_t call : calls) {
    const fs::path dir = root / ("ended-" + std::to_string(call));
    fs::create_directories(dir / "trace");
    running.emplace_back(
        call, reliability::spawnInto(fixture(workload()) +
                                         std::vector<std::string>{(dir / "trace").string(),
                                                                  (dir / "record").string(),
                                                                  std::to_string(call), "0"},
                                     (dir / "out").string()));
    if (running.size() == kWorkers) {
      judge(running.front().first, running.front().second);
      running.erase(running.begin());
    }
  }
  for (const auto &[call, pid] : running) judge(call, pid);
  // Most of the mapped writer's calls find its cover in place.
  if (mapped()) {
    EXPECT_GT(covered, static_cast<int>(calls.size()) / 2);
  }
}

// "deep": more calls open at every mark than the first page of a rewrite
// takes placeholders for.
INSTANTIATE_TEST_SUITE_P(Workloads, CutWrites,
                         ::testing::Values(CutCase{"plain", Writer::WritePath},
                                           CutCase{"deep", Writer::WritePath},
                                           CutCase{"plain", Writer::Mapped},
                                           CutCase{"deep", Writer::Mapped}),
                         [](const ::testing::TestParamInfo<CutCase> &info) {
                           return info.param.key();
                         });

}  // namespace
