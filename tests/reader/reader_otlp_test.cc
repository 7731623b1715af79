// tests/reader/reader_otlp_test.cc: --otlp on files the sandbox library
// writes, delivered to a receiver on 127.0.0.1 that checks the OTLP JSON
// form: spans, nesting, times in UTC, parameters, results, messages, sealed
// values, stable ids, bounded batches, retries and refusals, and the file
// form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "otlp_export.h"
#include "otlp_receiver.h"
#include "reader_run.h"
#include "trc_bytes.h"
#include "tests/scenario/scenario.h"

namespace {

using nlohmann::json;

int64_t utcNowMs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The value of attribute `key` as text ("<none>" when absent).
std::string attribute(const json &list, const std::string &key) {
  for (const json &a : list)
    if (a["key"] == key) {
      const json &v = a["value"];
      return v.contains("stringValue") ? v["stringValue"].get<std::string>()
                                       : v["intValue"].get<std::string>();
    }
  return "<none>";
}

// Every span of the requests, with its resource's attributes as "resource".
std::vector<json> spansOf(const std::vector<json> &requests) {
  std::vector<json> spans;
  for (const json &r : requests)
    for (const json &rs : r["resourceSpans"])
      for (const json &ss : rs["scopeSpans"])
        for (json s : ss["spans"]) {
          s["resource"] = rs["resource"]["attributes"];
          spans.push_back(std::move(s));
        }
  return spans;
}

// Whether `secret` stands in a text of the request other than its times and
// ids: those are long digit and hex strings that may hold any short number.
bool showsInClear(const json &value, const std::string &secret, const std::string &key = "") {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (showsInClear(it.value(), secret, it.key())) return true;
    return false;
  }
  if (value.is_array())
    return std::any_of(value.begin(), value.end(),
                       [&](const json &v) { return showsInClear(v, secret, key); });
  const bool timeOrId = key.ends_with("TimeUnixNano") || key.ends_with("Id");
  return value.is_string() && !timeOrId &&
         value.get<std::string>().find(secret) != std::string::npos;
}

const json *named(const std::vector<json> &spans, const std::string &name) {
  for (const json &s : spans)
    if (s["name"] == name) return &s;
  return nullptr;
}

std::vector<json> parsed(const std::vector<OtlpRequest> &requests) {
  std::vector<json> out;
  for (const OtlpRequest &r : requests)
    if (r.answered == 200) out.push_back(json::parse(r.body));
  return out;
}

std::vector<json> parsedLines(const std::string &file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

ReaderOptions exportTo(const std::string &dest, const std::filesystem::path &trace) {
  ReaderOptions o;
  o.paths = {trace.string()};
  o.otlp = dest;
  return o;
}

// A token session traced by a process whose local time is 5:30 ahead of UTC:
// a login that fails inside an open session, a message with a parameter in
// the nested call, a protected PIN, a message outside every call, and a call
// that is never left. Reports the UTC milliseconds around it.
scenario::Result tokenSession() {
  scenario::Settings s;
  s.machine = "[Log]\nEnabled=1\nLevel=0\n";
  return scenario::run(s, [] {
    setenv("TZ", "KUV-05:30", 1);
    tzset();
    scenario::report("before", utcNowMs());
    scenario::Library lib;
    const scenario::Api &a = lib.api;
    a.vdLogOutput_Execute(a.vdLogOutput_PrepareEx(0), "module loaded");
    int64_t session = a.vdLogEnterFunction_PrepareEx(0, "token", "C_OpenSession", 1);
    a.vdLogNumber(session, "slot", LOG_TYPE_DEC, static_cast<uint32_t>(-5));
    a.vdLogBuffer(session, "label", LOG_TYPE_CHARS, "card\n1", 6);
    a.vdLogEnterFunction_Execute(session);
    int64_t login = a.vdLogEnterFunction_PrepareEx(0, "token", "C_Login", 1);
    a.vdLogBuffer(login, "pin", LOG_TYPE_CHARS | LOG_TYPE_SECURE, "4711", 4);
    a.vdLogEnterFunction_Execute(login);
    int32_t gate = a.vdLogOutput_PrepareEx(0);
    a.vdLogNumber(gate, "tries", LOG_TYPE_DEC, 2);
    a.vdLogOutput_Execute(gate, "checking the PIN");
    a.vdLogLeaveFunction_Execute(login, 0xA0);
    a.vdLogNumber(session, "hSession", LOG_TYPE_HEX, 0xBEEF);
    a.vdLogLeaveFunction_Execute(session, 0);
    a.vdLogEnterFunction_Execute(a.vdLogEnterFunction_PrepareEx(0, "token", "C_WaitForSlotEvent", 1));
    scenario::report("after", utcNowMs());
  });
}

TEST(ReaderOtlp, SpansCarryNestingUtcTimesParametersResultsAndMessages) {
  scenario::Result r = tokenSession();
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.traceFiles().size(), 1u);
  OtlpReceiver receiver;
  ReaderOptions o = exportTo(receiver.url(), r.traceFiles()[0]);
  o.otlpHost = "pc-042";
  if (!std::string(KUVLOG_DEV_PRIVATE_KEY).empty()) o.keyFiles = {KUVLOG_DEV_PRIVATE_KEY};
  RunResult run = runCommand(runOtlp, o);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("4 spans in 1 requests"), std::string::npos) << run.out;

  std::vector<OtlpRequest> requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/traces");
  EXPECT_EQ(requests[0].contentType, "application/json");
  json request = json::parse(requests[0].body);
  EXPECT_EQ(otlpFormFault(request), "");
  // The data leaves the machine: the PIN stays sealed although a key was given.
  EXPECT_FALSE(showsInClear(request, "4711")) << requests[0].body;
  EXPECT_TRUE(showsInClear(request, "<sealed 4 bytes>"));  // the search reaches the values

  std::vector<json> spans = spansOf({request});
  ASSERT_EQ(spans.size(), 4u);
  const json *loaded = named(spans, "module loaded");
  const json *session = named(spans, "token!C_OpenSession");
  const json *login = named(spans, "token!C_Login");
  const json *wait = named(spans, "token!C_WaitForSlotEvent");
  ASSERT_TRUE(loaded && session && login && wait);

  // One resource for the file, named after the process that wrote it.
  const json &resource = session->at("resource");
  EXPECT_EQ(attribute(resource, "service.name"),
            trcParseFileName(r.traceFiles()[0].string()).process);
  EXPECT_EQ(attribute(resource, "host.name"), "pc-042");
  EXPECT_EQ(attribute(resource, "kuvlog.file"), r.traceFiles()[0].string());
  EXPECT_NE(attribute(resource, "process.pid"), "<none>");

  // Nesting: the login is a child of the session in the session's trace; the
  // others are traces of their own.
  EXPECT_FALSE(session->contains("parentSpanId"));
  EXPECT_EQ(login->at("parentSpanId"), session->at("spanId"));
  EXPECT_EQ(login->at("traceId"), session->at("traceId"));
  EXPECT_FALSE(wait->contains("parentSpanId"));
  EXPECT_NE(wait->at("traceId"), session->at("traceId"));
  EXPECT_NE(loaded->at("traceId"), session->at("traceId"));

  // UTC, not the writer's local time 5:30 ahead.
  const int64_t before = r.number("before") * 1000000, after = (r.number("after") + 1) * 1000000;
  for (const json &s : spans) {
    const int64_t start = std::stoll(s["startTimeUnixNano"].get<std::string>());
    EXPECT_GE(start, before) << s["name"];
    EXPECT_LE(start, after) << s["name"];
  }
  EXPECT_GE(std::stoll(session->at("endTimeUnixNano").get<std::string>()),
            std::stoll(login->at("endTimeUnixNano").get<std::string>()));

  // Parameters, results and status.
  EXPECT_EQ(attribute(session->at("attributes"), "slot"), "-5");
  EXPECT_EQ(attribute(session->at("attributes"), "label"), "card\n1");
  EXPECT_EQ(attribute(session->at("attributes"), "out.hSession"), "0xbeef");
  EXPECT_EQ(attribute(session->at("attributes"), "kuvlog.result"), "0");
  EXPECT_FALSE(session->contains("status"));
  EXPECT_EQ(attribute(login->at("attributes"), "kuvlog.result"), "0xa0 CKR_PIN_INCORRECT");
  EXPECT_EQ(login->at("status"), (json{{"code", 2}, {"message", "CKR_PIN_INCORRECT"}}));
  EXPECT_EQ(attribute(login->at("attributes"), "pin"), "<sealed 4 bytes>");

  // Messages: an event of the call they stand in, with their parameters, or
  // a span of one instant.
  ASSERT_EQ(login->at("events").size(), 1u);
  const json &event = login->at("events")[0];
  EXPECT_EQ(event["name"], "checking the PIN");
  EXPECT_EQ(attribute(event["attributes"], "tries"), "2");
  EXPECT_EQ(loaded->at("events").size(), 1u);
  EXPECT_EQ(loaded->at("startTimeUnixNano"), loaded->at("endTimeUnixNano"));

  // A call never left is exported with the times the file gives, and says so.
  EXPECT_EQ(attribute(wait->at("attributes"), "kuvlog.left"), "never");
}

// The demo's own trace (four threads, a wrong PIN, a mechanism the card does
// not have, a protected PIN): every call one span of the right form, the two
// failures the two ERROR spans, the PIN sealed even with the key given.
TEST(ReaderOtlp, TheDemosTraceExportsEveryCall) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() + "/etc");
  dir.write("etc/Vandor.conf", text("[Log]\nEnabled=1\nLevel=0\n"));
  ASSERT_EQ(std::system(("cd '" + dir.path() + "' && '" TOKEN_DEMO "' >/dev/null").c_str()), 0);
  ReaderOptions all;
  all.paths = {dir.path() + "/trace"};
  size_t calls = 0, failed = 0;
  {
    ReaderInput input;
    std::string error;
    ASSERT_TRUE(input.open(all, false, error)) << error;
    for (auto &f : input.files()) {
      TrcEvent e;
      while (f->decoder->next(e) == TrcNext::Event) {
        calls += e.kind == TrcEventKind::Enter;
        failed += e.kind == TrcEventKind::Leave && e.hasResult;
      }
    }
  }
  ASSERT_GT(calls, 20u);
  ASSERT_EQ(failed, 2u);

  OtlpReceiver receiver;
  ReaderOptions o = exportTo(receiver.url(), dir.path() + "/trace");
  if (!std::string(KUVLOG_DEV_PRIVATE_KEY).empty()) o.keyFiles = {KUVLOG_DEV_PRIVATE_KEY};
  RunResult run = runCommand(runOtlp, o);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<OtlpRequest> requests = receiver.requests();
  ASSERT_FALSE(requests.empty());
  std::vector<json> parsed;
  for (const OtlpRequest &req : requests) {
    parsed.push_back(json::parse(req.body));
    EXPECT_FALSE(showsInClear(parsed.back(), "654321")) << req.body;  // the PIN stays sealed
    EXPECT_EQ(otlpFormFault(parsed.back()), "");
  }
  size_t callSpans = 0, errors = 0;
  for (const json &s : spansOf(parsed)) {
    const std::string name = s["name"];
    callSpans += name.rfind("demotoken!", 0) == 0;
    errors += s.contains("status");
  }
  EXPECT_EQ(callSpans, calls);
  EXPECT_EQ(errors, failed);
}

TEST(ReaderOtlp, IdsAreTheSameEachTimeAndTheFileFormHoldsTheSameRequests) {
  scenario::Result r = tokenSession();
  ASSERT_TRUE(r.ok()) << r.failure;
  OtlpReceiver receiver;
  ASSERT_EQ(runCommand(runOtlp, exportTo(receiver.url(), r.traceFiles()[0])).status, 0);
  const std::string lines = (r.folder / "requests.jsonl").string();
  RunResult toFile = runCommand(runOtlp, exportTo(lines, r.traceFiles()[0]));
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  // A copy elsewhere is the same file: a collector can drop what it has.
  std::filesystem::create_directory(r.folder / "copy");
  const auto copy = r.folder / "copy" / r.traceFiles()[0].filename();
  std::filesystem::copy_file(r.traceFiles()[0], copy);
  OtlpReceiver again;
  ASSERT_EQ(runCommand(runOtlp, exportTo(again.url(), copy)).status, 0);

  std::vector<json> sent = parsed(receiver.requests()), written = parsedLines(lines);
  ASSERT_EQ(written.size(), 1u);
  std::vector<json> a = spansOf(sent), b = spansOf(written), c = spansOf(parsed(again.requests()));
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i]["traceId"], b[i]["traceId"]);
    EXPECT_EQ(a[i]["spanId"], c[i]["spanId"]);
    EXPECT_EQ(a[i]["traceId"], c[i]["traceId"]);
  }
  std::string line;
  std::getline(std::ifstream(lines) >> std::ws, line);
  EXPECT_EQ(line, receiver.requests()[0].body);
}

TEST(ReaderOtlp, BatchesAreBoundedAndARefusedOneIsTriedAgainUntilAccepted) {
  scenario::Result r = tokenSession();
  ASSERT_TRUE(r.ok()) << r.failure;
  OtlpReceiver receiver({503, 429, 200});
  ReaderOptions o = exportTo(receiver.url(), r.traceFiles()[0]);
  o.otlpBatch = 3;
  RunResult run = runCommand(runOtlp, o);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("4 spans in 2 requests"), std::string::npos) << run.out;
  std::vector<OtlpRequest> requests = receiver.requests();
  ASSERT_EQ(requests.size(), 4u);  // the first request three times, then the second
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].body, requests[2].body);
  EXPECT_NE(requests[2].body, requests[3].body);
  std::set<std::string> ids;
  for (const json &request : parsed(requests)) {
    EXPECT_EQ(otlpFormFault(request), "");
    const std::vector<json> spans = spansOf({request});
    EXPECT_LE(spans.size(), 3u);
    for (const json &s : spans) EXPECT_TRUE(ids.insert(s["spanId"]).second) << "sent twice";
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST(ReaderOtlp, ADeliveryThatFailsEndsWithStatus2AndSaysWhy) {
  scenario::Result r = tokenSession();
  ASSERT_TRUE(r.ok()) << r.failure;
  struct Case {
    std::vector<int> script;
    size_t tries;
    const char *says;
  } cases[] = {
      {{503}, 5, "not accepted after 5 tries: HTTP/1.1 503 Refused"},
      {{400}, 1, "refused a request: HTTP/1.1 400 Refused: {\"message\":\"not now\"}"},
  };
  for (const Case &c : cases) {
    OtlpReceiver receiver(c.script);
    RunResult run = runCommand(runOtlp, exportTo(receiver.url(), r.traceFiles()[0]));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(receiver.requests().size(), c.tries);
  }
  // Nobody listening.
  std::string url;
  {
    OtlpReceiver gone;
    url = gone.url();
  }
  RunResult run = runCommand(runOtlp, exportTo(url, r.traceFiles()[0]));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("connecting: Connection refused"), std::string::npos) << run.err;
  for (const char *bad : {"http://", "http://host:99999", "https://user@host/"}) {
    run = runCommand(runOtlp, exportTo(bad, r.traceFiles()[0]));
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.err.find(bad), std::string::npos) << run.err;
  }
}

TEST(ReaderOtlp, FiltersChooseTheSpans) {
  scenario::Result r = tokenSession();
  ASSERT_TRUE(r.ok()) << r.failure;
  OtlpReceiver receiver;
  ReaderOptions o = exportTo(receiver.url(), r.traceFiles()[0]);
  o.calls = {"C_Login"};
  ASSERT_EQ(runCommand(runOtlp, o).status, 0);
  std::vector<json> spans = spansOf(parsed(receiver.requests()));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "token!C_Login");
  EXPECT_FALSE(spans[0].contains("parentSpanId"));  // a trace of its own now
  EXPECT_EQ(spans[0]["events"].size(), 1u);
}

// https: the receiver's certificate must chain to a trusted one and name
// the host the URL names.
TEST(ReaderOtlp, HttpsTrustsOnlyACertificateForTheHostThatChainsToATrustedOne) {
  scenario::Result r = tokenSession();
  ASSERT_TRUE(r.ok()) << r.failure;
  const std::string d = r.folder.string();
  const std::string make =
      "cd '" + d + "' && (openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
      "-subj /CN=kuvtrace-test-ca -days 2 && "
      "for n in 127.0.0.1 otherhost; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key "
      "-out $n.pem -subj /CN=$n -addext subjectAltName=$( [ $n = otherhost ] && echo DNS || echo "
      "IP):$n -CA ca.pem -CAkey ca.key -days 2 || exit 1; done) >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Case {
    const char *certificate;
    bool trustCa;
    int status;
    const char *says;
  } cases[] = {
      {"127.0.0.1", true, 0, "4 spans in 1 requests"},
      {"127.0.0.1", false, 2, "certificate not accepted: unable to get local issuer certificate"},
      {"otherhost", true, 2, "certificate not accepted: IP address mismatch"},
  };
  for (const Case &c : cases) {
    OtlpReceiver receiver({200}, d + "/" + c.certificate + ".pem",
                          d + "/" + c.certificate + ".key");
    ReaderOptions o = exportTo(receiver.url(), r.traceFiles()[0]);
    if (c.trustCa) o.otlpCaFile = d + "/ca.pem";
    RunResult run = runCommand(runOtlp, o);
    EXPECT_EQ(run.status, c.status) << c.certificate << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    ASSERT_EQ(receiver.requests().size(), c.status == 0 ? 1u : 0u);
    if (c.status == 0) {
      EXPECT_EQ(otlpFormFault(json::parse(receiver.requests()[0].body)), "");
    }
  }
}

// A trace that rolled over in place (or, with KUVLOG_OTLP_TRACE_MB, one of
// that many megabytes): every call one span, every request of the right form
// and size, and the calls inside the one whose enter the rollover dropped
// still its children.
TEST(ReaderOtlp, ALargeRolledOverTraceExportsEveryCall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "tens of megabytes of trace: the plain build covers it";
#endif
  const char *mb = getenv("KUVLOG_OTLP_TRACE_MB");
  const int64_t bytes = (mb ? atoll(mb) : 24) * 1000000;
  scenario::Settings settings;
  // A maximum below what is written, so that the file rolls over.
  const int64_t maximum = std::clamp<int64_t>(bytes * 5 / 6, 20000000, 200000000);
  settings.machine =
      "[Log]\nEnabled=1\nLevel=0\nMaxFileSize=" + std::to_string(maximum) + "\n";
  scenario::Result r = scenario::run(settings, [bytes] {
    scenario::Library lib;
    const scenario::Api &a = lib.api;
    int64_t outer = a.vdLogEnterFunction_PrepareEx(0, "token", "C_Session", 1);
    a.vdLogEnterFunction_Execute(outer);
    // Calls of about a kilobyte each: the file rolls over after few calls.
    const std::string data(900, 'x');
    for (uint32_t i = 0; i < static_cast<uint64_t>(bytes) / 930; i++) {
      int64_t h = a.vdLogEnterFunction_PrepareEx(0, "token", "C_Sign", 1);
      a.vdLogNumber(h, "hSession", LOG_TYPE_HEX, i);
      a.vdLogBuffer(h, "data", LOG_TYPE_BYTES, data.data(), static_cast<int32_t>(data.size()));
      a.vdLogEnterFunction_Execute(h);
      if (i % 8 == 0) a.vdLogOutput_Execute(a.vdLogOutput_PrepareEx(0), "signing");
      a.vdLogLeaveFunction_Execute(h, i % 100 == 0 ? 0xA0 : 0);
    }
    a.vdLogLeaveFunction_Execute(outer, 0);
  });
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.traceFiles().size(), 1u);
  const auto file = r.traceFiles()[0];

  // The calls the file holds, as the decoder reads them.
  size_t calls = 0, lost = 0;
  {
    int fd = open(file.c_str(), O_RDONLY);
    TrcWalker w(fd);
    TrcDecoder d(w, nullptr);
    TrcEvent e;
    while (d.next(e) == TrcNext::Event) {
      ASSERT_NE(e.kind, TrcEventKind::Damage) << e.damage.reason;
      if (e.kind == TrcEventKind::Enter) calls++;
      if (e.kind == TrcEventKind::Enter && e.placeholder) lost++;
    }
    close(fd);
    ASSERT_GE(d.placeholders(), 1u) << "the file did not roll over: " << std::filesystem::file_size(file) << " bytes, " << calls << " calls";
  }

  OtlpReceiver receiver;
  RunResult run = runCommand(runOtlp, exportTo(receiver.url(), file));
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<OtlpRequest> requests = receiver.requests();
  std::set<std::string> ids;
  std::string lostId;
  size_t spans = 0, children = 0;
  std::vector<std::string> parents;
  for (const OtlpRequest &req : requests) {
    const json request = json::parse(req.body);
    ASSERT_EQ(otlpFormFault(request), "");
    const std::vector<json> inRequest = spansOf({request});
    ASSERT_LE(inRequest.size(), 512u);
    for (const json &s : inRequest) {
      ASSERT_TRUE(ids.insert(s["spanId"]).second);
      spans++;
      if (attribute(s["attributes"], "kuvlog.enter") == "lost to a rollover of the file")
        lostId = s["spanId"];
      if (s.contains("parentSpanId")) parents.push_back(s["parentSpanId"]);
    }
  }
  ASSERT_FALSE(lostId.empty());
  for (const std::string &p : parents) children += p == lostId;
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(spans, calls);  // every message sits inside a call
  EXPECT_EQ(children, calls - 1);
}

}  // namespace
