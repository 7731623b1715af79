// tests/reader/reader_support_test.cc: what a support engineer asks of a run
// folder, on one the sandbox libKUVLog.so wrote in a fresh process 5:30 ahead
// of UTC: the failed call (--failed in text, Chrome and stats), the calls left
// out (--not-call), what the other thread did meanwhile (--around), the time
// per call name (stats, --by-thread), and the times in UTC (--utc, --from).
// The hand-made files of reader_cli_test.cc pin the exact layouts; here the
// library's own files must give the same answers.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "reader_run.h"
#include "tests/scenario/scenario.h"

namespace {

using nlohmann::json;

const int64_t kIndiaOffsetMs = (5 * 60 + 30) * 60000;

int64_t utcNowMs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The text lines of blocks, without the file headers, date lines and times.
std::vector<std::string> blockLines(const std::string &out) {
  std::vector<std::string> body;
  for (const std::string &l : lines(out))
    if (l.rfind("# ", 0) != 0 && l.rfind("=== ", 0) != 0) body.push_back(l.substr(13));
  return body;
}

std::vector<json> objects(const std::string &out) {
  std::vector<json> v;
  for (const std::string &l : lines(out)) v.push_back(json::parse(l));
  return v;
}

bool timed(const json &j) {
  return j["kind"] == "enter" || j["kind"] == "leave" || j["kind"] == "message";
}

// A stats row: the numbers of its columns and the call name.
struct Row {
  int64_t calls, total, self, p50, p99, max, nonZero;
};
std::map<std::string, Row> statsRows(const std::string &out, const std::string &file = "") {
  std::map<std::string, Row> rows;
  std::string section;
  for (const std::string &l : lines(out)) {
    if (l.rfind("# ", 0) == 0) section = l.substr(2, l.find(' ', 2) - 2);
    if (l.find("!") == std::string::npos || l.find("CKR_") != std::string::npos) continue;
    if (!file.empty() && section != file) continue;
    std::istringstream in(file.empty() ? l : l.substr(7));
    Row r;
    double mean;
    std::string name;
    in >> r.calls >> r.total >> r.self >> mean >> r.p50 >> r.p99 >> r.max >> r.nonZero >> name;
    rows[name] = r;
  }
  return rows;
}

// The main thread initialises, then logs in: an APDU, a PIN check that fails
// after 20 ms with a message inside it, and one that succeeds; the login
// itself succeeds. A worker thread polls every millisecond all along.
scenario::Result supportSession() {
  scenario::Settings s;
  s.machine = "[Log]\nEnabled=1\nLevel=0\n";
  return scenario::run(s, [] {
    setenv("TZ",
           access("/usr/share/zoneinfo/Asia/Kolkata", R_OK) == 0 ? "Asia/Kolkata" : "IST-5:30", 1);
    tzset();
    scenario::report("utcBefore", utcNowMs());
    scenario::Library lib;
    const scenario::Api &a = lib.api;
    auto call = [&a](const char *name, uint32_t tag) {
      int64_t h = a.vdLogEnterFunction_PrepareEx(0, "token", name, tag);
      a.vdLogEnterFunction_Execute(h);
      return h;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread worker([&] {
      while (!stop) {
        int64_t h = call("poll", 0);
        usleep(1000);
        a.vdLogLeaveFunction_Execute(h, 0);
        polls++;
      }
    });
    while (polls < 5) usleep(1000);
    a.vdLogLeaveFunction_Execute(call("C_Initialize", 1), 0);
    usleep(60000);
    int64_t login = call("C_Login", 1);
    int64_t apdu = call("transmitApdu", 0);
    usleep(2000);
    a.vdLogLeaveFunction_Execute(apdu, 0);
    int64_t wrong = call("verifyPin", 1);
    int32_t gate = a.vdLogOutput_PrepareEx(0);
    a.vdLogNumber(gate, "triesLeft", LOG_TYPE_DEC, 2);
    a.vdLogOutput_Execute(gate, "wrong PIN");
    usleep(20000);
    a.vdLogLeaveFunction_Execute(wrong, 0xA0);
    int64_t right = call("verifyPin", 1);
    usleep(2000);
    a.vdLogLeaveFunction_Execute(right, 0);
    a.vdLogLeaveFunction_Execute(login, 0);
    usleep(60000);
    stop = true;
    worker.join();
    scenario::report("polls", polls.load());
    scenario::report("utcAfter", utcNowMs());
  });
}

class ReaderSupport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new scenario::Result(supportSession());
    ASSERT_TRUE(session_->ok()) << session_->failure;
    ASSERT_EQ(session_->traceFiles().size(), 2u);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!session_ || !session_->ok()) GTEST_SKIP() << "the session did not run";
  }
  static ReaderOptions options() {
    ReaderOptions o;
    o.paths = {session_->runFolders().at(0).string()};
    return o;
  }
  // The whole trace as JSON objects.
  static std::vector<json> everything(bool utc = false) {
    ReaderOptions o = options();
    o.utc = utc;
    RunResult r = runCommand(runJson, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return objects(r.out);
  }
  // The leave of the PIN check that failed.
  static json failedLeave(const std::vector<json> &all) {
    for (const json &j : all)
      if (j["kind"] == "leave" && j["result"] != 0) return j;
    ADD_FAILURE() << "no failed call";
    return json::object();
  }

  static scenario::Result *session_;
};
scenario::Result *ReaderSupport::session_ = nullptr;

TEST_F(ReaderSupport, FailedShowsTheFailedCallWithItsInsidesInEveryOutput) {
  ReaderOptions o = options();
  o.failed = true;
  RunResult text = runCommand(runText, o);
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> body = blockLines(text.out);
  ASSERT_EQ(body.size(), 3u) << text.out;
  const std::string alias = body[0].substr(0, 3);
  EXPECT_EQ(body[0], alias + "  token!verifyPin()");
  EXPECT_EQ(body[1], alias + "    * wrong PIN (triesLeft=2)");
  EXPECT_EQ(body[2].rfind(alias + "  token!verifyPin -> 0xa0 CKR_PIN_INCORRECT [", 0), 0u)
      << body[2];
  EXPECT_GE(failedLeave(everything())["duration_ms"], 20);

  o.chrome = session_->folder.string() + "/failed.json";
  ASSERT_EQ(runCommand(runChrome, o).status, 0);
  std::ifstream in(o.chrome);
  std::vector<std::string> shown;
  const json chrome = json::parse(in);
  for (const json &e : chrome["traceEvents"])
    if (e["ph"] != "M")
      shown.push_back(e["ph"].get<std::string>() + " " + e["name"].get<std::string>());
  // A call is written at its end, after what happened inside it.
  EXPECT_EQ(shown, (std::vector<std::string>{"i wrong PIN", "X token!verifyPin"}));

  o.chrome.clear();
  std::map<std::string, Row> rows = statsRows(runCommand(runStats, o).out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["token!verifyPin"].calls, 1);
  EXPECT_EQ(rows["token!verifyPin"].nonZero, 1);
}

TEST_F(ReaderSupport, NotCallLeavesOutCallsWithTheirInsides) {
  ReaderOptions o = options();
  o.notCalls = {"verifyPin", "token!poll"};
  RunResult r = runCommand(runText, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> body = blockLines(r.out);
  ASSERT_EQ(body.size(), 6u) << r.out;
  for (std::string &l : body) l = l.substr(3, l.find(" [") - 3);  // no alias, no duration
  EXPECT_EQ(body, (std::vector<std::string>{
                      "token!C_Initialize()",
                      "token!C_Initialize -> 0",
                      "token!C_Login()",
                      "  token!transmitApdu()",
                      "  token!transmitApdu -> 0",
                      "token!C_Login -> 0",
                  }));
}

// Around the failed call: every block of every thread from 5 ms before it to
// 5 ms after, and nothing else.
TEST_F(ReaderSupport, AroundShowsWhatEveryThreadDidMeanwhile) {
  const std::vector<json> all = everything();
  const json failed = failedLeave(all);
  const int64_t from = failed["ms"].get<int64_t>() - failed["duration_ms"].get<int64_t>() - 5,
                to = failed["ms"].get<int64_t>() + 5;
  size_t inWindow = 0;
  for (const json &j : all) inWindow += timed(j) && j["ms"] >= from && j["ms"] <= to;

  ReaderOptions o = options();
  o.failed = true;
  o.aroundMs = 5;
  RunResult r = runCommand(runJson, o);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t shown = 0, polls = 0;
  for (const json &j : objects(r.out)) {
    if (!timed(j)) continue;
    shown++;
    EXPECT_GE(j["ms"], from) << j;
    EXPECT_LE(j["ms"], to) << j;
    if (j.value("name", "") == "token!poll") {
      polls++;
      EXPECT_NE(j["file"], failed["file"]);
    }
    EXPECT_NE(j.value("name", ""), "token!C_Initialize");  // 60 ms before
  }
  EXPECT_EQ(shown, inWindow);
  EXPECT_GE(polls, 1u) << "the worker polled all through the failed call";
}

TEST_F(ReaderSupport, StatsGivesTimePerCallNameAndPerThread) {
  RunResult r = runCommand(runStats, options());
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, Row> rows = statsRows(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows["token!poll"].calls, session_->number("polls"));
  EXPECT_EQ(rows["token!verifyPin"].calls, 2);
  EXPECT_EQ(rows["token!verifyPin"].nonZero, 1);
  // Nearest rank of two: the quick check, then the failed one.
  EXPECT_GE(rows["token!verifyPin"].max, 20);
  EXPECT_EQ(rows["token!verifyPin"].p99, rows["token!verifyPin"].max);
  EXPECT_LE(rows["token!verifyPin"].p50, rows["token!verifyPin"].p99);
  // The login's own time is what its nested calls leave over.
  EXPECT_EQ(rows["token!C_Login"].self, rows["token!C_Login"].total -
                                            rows["token!transmitApdu"].total -
                                            rows["token!verifyPin"].total);
  for (const char *leaf : {"token!poll", "token!verifyPin", "token!C_Initialize"})
    EXPECT_EQ(rows[leaf].self, rows[leaf].total) << leaf;
  EXPECT_NE(r.out.find("\n         1  CKR_PIN_INCORRECT         token!verifyPin\n"),
            std::string::npos)
      << r.out;
  // Sorted by total time.
  std::vector<int64_t> totals;
  for (const std::string &l : lines(r.out)) {
    if (l.find("  token!") == std::string::npos || l.find("CKR_") != std::string::npos) continue;
    totals.push_back(std::stoll(l.substr(11, 12)));
  }
  EXPECT_TRUE(std::is_sorted(totals.rbegin(), totals.rend())) << r.out;

  ReaderOptions o = options();
  o.byThread = true;
  r = runCommand(runStats, o);
  const std::string worker = failedLeave(everything())["file"] == "T1" ? "T2" : "T1";
  const std::string main = worker == "T1" ? "T2" : "T1";
  std::map<std::string, Row> workerRows = statsRows(r.out, worker),
                             mainRows = statsRows(r.out, main);
  EXPECT_EQ(workerRows.size(), 1u) << r.out;
  EXPECT_EQ(workerRows["token!poll"].calls, session_->number("polls"));
  EXPECT_EQ(mainRows.size(), 4u) << r.out;
  EXPECT_EQ(mainRows.count("token!poll"), 0u);
  EXPECT_EQ(mainRows["token!C_Login"].total, rows["token!C_Login"].total);
}

TEST_F(ReaderSupport, TimesAreTheWritersLocalTimeOrUtc) {
  ReaderOptions o = options();
  RunResult local = runCommand(runText, o);
  o.utc = true;
  RunResult utc = runCommand(runText, o);
  size_t headers = 0;
  for (const std::string &l : lines(local.out))
    if (l.rfind("# ", 0) == 0) headers += l.ends_with("+05:30");
  for (const std::string &l : lines(utc.out))
    if (l.rfind("# ", 0) == 0) headers += l.ends_with("Z");
  EXPECT_EQ(headers, 4u) << local.out.substr(0, 400) << utc.out.substr(0, 400);

  // The same blocks, 5:30 apart, and in UTC when they were traced.
  const std::vector<json> localJson = everything(false), utcJson = everything(true);
  ASSERT_EQ(localJson.size(), utcJson.size());
  for (size_t i = 0; i < localJson.size(); i++) {
    EXPECT_EQ(localJson[i]["ms"].get<int64_t>() - utcJson[i]["ms"].get<int64_t>(), kIndiaOffsetMs);
    EXPECT_GE(utcJson[i]["ms"], session_->number("utcBefore") - 1);
    EXPECT_LE(utcJson[i]["ms"], session_->number("utcAfter") + 1);
    EXPECT_TRUE(utcJson[i]["time"].get<std::string>().ends_with("Z")) << utcJson[i];
    if (utcJson[i]["kind"] == "label") {
      EXPECT_EQ(utcJson[i]["utc_offset"], "+05:30");
    }
  }

  // --from and --to in the zone shown pick the same blocks.
  auto window = [](const std::vector<json> &all) {
    const json failed = failedLeave(all);
    std::string start, end = failed["time"];
    for (const json &j : all)
      if (j["kind"] == "enter" && j["name"] == "token!verifyPin" && j["file"] == failed["file"]) {
        start = j["time"];
        break;
      }
    if (end.back() == 'Z') {
      start.pop_back();
      end.pop_back();
    }
    return std::make_pair(start, end);
  };
  std::vector<std::string> picked[2];
  for (bool inUtc : {false, true}) {
    o = options();
    o.utc = inUtc;
    std::tie(o.from, o.to) = window(inUtc ? utcJson : localJson);
    RunResult r = runCommand(runText, o);
    ASSERT_EQ(r.status, 0) << r.err;
    picked[inUtc] = blockLines(r.out);
  }
  EXPECT_EQ(picked[0], picked[1]);
  ASSERT_GE(picked[0].size(), 3u);
  EXPECT_NE(std::find_if(picked[0].begin(), picked[0].end(),
                         [](const std::string &l) { return l.ends_with("token!verifyPin()"); }),
            picked[0].end());
}

}  // namespace
