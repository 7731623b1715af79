// tests/reader/reader_zone_test.cc: the zone of the times kuvtrace shows, on
// hand-made files: the writer's local time with its UTC offset in each file's
// header, or UTC with --utc (merging, --from and --to included), and a
// rewritten file, whose label does not give the offset.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "reader_run.h"
#include "trc_time.h"

namespace {

using nlohmann::json;

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const int64_t kHourMs = 3600000;
// Local 2024-03-05 09:07:00.000 of a writer 5:30 ahead of UTC (03:37:00 UTC).
const int64_t kIndiaMs = kLabelMs;
const int64_t kIndiaOffsetMs = 5 * kHourMs + 30 * 60000;
// Local 2024-03-05 00:07:00.000 of a writer 3:30 behind UTC, also 03:37:00 UTC.
const int64_t kNewfoundlandMs = kLabelMs - 9 * kHourMs;
const int64_t kNewfoundlandOffsetMs = -(3 * kHourMs + 30 * 60000);

// The label of a file made by a writer at `offsetMs`: its timer is UTC.
Bytes labelAt(int64_t localMs, int64_t offsetMs, uint32_t tid) {
  return label(localMs, static_cast<uint32_t>(localMs - offsetMs), 4321, tid);
}

class ReaderZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // A login in India, a message in Newfoundland 1 ms after it began.
    india_ =
        dir_.write("kv D65E6935C P4321 T1.trc", labelAt(kIndiaMs, kIndiaOffsetMs, 1) + str(1, "m") +
                                                    sub(2, 1, "login") + enter(2, 2) + leave(2, 5));
    newfoundland_ =
        dir_.write("kv D65E6935C P4321 T2.trc", labelAt(kNewfoundlandMs, kNewfoundlandOffsetMs, 2) +
                                                    str(1, "abroad") + output(1, 3));
  }
  ReaderOptions options(bool utc) const {
    ReaderOptions o;
    o.paths = {india_, newfoundland_};
    o.utc = utc;
    return o;
  }

  TempFolder dir_;
  std::string india_, newfoundland_;
};

TEST(ReaderZoneFormat, OffsetsAsTheyAreWritten) {
  const struct {
    int64_t ms;
    const char *text;
  } cases[] = {
      {0, "+00:00"},
      {kIndiaOffsetMs, "+05:30"},
      {kNewfoundlandOffsetMs, "-03:30"},
      {5 * kHourMs + 45 * 60000, "+05:45"},
      {14 * kHourMs, "+14:00"},
      {-12 * kHourMs, "-12:00"},
      {-15 * 60000, "-00:15"},
  };
  for (const auto &c : cases) {
    std::string s;
    trcFormatOffset(s, c.ms);
    EXPECT_EQ(s, c.text) << c.ms;
  }
}

TEST_F(ReaderZone, TextShowsEachWritersLocalTimeWithItsOffsetOrUtc) {
  RunResult local = runCommand(runText, options(false));
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(
      lines(local.out),
      (std::vector<std::string>{
          "# T1 " + india_ + ": process kv, pid 4321, thread 1, from 2024-03-05 09:07:00.000+05:30",
          "# T2 " + newfoundland_ +
              ": process kv, pid 4321, thread 2, from 2024-03-05 00:07:00.000-03:30",
          "=== 2024-03-05 ===",
          "00:07:00.003 T2 * abroad",
          "09:07:00.002 T1 m!login()",
          "09:07:00.007 T1 m!login -> 0 [5 ms]",
      }));
  // In UTC the message stands inside the login, where it happened.
  RunResult utc = runCommand(runText, options(true));
  ASSERT_EQ(utc.status, 0) << utc.err;
  EXPECT_EQ(
      lines(utc.out),
      (std::vector<std::string>{
          "# T1 " + india_ + ": process kv, pid 4321, thread 1, from 2024-03-05 03:37:00.000Z",
          "# T2 " + newfoundland_ +
              ": process kv, pid 4321, thread 2, from 2024-03-05 03:37:00.000Z",
          "=== 2024-03-05 ===",
          "03:37:00.002 T1 m!login()",
          "03:37:00.003 T2 * abroad",
          "03:37:00.007 T1 m!login -> 0 [5 ms]",
      }));
}

TEST_F(ReaderZone, FromAndToAreReadInTheZoneShown) {
  struct Case {
    bool utc;
    const char *from, *to;
    std::vector<std::string> shown;  // the times of the lines shown
  };
  const Case cases[] = {
      // Local: each file's own clock, so a window meets only one writer.
      {false, "09:07:00.003", "09:07:00.007", {"09:07:00.007"}},
      {false, "00:07:00.000", "00:07:00.003", {"00:07:00.003"}},
      // UTC: one window for every writer.
      {true, "03:37:00.003", "03:37:00.007", {"03:37:00.003", "03:37:00.007"}},
      {true, "2024-03-05 03:37:00.002", "2024-03-05 03:37:00.002", {"03:37:00.002"}},
      {true, "09:07:00.000", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.to + (c.utc ? " utc" : ""));
    ReaderOptions o = options(c.utc);
    o.from = c.from;
    o.to = c.to;
    RunResult r = runCommand(runText, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown;
    for (const std::string &l : lines(r.out))
      if (l.rfind("# ", 0) != 0 && l.rfind("=== ", 0) != 0) shown.push_back(l.substr(0, 12));
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(ReaderZone, JsonTimesAndInfoFollowTheChoice) {
  for (bool utc : {false, true}) {
    SCOPED_TRACE(utc);
    RunResult r = runCommand(runJson, options(utc));
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, json> byKind;  // the last object of each kind and file
    for (const std::string &l : lines(r.out)) {
      json j = json::parse(l);
      byKind[j["file"].get<std::string>() + " " + j["kind"].get<std::string>()] = j;
    }
    const json &label = byKind["T1 label"], &leave = byKind["T1 leave"];
    EXPECT_EQ(label["utc_offset"], "+05:30");
    EXPECT_EQ(byKind["T2 label"]["utc_offset"], "-03:30");
    EXPECT_EQ(leave["time"], utc ? "2024-03-05 03:37:00.007Z" : "2024-03-05 09:07:00.007");
    EXPECT_EQ(leave["ms"], kIndiaMs + 7 - (utc ? kIndiaOffsetMs : 0));
    EXPECT_EQ(byKind["T2 message"]["ms"], kNewfoundlandMs + 3 - (utc ? kNewfoundlandOffsetMs : 0));

    RunResult info = runCommand(runInfo, options(utc));
    EXPECT_NE(info.out.find("  UTC offset     +05:30\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  UTC offset     -03:30\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(utc ? "  last block     2024-03-05 03:37:00.007Z\n"
                                : "  last block     2024-03-05 09:07:00.007\n"),
              std::string::npos)
        << info.out;
  }
}

// A rewritten file's label pairs the cycle mark's local time with the timer
// of the rewrite: the writer's offset is not known, so its times stay local
// even with --utc, and it says so.
TEST_F(ReaderZone, ARewrittenFileStaysInLocalTimeAndSaysSo) {
  const std::string rewritten = dir_.write(
      "kv D65E6935C P4321 T3.trc",
      label(kIndiaMs, static_cast<uint32_t>(kIndiaMs - kIndiaOffsetMs + 40 * 60000 + 7), 4321, 3) +
          placeholder() + str(1, "late") + output(1, 4) + leave(0xFFFF, 1));
  for (bool utc : {false, true}) {
    SCOPED_TRACE(utc);
    ReaderOptions o = options(utc);
    o.paths = {rewritten, india_};
    RunResult text = runCommand(runText, o);
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> l = lines(text.out);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "# T1 " + rewritten +
                        ": process kv, pid 4321, thread 3, from 2024-03-05 09:07:00.000 (local "
                        "time; the file was rewritten, so its UTC offset is not known)");
    EXPECT_TRUE(
        l[1].ends_with(utc ? " 2024-03-05 03:37:00.000Z" : " 2024-03-05 09:07:00.000+05:30"))
        << l[1];

    RunResult json = runCommand(runJson, o);
    for (const std::string &line : lines(json.out)) {
      nlohmann::json j = nlohmann::json::parse(line);
      if (j["file"] != "T1") continue;
      EXPECT_FALSE(j.contains("utc_offset")) << line;
      // The first kept block stands at the label's time (the cycle mark's).
      const std::string time = j["time"];
      EXPECT_TRUE(time == "2024-03-05 09:07:00.000" || time == "2024-03-05 09:07:00.001") << line;
    }
    // Chrome's time zero stands for both files: UTC only if both were.
    o.chrome = dir_.path() + "/mixed.json";
    ASSERT_EQ(runCommand(runChrome, o).status, 0);
    std::ifstream in(o.chrome);
    EXPECT_EQ(nlohmann::json::parse(in)["otherData"]["time_zero"], "2024-03-05 00:00:00.000");
    o.chrome.clear();
    RunResult info = runCommand(runInfo, o);
    EXPECT_NE(info.out.find("  UTC offset     not known (the file was rewritten)\n"),
              std::string::npos)
        << info.out;
  }
}

TEST_F(ReaderZone, ChromeAndOtlpTakeTheChoice) {
  // Chrome: the tracks of both writers meet where their blocks met in UTC.
  const std::string out = dir_.path() + "/trace.json";
  ReaderOptions o = options(true);
  o.chrome = out;
  ASSERT_EQ(runCommand(runChrome, o).status, 0);
  std::ifstream in(out);
  const json chrome = json::parse(in);
  EXPECT_EQ(chrome["otherData"]["time_zero"], "2024-03-05 00:00:00.000Z");
  double loginUs = -1, messageUs = -1;
  for (const json &e : chrome["traceEvents"]) {
    if (e["ph"] == "X") loginUs = e["ts"];
    if (e["ph"] == "i") messageUs = e["ts"];
  }
  EXPECT_GT(messageUs, loginUs);
  EXPECT_LT(messageUs, loginUs + 5000);

  // OpenTelemetry is always UTC, with --utc or without.
  for (bool utc : {false, true}) {
    o = options(utc);
    o.otlp = dir_.path() + (utc ? "/utc.otlp" : "/local.otlp");
    ASSERT_EQ(runCommand(runOtlp, o).status, 0);
    std::ifstream requests(o.otlp);
    const std::string body((std::istreambuf_iterator<char>(requests)), {});
    const std::string start = "\"startTimeUnixNano\":\"" +
                              std::to_string((kIndiaMs + 2 - kIndiaOffsetMs) * 1000000) + "\"";
    EXPECT_NE(body.find(start), std::string::npos) << utc << " " << body;
  }
}

}  // namespace
