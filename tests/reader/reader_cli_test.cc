// tests/reader/reader_cli_test.cc: kuvtrace's outputs on hand-made files:
// text lines, merging by time, filters, JSON, the Chrome trace, info, stats,
// check, and the program's exit statuses.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "reader_run.h"
#include "seal_keys.h"

namespace {

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ReaderCli : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.write("kv D65E6E0B4 P4321 T99.trc", smallTrace()); }
  ReaderOptions options() const {
    ReaderOptions o;
    o.paths = {file_};
    return o;
  }
  // The lines of the text output without the legend and the date line.
  std::vector<std::string> body(const ReaderOptions &o) const {
    RunResult r = runCommand(runText, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> all = lines(r.out), out;
    for (const std::string &l : all)
      if (l.rfind("# ", 0) != 0 && l.rfind("=== ", 0) != 0) out.push_back(l);
    return out;
  }

  TempFolder dir_;
  std::string file_;
};

TEST_F(ReaderCli, TextIsAnIndentedTreeWithTimesAndDurations) {
  RunResult r = runCommand(runText, options());
  EXPECT_EQ(
      lines(r.out),
      (std::vector<std::string>{
          "# T1 " + file_ + ": process kv, pid 4321, thread 99, from 2024-03-05 09:07:00.000+00:00",
          "=== 2024-03-05 ===",
          "09:07:00.002 T1 token!C_Login(hSession=0x1234, pin=\"0000\")",
          "09:07:00.003 T1   token!check()",
          "09:07:00.006 T1     * PIN checked",
          "09:07:00.010 T1   token!check -> 0 [7 ms]",
          "09:07:00.310 T1 token!C_Login -> 0xa0 CKR_PIN_INCORRECT [308 ms]",
      }));
}

TEST_F(ReaderCli, SeveralFilesMergeByTime) {
  Bytes other = label(kLabelMs + 4, fresh(kLabelMs + 4), 4321, 100) + str(1, "bg") + output(1, 0) +
                output(1, 300);
  ReaderOptions o = options();
  o.paths.push_back(dir_.write("kv D65E6E0B4 P4321 T100 (copy).trc", other));
  EXPECT_EQ(body(o), (std::vector<std::string>{
                         "09:07:00.002 T1 token!C_Login(hSession=0x1234, pin=\"0000\")",
                         "09:07:00.003 T1   token!check()",
                         "09:07:00.004 T2 * bg",
                         "09:07:00.006 T1     * PIN checked",
                         "09:07:00.010 T1   token!check -> 0 [7 ms]",
                         "09:07:00.304 T2 * bg",
                         "09:07:00.310 T1 token!C_Login -> 0xa0 CKR_PIN_INCORRECT [308 ms]",
                     }));
  o.threads = {"T2"};
  EXPECT_EQ(body(o), (std::vector<std::string>{"09:07:00.004 T2 * bg", "09:07:00.304 T2 * bg"}));
  o.threads = {"100"};
  EXPECT_EQ(body(o).size(), 2u);
  // Folders are read whole, files sorted by path.
  o = ReaderOptions();
  o.paths = {dir_.path()};
  EXPECT_EQ(body(o).size(), 7u);
}

TEST_F(ReaderCli, FiltersByCallDepthDurationAndTime) {
  ReaderOptions o = options();
  o.calls = {"check"};
  EXPECT_EQ(body(o), (std::vector<std::string>{"09:07:00.003 T1   token!check()",
                                               "09:07:00.006 T1     * PIN checked",
                                               "09:07:00.010 T1   token!check -> 0 [7 ms]"}));
  o.calls = {"token!C_*"};
  EXPECT_EQ(body(o).size(), 5u);
  o.calls = {"nothing"};
  EXPECT_TRUE(body(o).empty());

  o = options();
  o.maxDepth = 1;
  EXPECT_EQ(body(o), (std::vector<std::string>{
                         "09:07:00.002 T1 token!C_Login(hSession=0x1234, pin=\"0000\")",
                         "09:07:00.310 T1 token!C_Login -> 0xa0 CKR_PIN_INCORRECT [308 ms]"}));

  o = options();
  o.minDurationMs = 100;
  EXPECT_EQ(body(o), (std::vector<std::string>{
                         "09:07:00.002 T1 token!C_Login(hSession=0x1234, pin=\"0000\") -> 0xa0 "
                         "CKR_PIN_INCORRECT [308 ms]"}));

  o = options();
  o.from = "09:07:00.005";
  o.to = "2024-03-05 09:07:00.010";
  EXPECT_EQ(body(o), (std::vector<std::string>{"09:07:00.006 T1     * PIN checked",
                                               "09:07:00.010 T1   token!check -> 0 [7 ms]"}));
  o.from = "yesterday";
  EXPECT_EQ(runCommand(runText, o).status, 2);
}

TEST_F(ReaderCli, KeyUnsealsTextButNotTheChromeFile) {
  TestRsaKey rsa;
  const Bytes key(24, 0x42), initial(16, 0x07);
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "PIN") + keyInfo(rsa.wrap(key), initial) +
               output(0, 1, sealedRecord(13, 1, key, initial, 0, text("4711")));
  ReaderOptions o;
  o.paths = {dir_.write("sealed.trc", data)};
  EXPECT_EQ(body(o), (std::vector<std::string>{"09:07:00.001 T1 *  (PIN=<sealed 4 bytes>)"}));
  o.keyFiles = {rsa.path()};
  EXPECT_EQ(body(o), (std::vector<std::string>{"09:07:00.001 T1 *  (PIN=<unsealed \"4711\">)"}));
  RunResult json = runCommand(runJson, o);
  EXPECT_NE(json.out.find("\"value\":\"4711\""), std::string::npos);
  o.chrome = dir_.path() + "/out.json";
  ASSERT_EQ(runCommand(runChrome, o).status, 0);
  std::ifstream in(o.chrome);
  std::string chrome((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(chrome.find("4711"), std::string::npos);
  EXPECT_NE(chrome.find("<sealed 4 bytes>"), std::string::npos);
  o.keyFiles = {"/nonexistent.pem"};
  o.chrome.clear();
  EXPECT_EQ(runCommand(runText, o).status, 2);
}

// Sealed UTF-16 text and 32-bit units (sealed bytes under a name tagged 10 or
// 11) keep their form in JSON once unsealed, and say what they were.
TEST_F(ReaderCli, JsonShowsUnsealedUnitsInTheirForm) {
  TestRsaKey rsa;
  const Bytes key(24, 0x42), initial(16, 0x07);
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "$0apin") + str(2, "$0bids") +
               keyInfo(rsa.wrap(key), initial) +
               output(0, 1,
                      sealedRecord(14, 1, key, initial, 0, Bytes{0x34, 0x00, 0x37, 0x00}) +
                          sealedRecord(14, 2, key, initial, 1, le(7, 4) + le(0x10000, 4)));
  ReaderOptions o;
  o.paths = {dir_.write("units.trc", data)};
  o.keyFiles = {rsa.path()};
  nlohmann::json message;
  for (const std::string &l : lines(runCommand(runJson, o).out)) {
    nlohmann::json j = nlohmann::json::parse(l);
    if (j["kind"] == "message") message = j;
  }
  ASSERT_EQ(message["params"].size(), 2u);
  const nlohmann::json &pin = message["params"][0], &ids = message["params"][1];
  EXPECT_EQ(pin["name"], "pin");
  EXPECT_EQ(pin["type"], "sealed_bytes");
  EXPECT_EQ(pin["sealed_type"], "wchars");
  EXPECT_EQ(pin["value"], "47");
  EXPECT_EQ(ids["sealed_type"], "ulongs");
  EXPECT_EQ(ids["value"], (nlohmann::json{7, 0x10000}));
  EXPECT_EQ(ids["length"], 8);
}

TEST_F(ReaderCli, JsonIsOneObjectPerBlock) {
  RunResult r = runCommand(runJson, options());
  std::vector<nlohmann::json> objects;
  for (const std::string &l : lines(r.out)) objects.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(objects.size(), 12u);  // every block of the file
  EXPECT_EQ(objects[0]["kind"], "label");
  EXPECT_EQ(objects[0]["pid"], 4321);
  EXPECT_EQ(objects[2]["kind"], "string");
  EXPECT_EQ(objects[2]["text"], "C_Login");
  EXPECT_EQ(objects[2]["parent"], 1);
  EXPECT_EQ(objects[2]["tag"], 1);
  const nlohmann::json &enter = objects[5];
  EXPECT_EQ(enter["kind"], "enter");
  EXPECT_EQ(enter["name"], "token!C_Login");
  EXPECT_EQ(enter["params"][0]["name"], "hSession");
  EXPECT_EQ(enter["params"][0]["value"], "0x1234");
  EXPECT_EQ(enter["params"][1]["value"], "0000");
  const nlohmann::json &leave = objects[11];
  EXPECT_EQ(leave["kind"], "leave");
  EXPECT_EQ(leave["result"], 0xA0);
  EXPECT_EQ(leave["result_name"], "CKR_PIN_INCORRECT");
  EXPECT_EQ(leave["duration_ms"], 308);
  EXPECT_EQ(leave["time"], "2024-03-05 09:07:00.310");
}

TEST_F(ReaderCli, ChromeTraceHasOneCompleteEventPerCall) {
  // A rewritten file: a leave whose enter was lost, and a call never left.
  Bytes rewritten = label(kLabelMs, fresh(kLabelMs), 4321, 7) + placeholder() + str(1, "m") +
                    sub(2, 1, "$0001open") + output(1, 5) + leave(0xFFFF, 5) + enter(2, 5);
  ReaderOptions o = options();
  o.paths.push_back(dir_.write("kv D65E6E0B4 P4321 T7.trc", rewritten));
  o.chrome = dir_.path() + "/trace.json";
  RunResult r = runCommand(runChrome, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(o.chrome), std::string::npos);
  std::ifstream in(o.chrome);
  nlohmann::json j = nlohmann::json::parse(in);
  std::map<std::string, std::vector<nlohmann::json>> byPhase;
  for (const nlohmann::json &e : j["traceEvents"]) byPhase[e["ph"]].push_back(e);
  ASSERT_EQ(byPhase["X"].size(), 4u);
  ASSERT_EQ(byPhase["i"].size(), 2u);
  ASSERT_EQ(byPhase["M"].size(), 4u);
  std::map<std::string, nlohmann::json> calls;
  for (const nlohmann::json &e : byPhase["X"]) calls[e["name"]] = e;
  const nlohmann::json &login = calls["token!C_Login"];
  EXPECT_EQ(login["args"]["hSession"], "0x1234");
  EXPECT_EQ(login["args"]["result"], "0xa0 CKR_PIN_INCORRECT");
  // Nesting is exact: the inner call starts after and ends before the outer.
  const nlohmann::json &check = calls["token!check"];
  EXPECT_GT(check["ts"].get<double>(), login["ts"].get<double>());
  EXPECT_LT(check["ts"].get<double>() + check["dur"].get<double>(),
            login["ts"].get<double>() + login["dur"].get<double>());
  // Microseconds from the first file's day, which the file names.
  EXPECT_EQ(j["otherData"]["time_zero"], "2024-03-05 00:00:00.000");
  const int64_t dayMs = kLabelMs % 86400000;
  EXPECT_EQ(login["ts"].get<int64_t>() / 1000, dayMs + 2);
  EXPECT_EQ(login["dur"].get<int64_t>() / 1000, 308);
  EXPECT_EQ(calls["?"]["args"]["enter"], "lost to a rewrite of the file");
  EXPECT_EQ(calls["?"]["ts"].get<int64_t>() / 1000, dayMs);
  EXPECT_EQ(calls["m!open"]["args"]["left"], "never");
  EXPECT_NE(login["tid"], calls["m!open"]["tid"]);  // one track per file
}

TEST_F(ReaderCli, InfoTellsRewrittenAndProtectedFiles) {
  Bytes rewritten = label(kLabelMs, 12345) + placeholder() + str(1, "m") +
                    keyInfo(Bytes(256, 1), Bytes(16, 2)) + leave(0xFFFF, 5);
  ReaderOptions o = options();
  o.paths.push_back(dir_.write("other name.trc", rewritten));
  RunResult r = runCommand(runInfo, o);
  ASSERT_EQ(r.status, 0);
  const std::string &s = r.out;
  const size_t second = s.find("T2 ");
  ASSERT_NE(second, std::string::npos);
  const std::string first = s.substr(0, second), other = s.substr(second);
  EXPECT_NE(first.find("process name   kv"), std::string::npos);
  EXPECT_NE(first.find("process id     4321"), std::string::npos);
  EXPECT_NE(first.find("thread id      99"), std::string::npos);
  EXPECT_NE(first.find("first block    2024-03-05 09:07:00.002"), std::string::npos);
  EXPECT_NE(first.find("last block     2024-03-05 09:07:00.310"), std::string::npos);
  EXPECT_NE(first.find("blocks         12"), std::string::npos);
  EXPECT_NE(first.find("rewritten      no"), std::string::npos);
  EXPECT_NE(first.find("protected      no"), std::string::npos);
  EXPECT_NE(first.find("damage         none"), std::string::npos);
  EXPECT_NE(other.find("rewritten      yes (1 calls"), std::string::npos);
  EXPECT_NE(other.find("protected      yes"), std::string::npos);
  EXPECT_NE(other.find("process name   unknown"), std::string::npos);
}

TEST_F(ReaderCli, StatsSortByTotalTime) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001fast") +
               sub(3, 1, "$0001slow") + enter(2, 1) + leave(2, 1) + enter(2, 1) +
               leave(2, 3, result(1)) + enter(3, 1) + leave(3, 50) + enter(3, 1);
  ReaderOptions o;
  o.paths = {dir_.write("s.trc", data)};
  RunResult r = runCommand(runStats, o);
  std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0], "     calls     total ms      self ms    mean ms   p50 ms   p99 ms     max ms "
                  " non-zero  call");
  EXPECT_EQ(l[1], "         1           50           50     50.000       50       50         50 "
                  "        0  m!slow");
  EXPECT_EQ(l[2], "         2            4            4      2.000        1        3          3 "
                  "        1  m!fast");
  EXPECT_EQ(l[4], "   results  other than 0              call");
  EXPECT_EQ(l[5], "         1  0x1                       m!fast");
}

// Self time leaves out the nested calls; percentiles are exact ranks over
// whole milliseconds; results other than 0 are counted by name; --by-thread
// keeps each file's rows apart.
TEST_F(ReaderCli, StatsSelfTimePercentilesResultsAndThreads) {
  // outer (tag 1) holds inner calls of 10, 20 and 30 ms; 100 calls of "step"
  // take 1 ms each but two of them 7 and 9 ms.
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001$01outer") +
               sub(3, 1, "$0001$01inner") + sub(4, 1, "$0001step") + enter(2, 1);
  for (int ms : {10, 20, 30})
    data += enter(3, 0) + leave(3, ms, ms == 20 ? result(0xA0) : Bytes{});
  data += leave(2, 5, result(0xA0));
  for (int i = 0; i < 100; i++) data += enter(4, 0) + leave(4, i == 50 ? 7 : i == 51 ? 9 : 1);
  ReaderOptions o;
  o.paths = {dir_.write("a D65E6E0B4 P1 T1.trc", data)};
  RunResult r = runCommand(runStats, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines(r.out);
  ASSERT_GE(l.size(), 8u) << r.out;
  EXPECT_EQ(l[1], "       100          114          114      1.140        1        7          9 "
                  "        0  m!step");
  EXPECT_EQ(l[2], "         1           65            5     65.000       65       65         65 "
                  "        1  m!outer");
  EXPECT_EQ(l[3], "         3           60           60     20.000       20       30         30 "
                  "        1  m!inner");
  EXPECT_EQ(l[5], "   results  other than 0              call");
  EXPECT_EQ(l[6], "         1  CKR_PIN_INCORRECT         m!inner");
  EXPECT_EQ(l[7], "         1  CKR_PIN_INCORRECT         m!outer");

  o.paths.push_back(dir_.write("b D65E6E0B4 P1 T2.trc", label(kLabelMs, fresh(kLabelMs)) + str(1, "m") +
                                                            sub(2, 1, "$0001step") + enter(2, 0) +
                                                            leave(2, 4)));
  o.byThread = true;
  r = runCommand(runStats, o);
  l = lines(r.out);
  ASSERT_EQ(l.size(), 13u) << r.out;
  EXPECT_EQ(l[0], "# T1 " + o.paths[0]);
  EXPECT_EQ(l[1].substr(0, 12), "file        ");
  EXPECT_EQ(l[2].substr(0, 7), "T1     ");
  EXPECT_NE(l[2].find("m!step"), std::string::npos);
  EXPECT_EQ(l[8], "T1              1  CKR_PIN_INCORRECT         m!outer");
  EXPECT_EQ(l[10], "# T2 " + o.paths[1]);
  EXPECT_EQ(l[12], "T2              1            4            4      4.000        4        4       "
                   "   4         0  m!step");
}

// A call that succeeds, one that fails with a failing call and a message
// inside it, and the same call succeeding again; beside it a thread with a
// message during the failure and one long after.
struct FailingSession {
  explicit FailingSession(const TempFolder &dir) {
    const Bytes a = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001$01ok") +
                    sub(3, 1, "$0001$01bad") + sub(4, 1, "$0001inner") + str(5, "between") +
                    str(6, "checking") + enter(2, 1) + enter(4, 1) + leave(4, 1) + leave(2, 1) +
                    output(5, 1) + enter(3, 10) + enter(4, 1) + output(6, 1) +
                    leave(4, 1, result(7)) + leave(3, 1, result(0xA0)) + enter(2, 1) + leave(2, 1);
    const Bytes b = label(kLabelMs, fresh(kLabelMs), 4321, 100) + str(1, "bg") + output(1, 14) + output(1, 486);
    paths = {dir.write("m D65E6E0B4 P4321 T99.trc", a), dir.write("m D65E6E0B4 P4321 T100.trc", b)};
  }
  std::vector<std::string> paths;
};

TEST_F(ReaderCli, FailedNotCallAndAroundSelectCallsAndWhatHappenedBesideThem) {
  FailingSession session(dir_);
  ReaderOptions o;
  o.paths = session.paths;
  o.failed = true;
  EXPECT_EQ(body(o), (std::vector<std::string>{
                         "09:07:00.015 T1 m!bad()",
                         "09:07:00.016 T1   m!inner()",
                         "09:07:00.017 T1     * checking",
                         "09:07:00.018 T1   m!inner -> 0x7 [2 ms]",
                         "09:07:00.019 T1 m!bad -> 0xa0 CKR_PIN_INCORRECT [4 ms]",
                     }));
  o.notCalls = {"inner"};
  EXPECT_EQ(body(o), (std::vector<std::string>{
                         "09:07:00.015 T1 m!bad()",
                         "09:07:00.019 T1 m!bad -> 0xa0 CKR_PIN_INCORRECT [4 ms]",
                     }));
  // Every thread, from 2 ms before the failed call to 2 ms after it.
  o.notCalls.clear();
  o.aroundMs = 2;
  EXPECT_EQ(body(o), (std::vector<std::string>{
                         "09:07:00.014 T2 * bg",
                         "09:07:00.015 T1 m!bad()",
                         "09:07:00.016 T1   m!inner()",
                         "09:07:00.017 T1     * checking",
                         "09:07:00.018 T1   m!inner -> 0x7 [2 ms]",
                         "09:07:00.019 T1 m!bad -> 0xa0 CKR_PIN_INCORRECT [4 ms]",
                         "09:07:00.020 T1 m!ok()",
                         "09:07:00.021 T1 m!ok -> 0 [1 ms]",
                     }));
  // Around a call chosen by name in one thread: the other thread too.
  o = ReaderOptions();
  o.paths = session.paths;
  o.calls = {"m!ok"};
  o.threads = {"T1"};
  o.aroundMs = 0;
  EXPECT_EQ(body(o).size(), 6u);  // both ok calls, the first with its inner call
  o.aroundMs = 10;
  EXPECT_EQ(body(o).size(), 13u) << "everything but the late message of T2";

  // The other outputs take the same selection.
  o = ReaderOptions();
  o.paths = session.paths;
  o.failed = true;
  RunResult r = runCommand(runJson, o);
  size_t calls = 0;
  for (const std::string &l : lines(r.out)) {
    const std::string kind = nlohmann::json::parse(l)["kind"];
    calls += kind == "enter" || kind == "leave" || kind == "message";
  }
  EXPECT_EQ(calls, 5u);
  r = runCommand(runStats, o);
  EXPECT_NE(r.out.find("m!bad"), std::string::npos);
  EXPECT_NE(r.out.find("m!inner"), std::string::npos);
  EXPECT_EQ(r.out.find("m!ok"), std::string::npos);
  EXPECT_EQ(runProgram("--failed --follow '" + session.paths[0] + "'").status, 2);
}

// The progress line: drawn over itself on standard error while reading, wiped
// at the end; never where nobody watches (not a terminal) or with --quiet.
TEST_F(ReaderCli, ProgressLineOnlyWhereSomebodyWatches) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001step");
  for (int i = 0; i < 200000; i++) data += enter(2, 0) + leave(2, i % 2);
  ReaderOptions o;
  o.paths = {dir_.write("big.trc", data)};
  o.progressAfterMs = 0;
  o.progress = ReaderProgressMode::Always;
  RunResult r = runCommand(runText, o);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("\r", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" read, "), std::string::npos) << r.err;
  ASSERT_EQ(data.size(), 1300047u);
  EXPECT_NE(r.err.find(" of 1.3 MB read, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
  for (ReaderProgressMode mode : {ReaderProgressMode::Auto, ReaderProgressMode::Never}) {
    o.progress = mode;
    EXPECT_EQ(runCommand(runText, o).err, "");
  }
}

TEST_F(ReaderCli, CheckAndTheProgramsExitStatuses) {
  Bytes cut = smallTrace();
  cut.resize(cut.size() - 2);
  const std::string cutFile = dir_.write("cut.trc", cut);
  const Bytes whole = smallTrace();
  const std::string damaged = dir_.write("damaged.trc", whole + Bytes{0x70, 0x00, 0x00});
  RunResult r = runProgram("check '" + file_ + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("sound, 12 blocks\n"), std::string::npos);
  r = runProgram("check '" + cutFile + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(cutFile + ": sound, 11 blocks, last block cut short by the end of the file"),
            std::string::npos)
      << r.out;
  r = runProgram("check '" + dir_.path() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(damaged + ": damaged at offset " + std::to_string(whole.size()) +
                       ": unknown block kind"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(runProgram("--help").status, 0);
  EXPECT_NE(runProgram("--help").out.find("check"), std::string::npos);
  EXPECT_EQ(runProgram("--no-such-option x").status, 2);
  EXPECT_EQ(runProgram("/nonexistent/file.trc").status, 2);
  EXPECT_EQ(runProgram("").status, 2);
  r = runProgram("stats --call check '" + file_ + "'");  // reading options after a subcommand
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("token!check"), std::string::npos);
  EXPECT_EQ(r.out.find("C_Login"), std::string::npos);
}

// Hostile names and texts: every block stays one line, and no control byte
// of the file reaches the output raw.
TEST_F(ReaderCli, NamesAndTextsAreEscaped) {
  const std::string forged = "first line\n12:00:00.000 T9 * forged line\x1b[2J";
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "mo\nd") + sub(2, 1, "$0001F\x1b]0;x\a") +
               str(3, "pa\rram") + str(4, forged) +
               str(5,
                   "\xc2\x9b"
                   "31m") +
               enter(2, 1, rec(3, 3, le(1, 1))) + output(4, 1) + output(5, 1) + leave(2, 1);
  ReaderOptions o;
  o.paths = {dir_.write("kv\n12:00:00.000 T9 D65E6E0B4 P4321 T99.trc", data)};
  RunResult r = runCommand(runText, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> all = lines(r.out);
  ASSERT_EQ(all.size(), 6u) << r.out;  // the legend, the date, four blocks
  EXPECT_EQ(all[2], "09:07:00.001 T1 mo\\nd!F\\x1b]0;x\\x07(pa\\rram=0x1)");
  EXPECT_EQ(all[3], "09:07:00.002 T1   * first line\\n12:00:00.000 T9 * forged line\\x1b[2J");
  EXPECT_EQ(all[4], "09:07:00.003 T1   * \\u009b31m");  // a C1 control in UTF-8
  for (unsigned char c : r.out) EXPECT_TRUE(c >= 0x20 || c == '\n') << int{c};
  // The file's name, which whoever may write to the trace root chooses, is
  // escaped wherever a command prints it.
  o.byThread = true;
  for (auto run : {runInfo, runCheck, runStats}) {
    r = runCommand(run, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kv\\n12:00:00.000 T9 D65E6E0B4"), std::string::npos) << r.out;
    for (unsigned char c : r.out) EXPECT_TRUE(c >= 0x20 || c == '\n') << int{c} << r.out;
    if (run == runInfo) {
      EXPECT_NE(r.out.find("process name   kv\\n12:00:00.000 T9\n"), std::string::npos);
    }
  }
}

TEST_F(ReaderCli, ThreadMeansAnAliasOrAThreadIdExactly) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() + "/Dec_25");
  // Sorted by path, T12 comes first: T1 is thread 12, T2 thread 99.
  const std::string a =
      dir.write("Dec_25/kv D65E6E0B4 P4321 T99.trc",
                label(kLabelMs, fresh(kLabelMs), 4321, 99) + str(1, "a") + output(1, 1));
  const std::string b =
      dir.write("Dec_25/kv D65E6E0B4 P4321 T12.trc",
                label(kLabelMs, fresh(kLabelMs), 4321, 12) + str(1, "b") + output(1, 2));
  const struct {
    std::string thread;
    std::vector<std::string> shown;
  } cases[] = {
      {"2", {"09:07:00.001 T2 * a"}},   // the alias, not the 2 in Dec_25 or P4321
      {"T1", {"09:07:00.002 T1 * b"}},  //
      {"12", {"09:07:00.002 T1 * b"}},  // the thread id
      {"T99", {"09:07:00.001 T2 * a"}},
      {"Dec_25/", {"09:07:00.001 T2 * a", "09:07:00.002 T1 * b"}},  // a path part holds a /
      {"T12.trc", {}},
      {"3", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.thread);
    ReaderOptions o;
    o.paths = {dir.path()};
    o.threads = {c.thread};
    if (c.shown.empty()) {
      EXPECT_EQ(runCommand(runText, o).status, 2);  // no trace file to read
      continue;
    }
    EXPECT_EQ(body(o), c.shown);
  }
}

TEST_F(ReaderCli, JsonKeepsSixtyFourBitValuesExact) {
  const int64_t big = (int64_t{1} << 53) + 1;
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "v") +
               output(0, 1,
                      rec(3, 1, le(0x1122334455667788, 8)) + rec(3, 1, le(0x10, 1)) +
                          rec(1, 1, le(static_cast<uint64_t>(big), 8)) +
                          rec(1, 1, le(static_cast<uint64_t>(-big), 8)) +
                          rec(1, 1, le(uint64_t{1} << 53, 8)) +
                          rec(1, 1, le(static_cast<uint64_t>(INT64_MIN), 8)) +
                          rec(1, 1, le(static_cast<uint64_t>(-5), 1)));
  ReaderOptions o;
  o.paths = {dir_.write("v.trc", data)};
  RunResult r = runCommand(runJson, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(l[0])["schema"], 2);
  const nlohmann::json params = nlohmann::json::parse(l[2])["params"];
  EXPECT_EQ(params[0]["value"], "0x1122334455667788");
  EXPECT_EQ(params[1]["value"], "0x10");
  EXPECT_EQ(params[2]["value"], "9007199254740993");
  EXPECT_EQ(params[3]["value"], "-9007199254740993");
  EXPECT_EQ(params[4]["value"], int64_t{1} << 53);  // a double holds it exactly
  EXPECT_EQ(params[5]["value"], "-9223372036854775808");
  EXPECT_EQ(params[6]["value"], -5);
  // The text of the line itself, as jq would read it: no bare big number.
  EXPECT_NE(l[2].find("\"value\":\"0x1122334455667788\""), std::string::npos);
}

// 1200 calls, each with one inside, all in one millisecond: every call is
// later than the one before and holds its inner call, as they were.
TEST_F(ReaderCli, ChromeNestsAnyNumberOfCallsInOneMillisecond) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001outer") +
               sub(3, 1, "$0001inner");
  for (int i = 0; i < 1200; i++) data += enter(2, 0) + enter(3, 0) + leave(3, 0) + leave(2, 0);
  data += output(1, 1);
  ReaderOptions o;
  o.paths = {dir_.write("busy.trc", data)};
  o.chrome = dir_.path() + "/busy.json";
  ASSERT_EQ(runCommand(runChrome, o).status, 0);
  std::ifstream in(o.chrome);
  nlohmann::json j = nlohmann::json::parse(in);
  std::vector<std::pair<double, double>> outer, inner;  // start, end
  double message = 0;
  for (const nlohmann::json &e : j["traceEvents"]) {
    if (e["ph"] == "i") message = e["ts"].get<double>();
    if (e["ph"] != "X") continue;
    const double start = e["ts"].get<double>(), end = start + e["dur"].get<double>();
    (e["name"] == "m!outer" ? outer : inner).emplace_back(start, end);
  }
  ASSERT_EQ(outer.size(), 1200u);
  ASSERT_EQ(inner.size(), 1200u);
  std::sort(outer.begin(), outer.end());
  std::sort(inner.begin(), inner.end());
  const double ms = static_cast<double>(kLabelMs % 86400000) * 1000;
  for (size_t i = 0; i < outer.size(); i++) {
    EXPECT_LT(outer[i].first, inner[i].first) << i;
    EXPECT_LT(inner[i].first, inner[i].second) << i;
    EXPECT_LT(inner[i].second, outer[i].second) << i;
    if (i > 0) {
      EXPECT_LT(outer[i - 1].second, outer[i].first) << i;
    }
    EXPECT_GE(outer[i].first, ms);
    EXPECT_LT(outer[i].second, ms + 1000);
  }
  EXPECT_EQ(message, ms + 1000);  // the next millisecond's only block
}

TEST_F(ReaderCli, DamageInTheMiddleIsSkippedAndTold) {
  const Bytes before = smallTrace() + str(7, "after");
  const size_t at = before.size();
  Bytes changed = before + Bytes{0x7E, 0x07, 0x00, 0x01};  // was output(7, 1)
  for (int i = 0; i < 4; i++) changed += output(7, 1);
  ReaderOptions o;
  o.paths = {dir_.write("mid.trc", changed)};
  RunResult r = runCommand(runText, o);
  EXPECT_EQ(r.status, 1);  // it showed damage
  EXPECT_NE(r.out.find("!! damage at offset " + std::to_string(at)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!! 4 bytes skipped at offset " + std::to_string(at)), std::string::npos)
      << r.out;
  size_t shown = 0;
  for (const std::string &l : lines(r.out)) shown += l.find("* after") != std::string::npos;
  EXPECT_EQ(shown, 4u);
  RunResult check = runCommand(runCheck, o);
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("damaged at offset " + std::to_string(at)), std::string::npos);
  RunResult json = runCommand(runJson, o);
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"kind\":\"skipped\""), std::string::npos);
  EXPECT_EQ(runCommand(runStats, o).status, 1);
}

TEST_F(ReaderCli, MinorPointsGetAClearMessageOrTheExpectedResult) {
  // Negative numbers for --depth and --min-duration.
  RunResult r = runProgram("--depth -1 '" + file_ + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("whole number of 0 or more"), std::string::npos) << r.out;
  EXPECT_LT(r.out.size(), 300u) << r.out;
  EXPECT_EQ(runProgram("--min-duration -5 '" + file_ + "'").status, 2);
  // A command after the paths.
  r = runProgram("'" + dir_.path() + "' stats");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("token!C_Login"), std::string::npos);
  r = runProgram("stats");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("kuvtrace stats PATH"), std::string::npos) << r.out;
  // The Chrome trace on standard output, nothing else there.
  ReaderOptions o = options();
  o.chrome = "-";
  r = runCommand(runChrome, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["traceEvents"].size(), 5u) << r.out;
  EXPECT_EQ(r.err, "standard output: 5 events\n");
  EXPECT_FALSE(std::filesystem::exists("-"));
  // --from with one to three digits of the second, impossible days refused.
  o = options();
  o.from = "09:07:00.3";
  EXPECT_EQ(body(o), (std::vector<std::string>{
                         "09:07:00.310 T1 token!C_Login -> 0xa0 CKR_PIN_INCORRECT [308 ms]"}));
  o.from = "2024-02-30 09:07:00";
  r = runCommand(runText, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("2024-02-30"), std::string::npos);
  // A non-trace file is told as one, without a time or a date.
  const Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  o = ReaderOptions();
  o.paths = {dir_.write("prog.trc", elf)};
  r = runCommand(runText, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("1970"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!! T1 not a trace file"), std::string::npos) << r.out;
  EXPECT_NE(runCommand(runCheck, o).out.find("not a trace file"), std::string::npos);
  // stats names the files it skipped.
  o.paths.push_back(file_);
  r = runCommand(runStats, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("skipped " + dir_.path() + "/prog.trc: not a trace file"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("token!C_Login"), std::string::npos);
}

TEST_F(ReaderCli, AKeyThatUnsealsNothingSaysSo) {
  TestRsaKey writer, other;
  const Bytes key(24, 0x42), initial(16, 0x07);
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "PIN") +
               keyInfo(writer.wrap(key), initial) +
               output(0, 1, sealedRecord(13, 1, key, initial, 0, text("4711")));
  ReaderOptions o;
  o.paths = {dir_.write("sealed.trc", data)};
  o.keyFiles = {other.path()};
  for (auto command : {runText, runJson}) {
    RunResult r = runCommand(command, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("sealed.trc: the keys given unseal none of its protected values"),
              std::string::npos)
        << r.err;
  }
  o.keyFiles = {writer.path()};
  EXPECT_EQ(runCommand(runText, o).err, "");
}

// Runs the kuvtrace program on a terminal of its own, answers its first
// prompt with `answer`, and returns all it wrote there and its status.
RunResult runOnTerminal(const std::vector<std::string> &args, const std::string &answer) {
  int master;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>("kuvtrace")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(KUVTRACE_PROGRAM, argv.data());
    _exit(127);
  }
  RunResult r{-1, {}, {}};
  bool answered = false;
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
    if (!answered && r.out.find("Passphrase") != std::string::npos) {
      answered = true;
      const std::string line = answer + "\n";
      if (write(master, line.data(), line.size()) != ssize_t(line.size())) break;
    }
  }
  close(master);
  int status;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(ReaderCli, AnEncryptedKeyAsksForItsPassphraseOnATerminalOnly) {
  TestRsaKey rsa;
  const std::string key = rsa.encrypted("right horse");
  // No terminal: refused at once, without a prompt.
  RunResult r = runProgram("--key '" + key + "' '" + file_ + "' </dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("the key is encrypted and no passphrase was given"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Passphrase"), std::string::npos) << r.out;
  // On a terminal it is asked once: a wrong one is called wrong.
  r = runOnTerminal({"--key", key, file_}, "wrong horse");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("the passphrase of the encrypted key is wrong"), std::string::npos) << r.out;
  size_t prompts = 0;
  for (size_t at = r.out.find("Passphrase"); at != std::string::npos;
       at = r.out.find("Passphrase", at + 1))
    prompts++;
  EXPECT_EQ(prompts, 1u) << r.out;
  r = runOnTerminal({"--key", key, file_}, "right horse");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("token!C_Login"), std::string::npos) << r.out;
}

}  // namespace
