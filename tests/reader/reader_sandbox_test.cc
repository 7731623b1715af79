// tests/reader/reader_sandbox_test.cc: the reader on files that the sandbox
// libKUVLog.so wrote in fresh processes: calls and nesting, protected values
// unsealed with the development key, a file rewritten in place, and the demo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "reader_follow.h"
#include "reader_run.h"
#include "tests/scenario/scenario.h"
#include "trc_decode.h"

namespace {

const char kSettings[] = "[Log]\nEnabled=1\nLevel=0\nMaxFileSize=20000000\n";

struct FileEvents {
  std::vector<std::string> shape;  // "kind depth name"
  std::map<std::string, std::string> values;
  std::vector<TrcDamage> damage;
  uint32_t placeholders = 0;
  std::vector<bool> leavesPaired, leavesLost;
};

FileEvents decodeFile(const std::filesystem::path &path, TrcKeyring *keys) {
  int fd = open(path.c_str(), O_RDONLY);
  TrcWalker w(fd);
  TrcDecoder d(w, keys);
  FileEvents out;
  TrcEvent e;
  while (d.next(e) == TrcNext::Event) {
    if (e.kind == TrcEventKind::Damage) out.damage.push_back(e.damage);
    if (e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave) {
      out.shape.push_back(std::string(e.kind == TrcEventKind::Enter ? "enter " : "leave ") +
                          std::to_string(e.depth) + " " + std::string(e.text));
      if (e.kind == TrcEventKind::Leave) {
        out.leavesPaired.push_back(e.paired);
        out.leavesLost.push_back(e.frame && e.frame->lost);
        if (e.hasResult) out.values[std::string(e.text) + ".result"] = std::to_string(e.result);
      }
    }
    for (const TrcRecord &r : e.records) {
      std::string v;
      if (r.seal == TrcSeal::Unsealed)
        v.assign(reinterpret_cast<const char *>(r.plain), r.length - 4);
      else if (r.seal == TrcSeal::Sealed)
        v = "<sealed>";
      else
        trcFormatValue(v, r, TrcValueStyle());
      out.values[std::string(d.paramName(r.nameId))] = v;
    }
  }
  out.placeholders = d.placeholders();
  close(fd);
  return out;
}

// `mapped`: the writer stores its blocks through a mapping (Mapped=1).
scenario::Settings settings(bool mapped = false) {
  scenario::Settings s;
  s.machine = std::string(kSettings) + (mapped ? "Mapped=1\n" : "");
  return s;
}

TEST(ReaderSandbox, CallsNestWithTheirParametersAndResults) {
  scenario::Result r = scenario::run(settings(), [] {
    scenario::Library lib;
    const scenario::Api &a = lib.api;
    int64_t outer = a.vdLogEnterFunction_PrepareEx(0, "mod", "Outer", 1);
    a.vdLogNumber(outer, "count", LOG_TYPE_DEC, static_cast<uint32_t>(-5));
    a.vdLogBuffer(outer, "name", LOG_TYPE_CHARS, "card", 4);
    a.vdLogEnterFunction_Execute(outer);
    int64_t inner = a.vdLogEnterFunction_PrepareEx(0, "mod", "Inner", 0);
    a.vdLogEnterFunction_Execute(inner);
    a.vdLogOutput_Execute(1, "inside");
    a.vdLogLeaveFunction_Execute(inner, 0);
    a.vdLogNumber(outer, "handle", LOG_TYPE_HEX, 0xBEEF);
    a.vdLogLeaveFunction_Execute(outer, 0xA0);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.traceFiles().size(), 1u);
  FileEvents f = decodeFile(r.traceFiles()[0], nullptr);
  EXPECT_TRUE(f.damage.empty());
  EXPECT_EQ(f.shape, (std::vector<std::string>{"enter 0 mod!Outer", "enter 1 mod!Inner",
                                               "leave 1 mod!Inner", "leave 0 mod!Outer"}));
  EXPECT_EQ(f.values["count"], "-5");
  EXPECT_EQ(f.values["name"], "\"card\"");
  EXPECT_EQ(f.values["handle"], "0xbeef");
  EXPECT_EQ(f.values["mod!Outer.result"], "160");
  // The file name follows the pattern and says who wrote it.
  TrcFileName name = trcParseFileName(r.traceFiles()[0].string());
  EXPECT_TRUE(name.parsed);
  EXPECT_EQ(name.suffix, "");
}

TEST(ReaderSandbox, ProtectedValuesUnsealWithTheDevelopmentKey) {
  if (std::string(KUVLOG_DEV_PRIVATE_KEY).empty()) GTEST_SKIP() << "built with a deployment key";
  const std::string secret = "PIN 4711 and a longer secret across two blocks";
  scenario::Result r = scenario::run(settings(), [&] {
    scenario::Library lib;
    const scenario::Api &a = lib.api;
    int64_t h = a.vdLogEnterFunction_PrepareEx(0, "mod", "Login", 0);
    a.vdLogBuffer(h, "pin", LOG_TYPE_CHARS | LOG_TYPE_SECURE, secret.data(),
                  static_cast<int32_t>(secret.size()));
    a.vdLogBuffer(h, "raw", LOG_TYPE_BYTES | LOG_TYPE_SECURE, "\x01\x02\x03", 3);
    a.vdLogEnterFunction_Execute(h);
    a.vdLogLeaveFunction_Execute(h, 0);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.traceFiles().size(), 1u);
  // The file never holds the value in the clear.
  EXPECT_EQ(scenario::Result::bytes(r.traceFiles()[0]).find("4711"), std::string::npos);
  FileEvents sealed = decodeFile(r.traceFiles()[0], nullptr);
  EXPECT_EQ(sealed.values["pin"], "<sealed>");
  TrcKeyring keys;
  std::string error;
  ASSERT_TRUE(keys.addPem(KUVLOG_DEV_PRIVATE_KEY, error)) << error;
  FileEvents f = decodeFile(r.traceFiles()[0], &keys);
  EXPECT_TRUE(f.damage.empty());
  EXPECT_EQ(f.values["pin"], secret);
  EXPECT_EQ(f.values["raw"], std::string("\x01\x02\x03"));
}

// UTF-16 text and 32-bit units marked secure never stand in the file as they
// were, and the reader with the key shows them as the text and units again.
TEST(ReaderSandbox, ProtectedUnitsShowAsTheTextAndUnitsTheyWere) {
  if (std::string(KUVLOG_DEV_PRIVATE_KEY).empty()) GTEST_SKIP() << "built with a deployment key";
  const char16_t pin[] = u"PIN 4711";
  const uint64_t ids[2] = {0xAAAAAAAA11223344ull, 0xBBBBBBBB55667788ull};
  scenario::Result r = scenario::run(settings(), [&] {
    scenario::Library lib;
    const scenario::Api &a = lib.api;
    int64_t h = a.vdLogEnterFunction_PrepareEx(0, "mod", "Login", 0);
    a.vdLogBuffer(h, "wpin", LOG_TYPE_WCHARS | LOG_TYPE_SECURE, pin, 8);
    a.vdLogBuffer(h, "ids", LOG_TYPE_ULONGS | LOG_TYPE_WIDE_ITEMS | LOG_TYPE_SECURE, ids, 2);
    a.vdLogEnterFunction_Execute(h);
    a.vdLogLeaveFunction_Execute(h, 0);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.traceFiles().size(), 1u);
  const std::string file = scenario::Result::bytes(r.traceFiles()[0]);
  EXPECT_EQ(file.find(std::string(reinterpret_cast<const char *>(pin) + 8, 8)), std::string::npos);
  EXPECT_EQ(file.find("\x44\x33\x22\x11"), std::string::npos);
  ReaderOptions o;
  o.paths = {r.traceFiles()[0].string()};
  RunResult sealed = runCommand(runText, o);
  EXPECT_NE(sealed.out.find("mod!Login(wpin=<sealed 16 bytes>, ids=<sealed 8 bytes>)"),
            std::string::npos)
      << sealed.out;
  o.keyFiles = {KUVLOG_DEV_PRIVATE_KEY};
  RunResult text = runCommand(runText, o);
  EXPECT_NE(text.out.find("mod!Login(wpin=<unsealed L\"PIN 4711\">, "
                          "ids=<unsealed {0x11223344, 0x55667788}>)"),
            std::string::npos)
      << text.out;
}

TEST(ReaderSandbox, RewrittenFilePairsLeavesOfCallsOpenAtTheMark) {
  scenario::Result r = scenario::run(settings(), [] {
    scenario::Library lib;
    const scenario::Api &a = lib.api;
    const std::string filler(1000, 'x');
    auto fill = [&](int64_t bytes) {
      for (int64_t n = 0; n < bytes; n += 1000) {
        a.vdLogBuffer(1, "filler", LOG_TYPE_CHARS, filler.data(), 1000);
        a.vdLogOutput_Execute(1, "filling");
      }
    };
    int64_t outer = a.vdLogEnterFunction_PrepareEx(0, "mod", "Outer", 0);
    a.vdLogEnterFunction_Execute(outer);
    int64_t middle = a.vdLogEnterFunction_PrepareEx(0, "mod", "Middle", 0);
    a.vdLogEnterFunction_Execute(middle);
    fill(10100000);
    // This call start finds the file past half the maximum: the cycle mark,
    // with two calls open.
    int64_t marker = a.vdLogEnterFunction_PrepareEx(0, "mod", "AtMark", 0);
    a.vdLogEnterFunction_Execute(marker);
    a.vdLogLeaveFunction_Execute(marker, 0);
    fill(10100000);
    // Past the maximum: this call start rewrites the file.
    int64_t late = a.vdLogEnterFunction_PrepareEx(0, "mod", "AfterRewrite", 0);
    a.vdLogEnterFunction_Execute(late);
    a.vdLogLeaveFunction_Execute(late, 0);
    a.vdLogLeaveFunction_Execute(middle, 0);
    a.vdLogLeaveFunction_Execute(outer, 7);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.traceFiles().size(), 1u);
  FileEvents f = decodeFile(r.traceFiles()[0], nullptr);
  EXPECT_TRUE(f.damage.empty());
  EXPECT_EQ(f.placeholders, 2u);
  EXPECT_EQ(f.shape,
            (std::vector<std::string>{"enter 0 ?", "enter 1 ?", "enter 2 mod!AtMark",
                                      "leave 2 mod!AtMark", "enter 2 mod!AfterRewrite",
                                      "leave 2 mod!AfterRewrite", "leave 1 ?", "leave 0 ?"}));
  EXPECT_EQ(f.leavesPaired, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(f.leavesLost, (std::vector<bool>{false, false, true, true}));
  ReaderOptions o;
  o.paths = {r.traceFiles()[0].string()};
  EXPECT_EQ(runCommand(runCheck, o).status, 0);
  EXPECT_NE(runCommand(runInfo, o).out.find("rewritten      yes (2 calls"), std::string::npos);
}

TEST(ReaderSandbox, TheDemoTracesFourThreadsThatReadBack) {
  if (std::string(KUVLOG_DEV_PRIVATE_KEY).empty()) GTEST_SKIP() << "built with a deployment key";
  TempFolder dir;
  std::filesystem::create_directories(dir.path() + "/etc");
  dir.write("etc/Vandor.conf", text("[Log]\nEnabled=1\nLevel=0\n"));
  ASSERT_EQ(std::system(("cd '" + dir.path() + "' && '" TOKEN_DEMO "' >/dev/null").c_str()), 0);
  ReaderOptions o;
  o.paths = {dir.path() + "/trace"};
  o.keyFiles = {KUVLOG_DEV_PRIVATE_KEY};
  RunResult check = runCommand(runCheck, o);
  EXPECT_EQ(check.status, 0) << check.out;
  RunResult text = runCommand(runText, o);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("# T5 "), std::string::npos);  // four workers and the main thread
  EXPECT_NE(text.out.find("pPin=<unsealed \"654321\">"), std::string::npos);
  EXPECT_NE(text.out.find("-> 0xa0 CKR_PIN_INCORRECT"), std::string::npos);
  EXPECT_NE(text.out.find("  demotoken!transmitApdu("), std::string::npos);  // nested
  EXPECT_NE(text.out.find("hardwareVersion={major=2"), std::string::npos);
  EXPECT_NE(text.out.find("L\"Demo Reader \xe2\x84\x96\""), std::string::npos);
  EXPECT_EQ(text.out.find("damage"), std::string::npos);
}

// Local milliseconds as the library reads them.
int64_t localNowMs() {
  time_t seconds = time(nullptr);
  struct tm local;
  localtime_r(&seconds, &local);
  struct timeval now;
  gettimeofday(&now, nullptr);
  return (static_cast<int64_t>(now.tv_sec) + local.tm_gmtoff) * 1000 + now.tv_usec / 1000;
}

// A thread pauses before the call start that writes its cycle mark, with and
// without calls open there, and before the call start that rewrites the file. Messages carry the
// moment they were traced: every one reads within 1 ms of it, and info knows
// the file was rewritten, as it knows a file that was not.
TEST(ReaderSandbox, RewrittenFilesReadAtTheMomentsTheyWereTraced) {
  for (int openCalls : {0, 2}) {
    SCOPED_TRACE(openCalls);
    scenario::Result r = scenario::run(settings(), [openCalls] {
      scenario::Library lib;
      const scenario::Api &a = lib.api;
      const std::string filler(1000, 'x');
      auto fill = [&](int64_t bytes) {
        for (int64_t n = 0; n < bytes; n += 1000) {
          a.vdLogBuffer(1, "filler", LOG_TYPE_CHARS, filler.data(), 1000);
          a.vdLogOutput_Execute(1, "filling");
        }
      };
      // Message "at <n>": it was traced between the moments reported as
      // before<n> and after<n> (a preempted thread widens the window, it
      // does not fail the test).
      int n = 0;
      auto stamp = [&] {
        const std::string key = std::to_string(n++);
        scenario::report("before" + key, localNowMs());
        a.vdLogOutput_Execute(1, ("at " + key).c_str());
        scenario::report("after" + key, localNowMs());
      };
      std::vector<int64_t> open;
      for (int i = 0; i < openCalls; i++) {
        open.push_back(a.vdLogEnterFunction_PrepareEx(0, "mod", "Open", 0));
        a.vdLogEnterFunction_Execute(open.back());
      }
      fill(10100000);
      stamp();
      usleep(300000);
      scenario::report("beforeMark", localNowMs());
      int64_t marker = a.vdLogEnterFunction_PrepareEx(0, "mod", "AtMark", 0);
      a.vdLogEnterFunction_Execute(marker);
      stamp();
      a.vdLogLeaveFunction_Execute(marker, 0);
      for (int i = 0; i < 3; i++) {
        usleep(20000);
        stamp();
      }
      fill(10100000);
      // A pause between the last block the rewrite keeps and the call start
      // that rewrites: the blocks behind it still read at their moments.
      usleep(50000);
      int64_t late = a.vdLogEnterFunction_PrepareEx(0, "mod", "AfterRewrite", 0);
      a.vdLogEnterFunction_Execute(late);
      stamp();
      a.vdLogLeaveFunction_Execute(late, 0);
      usleep(20000);
      stamp();
      for (int64_t h : open) a.vdLogLeaveFunction_Execute(h, 0);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    ASSERT_EQ(r.traceFiles().size(), 1u);
    const std::string path = r.traceFiles()[0].string();
    int fd = open(path.c_str(), O_RDONLY);
    TrcWalker w(fd);
    TrcDecoder d(w, nullptr);
    d.setNameSecond(trcParseFileName(path).created);
    TrcEvent e;
    int stamps = 0;
    int64_t atMark = 0;
    while (d.next(e) == TrcNext::Event) {
      EXPECT_NE(e.kind, TrcEventKind::Damage);
      if (e.kind == TrcEventKind::Enter && e.text == "mod!AtMark") atMark = e.localMs;
      if (e.kind != TrcEventKind::Message || e.text.substr(0, 3) != "at ") continue;
      const std::string key(e.text.substr(3));
      EXPECT_GE(e.localMs, r.number("before" + key) - 1) << e.text;
      EXPECT_LE(e.localMs, r.number("after" + key) + 1) << e.text;
      if (stamps++ == 0) {
        // The first kept block: the call start that wrote the mark.
        EXPECT_GE(atMark, r.number("beforeMark") - 1);
        EXPECT_LE(atMark, r.number("after" + key) + 1);
      }
    }
    close(fd);
    EXPECT_EQ(stamps, 6);  // the one before the pause went with the rewrite
    EXPECT_EQ(d.placeholders(), static_cast<uint32_t>(openCalls));
    ReaderOptions o;
    o.paths = {path};
    o.utc = true;
    RunResult info = runCommand(runInfo, o);
    EXPECT_NE(info.out.find("rewritten      yes"), std::string::npos) << info.out;
    // Its label pairs two moments: the offset is not known, the times stay local.
    EXPECT_NE(info.out.find("UTC offset     not known"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("Z\n"), std::string::npos) << info.out;
  }
  // A file that was not rewritten says so.
  scenario::Result fresh = scenario::run(settings(), [] {
    scenario::Library lib;
    int64_t h = lib.api.vdLogEnterFunction_PrepareEx(0, "mod", "Only", 0);
    lib.api.vdLogEnterFunction_Execute(h);
    lib.api.vdLogLeaveFunction_Execute(h, 0);
  });
  ASSERT_TRUE(fresh.ok()) << fresh.failure;
  ReaderOptions o;
  o.paths = {fresh.traceFiles()[0].string()};
  o.utc = true;
  RunResult info = runCommand(runInfo, o);
  EXPECT_NE(info.out.find("rewritten      no"), std::string::npos);
  EXPECT_NE(info.out.find("UTC offset     +"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Z\n"), std::string::npos) << info.out;
}

// What a follower of the trace folder printed (JSON) while a real writer
// traced `kSteps` calls of 60 KB each, with a message "m<i>" in each: more
// than two rollovers at 20 MB. In step: the writer waits after every call
// until the follower has looked. Otherwise the follower looks as fast as it
// can while the writer writes, and rollovers happen while it reads.
constexpr int kSteps = 700;

std::string followWhileWriting(bool inStep, bool mapped, scenario::Result &r) {
  int toTest[2], toChild[2];
  if (pipe(toTest) != 0 || pipe(toChild) != 0) return "pipe failed";
  std::thread writer([&] {
    r = scenario::run(settings(mapped), [&] {
      scenario::Library lib;
      const scenario::Api &a = lib.api;
      a.vdLogOutput_Execute(1, "start");
      char cwd[4096];
      SCENARIO_CHECK(getcwd(cwd, sizeof cwd) != nullptr);
      const std::string folder = std::string(cwd) + "/trace\n";
      SCENARIO_CHECK(write(toTest[1], folder.data(), folder.size()) == ssize_t(folder.size()));
      const std::string filler(60000, 'x');
      char go;
      SCENARIO_CHECK(read(toChild[0], &go, 1) == 1);
      for (int i = 0; i < kSteps; i++) {
        int64_t h = a.vdLogEnterFunction_PrepareEx(0, "mod", "Step", 0);
        a.vdLogBuffer(h, "filler", LOG_TYPE_CHARS, filler.data(), 60000);
        a.vdLogEnterFunction_Execute(h);
        a.vdLogOutput_Execute(1, ("m" + std::to_string(i)).c_str());
        a.vdLogLeaveFunction_Execute(h, 0);
        if (!inStep) continue;
        SCENARIO_CHECK(write(toTest[1], "s", 1) == 1);
        SCENARIO_CHECK(read(toChild[0], &go, 1) == 1);
      }
      SCENARIO_CHECK(write(toTest[1], "e", 1) == 1);
    });
  });
  // A byte from the writer within `ms`, or false when none comes.
  auto fromWriter = [&](char *c, int ms) {
    struct pollfd p = {toTest[0], POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && read(toTest[0], c, 1) == 1;
  };
  std::string folder;
  for (char c; fromWriter(&c, 60000) && c != '\n';) folder += c;
  char *buf = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buf, &size);
  {
    ReaderOut out(stream);
    ReaderOptions o;
    o.paths = {folder};
    o.json = true;
    ReaderFollower follower(o, out);
    std::string error;
    if (follower.start(error)) {
      follower.poll();
      char step = 's';
      if (write(toChild[1], &step, 1) == 1) {
        if (inStep) {
          while (fromWriter(&step, 60000) && step == 's') {
            follower.poll();
            if (write(toChild[1], &step, 1) != 1) break;
          }
        } else {
          for (int idle = 0; idle < 60000;) {
            if (fromWriter(&step, 0)) break;  // the writer is done
            idle = follower.poll() ? 0 : idle + 1;
          }
        }
      }
      // A rollover waits for the file to be still for a moment.
      for (int i = 0; i < 20; i++, usleep(5000)) follower.poll();
    }
  }
  writer.join();
  for (int fd : {toTest[0], toTest[1], toChild[0], toChild[1]}) close(fd);
  fclose(stream);
  std::string printed(buf, size);
  free(buf);
  return printed;
}

struct Followed {
  std::map<std::string, int> shown;  // message text: times shown
  int rollovers = 0, lost = 0, damage = 0;
};

Followed countFollowed(const std::string &printed) {
  Followed f;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (j["kind"] == "damage" || j["kind"] == "skipped") f.damage++;
    if (j["kind"] == "message") f.shown[j["text"]]++;
    if (j["kind"] == "rollover") {
      f.rollovers++;
      f.lost += j["lost"] == true;
    }
  }
  return f;
}

// Both follow tests with both writers: the mapped writer's file ends in its
// cover while it is written, and its blocks are stored over the cover.
class FollowWriter : public ::testing::TestWithParam<bool> {};

// In step with the follower, the writer rolls its file over in place at
// least twice: every message is shown once, nothing is reported as damage,
// and each rollover is told without a gap.
TEST_P(FollowWriter, FollowShowsEveryBlockOnceWhileTheFileRollsOver) {
  scenario::Result r;
  const Followed f = countFollowed(followWhileWriting(true, GetParam(), r));
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(f.damage, 0);
  EXPECT_GE(f.rollovers, 2);
  EXPECT_EQ(f.lost, 0);
  for (int i = 0; i < kSteps; i++) EXPECT_EQ(f.shown.at("m" + std::to_string(i)), 1) << i;
  EXPECT_EQ(f.shown.at("start"), 1);
}

// The same writer at full speed, the follower reading while the rollovers
// move the file under it: still no damage and no block shown twice; blocks
// go unshown only where a rollover said they were lost.
TEST_P(FollowWriter, FollowNoticesARolloverWhileItReads) {
  scenario::Result r;
  const Followed f = countFollowed(followWhileWriting(false, GetParam(), r));
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(f.damage, 0);
  EXPECT_GE(f.rollovers, 1);  // two between two looks make one
  int missing = 0;
  for (int i = 0; i < kSteps; i++) {
    auto it = f.shown.find("m" + std::to_string(i));
    EXPECT_LE(it == f.shown.end() ? 0 : it->second, 1) << i;
    missing += it == f.shown.end();
  }
  if (f.lost == 0) {
    EXPECT_EQ(missing, 0);
  }
  EXPECT_EQ(f.shown.at("m" + std::to_string(kSteps - 1)), 1);
}

INSTANTIATE_TEST_SUITE_P(ReaderSandbox, FollowWriter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Mapped" : "WritePath";
                         });

}  // namespace
