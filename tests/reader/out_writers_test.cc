// tests/reader/out_writers_test.cc: the JSON and Chrome writers against the
// bytes of the reference writers (an nlohmann::json value per event, dumped)
// on generated traces that hold every value type, hostile texts, protected
// values, damage and unfinished calls, and their pieces (strings, numbers)
// against nlohmann's own dump; every output of a file read in chunks on
// several threads against the same file read by one.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "json_text.h"
#include "reader_chunks.h"
#include "reader_run.h"
#include "seal_keys.h"
#include "writer_reference.h"

namespace {

// Bytes that exercise escapes: controls, quotes, backslash, DEL, C1 controls,
// lead and continuation bytes of every UTF-8 length, and bytes never valid.
const uint8_t kAwkward[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x1F, '"',  '\\',
                            '/',  0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                            0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 'a',  'Z',  ' ',  '$'};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool chance(uint32_t percent) { return below(100) < percent; }

  // Mostly plain text, with awkward bytes and whole UTF-8 sequences mixed in.
  Bytes textBytes(size_t n) {
    static const char *const pieces[] = {"\xc3\xa9",        "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                         "\xc2\x9b",        "\xed\xa0\x80", "\xe0\x80\xaf",
                                         "\xf4\x90\x80\x80"};
    Bytes b;
    while (b.size() < n) {
      const uint32_t k = below(10);
      if (k < 6) {
        b.push_back(static_cast<uint8_t>('a' + below(26)));
      } else if (k < 8) {
        b.push_back(kAwkward[below(sizeof kAwkward)]);
      } else {
        const char *p = pieces[below(7)];
        b.insert(b.end(), p, p + strlen(p));
      }
    }
    b.resize(n);  // may cut a sequence
    return b;
  }
  Bytes anyBytes(size_t n) {
    Bytes b(n);
    for (uint8_t &c : b) c = chance(50) ? kAwkward[below(sizeof kAwkward)] : below(256);
    return b;
  }
  size_t length() {
    const uint32_t k = below(20);
    return k < 12 ? below(14) : k < 18 ? 14 + below(60) : 256 + below(400);
  }

 private:
  std::mt19937 rng_;
};

struct Keys {
  TestRsaKey rsa;
  Bytes key = Bytes(24, 0x42), initial = Bytes(16, 0x07);
};

// The records of one block: every value type, structures (nested, and some
// ends or begins without their partner), odd lengths of numbers.
Bytes records(Gen &g, const Keys &k, uint32_t &counter) {
  Bytes p;
  const uint32_t n = g.below(7);
  for (uint32_t i = 0; i < n; i++) {
    const uint16_t name = g.chance(15) ? 0 : static_cast<uint16_t>(10 + g.below(14));
    const int type = static_cast<int>(g.below(16));
    switch (type) {
      case 1:
      case 3: {
        static const int sizes[] = {0, 1, 2, 4, 8, 8, 8, 3, 5};
        const int s = sizes[g.below(9)];
        uint64_t v = (uint64_t{g.below(UINT32_MAX)} << 32) | g.below(UINT32_MAX);
        if (g.chance(30)) v = (uint64_t{1} << 53) + g.below(3) - 1;
        if (g.chance(20)) v = static_cast<uint64_t>(-static_cast<int64_t>(v & 0xFFFF));
        p += rec(type, name, le(v, s));
        break;
      }
      case 8:
        p += rec(8, name, g.textBytes(g.length()));
        break;
      case 10: {
        Bytes units = g.chance(70) ? Bytes() : g.anyBytes(g.length());
        for (size_t u = 0, m = g.below(30); u < m; u++) {
          static const uint16_t awkward[] = {'a',    0x22,   0x5C,   0x0A,   0x7F,   0x9B, 0xE9,
                                             0x20AC, 0xD83D, 0xDE00, 0xDC00, 0xFFFF, 0x00};
          const uint16_t c = awkward[g.below(13)];
          units.push_back(static_cast<uint8_t>(c));
          units.push_back(static_cast<uint8_t>(c >> 8));
        }
        if (g.chance(20)) units.push_back(0x41);  // an odd length
        p += rec(10, name, units);
        break;
      }
      case 13:
      case 14: {
        Bytes plain = type == 13 ? g.textBytes(g.length()) : g.anyBytes(g.length());
        if (g.chance(10)) {
          p += rec(type, name, Bytes(g.below(4), 0x11));  // too short for its counter
        } else {
          p += sealedRecord(type, name, k.key, k.initial, counter, plain);
          counter += static_cast<uint32_t>((plain.size() + 15) / 16);
        }
        break;
      }
      case 6:
        p += rec(6, name, {});
        if (g.chance(60)) {
          p += rec(1, name, le(g.below(1000), 2));
          if (g.chance(30)) p += rec(6, 0, {}) + rec(8, name, g.textBytes(5));
          if (g.chance(80)) p += rec(7, 0, {});
          if (g.chance(50)) p += rec(7, 0, {});
        }
        break;
      default:
        p += rec(type, name, g.anyBytes(g.length()));
    }
  }
  return p;
}

// A trace of one thread: names (composed keys, tags, hostile texts), a
// key-info block, nested calls, messages, results, stale and unknown ids, a
// cycle mark, and an ending chosen by `ending`.
Bytes trace(uint32_t seed, const Keys &k, int64_t startMs, uint32_t tid, int ending) {
  Gen g(seed);
  Bytes t = label(startMs, fresh(startMs), 4321, tid) + str(1, "mod") + str(2, "o\"ut\\er");
  for (uint16_t id = 3; id < 10; id++) {
    std::string name = "$0001$0" + std::to_string(1 + id % 3) + "C_Fn";
    const Bytes odd = g.textBytes(g.below(6));
    name.append(odd.begin(), odd.end());
    t += sub(id, id % 4 == 0 ? 2 : 1, name);
  }
  for (uint16_t id = 10; id < 24; id++) {
    std::string name = id % 5 == 0 ? "$0a" : id % 7 == 0 ? "$0b" : "";
    const Bytes odd = g.textBytes(1 + g.below(8));
    name.append(odd.begin(), odd.end());
    t += str(id, name);
  }
  t += keyInfo(k.rsa.wrap(k.key), k.initial);
  uint32_t counter = 0;
  std::vector<uint16_t> open;
  for (int i = 0; i < 300; i++) {
    static const int64_t deltas[] = {0, 0, 0, 1, 2, 300, 70000, -5};
    const int64_t delta = deltas[g.below(8)];
    const uint32_t what = g.below(10);
    if (what < 4 && open.size() < 9) {
      const uint16_t id = g.chance(5) ? 0xFFFF : g.chance(5) ? 40 : 3 + g.below(7);
      open.push_back(id);
      t += enter(id, delta, records(g, k, counter));
    } else if (what < 8 && !open.empty()) {
      uint16_t id = open.back();
      open.pop_back();
      if (g.chance(5)) id = g.chance(50) ? 0xFFFF : 3 + g.below(7);
      Bytes p = records(g, k, counter);
      if (g.chance(40)) p += result(g.chance(50) ? 0xA0 : g.below(UINT32_MAX));
      t += leave(id, delta, p);
    } else if (what == 8) {
      t += output(g.chance(10) ? 50 : 10 + g.below(14), delta, records(g, k, counter));
    } else if (g.chance(10)) {
      t += str(static_cast<uint16_t>(10 + g.below(14)), "re" + std::to_string(i));
    } else if (g.chance(5) && i > 200) {
      t += cycleMark();
    } else {
      t += output(10 + g.below(14), delta);
    }
  }
  if (ending == 1) {
    // A record that runs past its block, then a byte of no kind with blocks behind it.
    t += output(10, 1, Bytes{0x85, 0x0A, 0x00, 'x'}) + Bytes{0x70, 0x01, 0x02};
    for (int i = 0; i < 8; i++) t += output(11, 1) + enter(3, 1) + leave(3, 1);
  }
  if (ending == 2) t += Bytes{0x34, 0x03, 0x00, 0x40};  // a block cut short
  return t;
}

class OutWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t seed : {1u, 2u, 3u}) {
      paths_.push_back(dir_.write("kv D65E6E0B4 P4321 T" + std::to_string(seed) + ".trc",
                                  trace(seed, keys_, kLabelMs + seed, seed, seed - 1)));
    }
  }
  // The options to try: the defaults, short and whole buffers, keys, and
  // filters that drop the enters of shown leaves.
  std::vector<ReaderOptions> variants() const {
    std::vector<ReaderOptions> all;
    ReaderOptions o;
    o.paths = paths_;
    all.push_back(o);
    o.maxBytes = 5;
    all.push_back(o);
    o.maxBytes = 32;
    o.whole = true;
    o.keyFiles = {keys_.rsa.path()};
    all.push_back(o);
    o.whole = false;
    all.push_back(o);
    o.maxDepth = 3;
    o.calls = {"*Fn*"};
    all.push_back(o);
    o = all[3];
    o.minDurationMs = 1;
    all.push_back(o);
    o = all[0];
    o.failed = true;
    all.push_back(o);
    return all;
  }

  TempFolder dir_;
  Keys keys_;
  std::vector<std::string> paths_;
};

TEST_F(OutWriters, JsonMatchesTheReferenceByteForByte) {
  int variant = 0;
  for (const ReaderOptions &o : variants()) {
    SCOPED_TRACE(variant++);
    int status = -1;
    const std::string want = referenceJson(o, &status);
    ASSERT_GT(want.size(), 10000u);
    RunResult r = runCommand(runJson, o);
    EXPECT_EQ(r.status, status);
    ASSERT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
  }
}

TEST_F(OutWriters, ChromeMatchesTheReferenceByteForByte) {
  int variant = 0;
  for (ReaderOptions o : variants()) {
    SCOPED_TRACE(variant++);
    o.chrome = "-";
    int status = -1;
    const std::string want = referenceChrome(o, &status);
    ASSERT_GT(want.size(), 500u);
    RunResult r = runCommand(runChrome, o);
    EXPECT_EQ(r.status, status);
    ASSERT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
  }
}

// A call with more parameters than an event sorts in place, some of the
// names given again at its end, beside one with a few: the arguments stand
// sorted by name as the reference writer sorts them.
TEST_F(OutWriters, ChromeSortsManyArgumentsAsTheReference) {
  Bytes t = label(kLabelMs, fresh(kLabelMs)) + str(1, "mod") + sub(2, 1, "$0001C_Many") +
            sub(3, 1, "$0001C_Few");
  // Names out of order, so that the sort has work: z0, y1, x2, ...
  for (uint16_t i = 0; i < 24; i++)
    t += str(static_cast<uint16_t>(10 + i), std::string(1, static_cast<char>('z' - i)) +
                                                std::to_string(i));
  Bytes many, end;
  for (uint16_t i = 0; i < 24; i++) many += rec(1, static_cast<uint16_t>(10 + i), le(i, 2));
  many += rec(1, 0, le(7, 2)) + rec(8, 0, text("unnamed"));
  for (uint16_t i = 0; i < 24; i += 5) end += rec(1, static_cast<uint16_t>(10 + i), le(100 + i, 2));
  t += enter(2, 1, many) + enter(3, 0, rec(1, 12, le(1, 1)) + rec(1, 11, le(2, 1))) +
       leave(3, 1, rec(1, 10, le(3, 1))) + leave(2, 1, end + result(0xA0));
  ReaderOptions o;
  o.paths = {dir_.write("kv D65E6E0B4 P4321 T5.trc", t)};
  o.chrome = "-";
  int status = -1;
  const std::string want = referenceChrome(o, &status);
  RunResult r = runCommand(runChrome, o);
  EXPECT_EQ(r.status, status);
  EXPECT_NE(r.out.find("\"c23\":\"23\""), std::string::npos);
  EXPECT_EQ(r.out, want);
}

// Calls nested three deep over several days, every block a millisecond or
// an hour or more after the one before, or at the same millisecond, so that
// chunks begin inside runs of one millisecond, inside calls and on new days;
// now and then the outer call's name is defined anew while it is open (it
// keeps the name it was entered with).
Bytes daysTrace() {
  const int64_t start = kLabelMs - kLabelMs % 86400000 + 86400000 - 5000;  // 5 s to midnight
  Bytes t = label(start, fresh(start)) + str(1, "mod") + sub(2, 1, "$0001C_Outer") +
            sub(3, 1, "$0001C_Inner") + str(4, "note");
  static const int64_t deltas[] = {0, 0, 1, 3600000, 0, 7, 90000000};
  for (int i = 0; i < 120; i++) {
    const int64_t d = deltas[i % 7];
    t += enter(2, d, rec(1, 4, le(i, 2)));
    if (i % 10 == 5) t += sub(2, 1, "$0001C_Outer" + std::to_string(i));
    t += enter(3, deltas[(i + 3) % 7]) + output(4, deltas[(i + 1) % 7]) +
         leave(3, 0, result(i % 4 ? 0xA0 : 0)) + leave(2, d);
  }
  return t + enter(2, 1) + enter(3, 0);  // two calls never left
}

// A run of a command over chunks gave what the run on one thread gave, byte
// for byte.
void expectSameRun(const RunResult &chunked, const RunResult &whole) {
  EXPECT_EQ(chunked.status, whole.status);
  ASSERT_EQ(chunked.out.size(), whole.out.size());
  EXPECT_TRUE(chunked.out == whole.out);
  EXPECT_EQ(chunked.err, whole.err);
}

// Every output of one file read in chunks (a chunk behind every block, or
// every few hundred bytes) is byte for byte that of the file read by one
// thread: on the generated traces, with damage and a cut end, and on calls
// crossing days. The Chrome trace cuts each of several files; the text and
// JSON outputs merge several files on one thread.
TEST_F(OutWriters, ChunkedOutputsAreThoseOfOneThread) {
  std::vector<std::vector<std::string>> inputs;
  for (const std::string &path : paths_) inputs.push_back({path});
  inputs.push_back({dir_.write("kv D65E6E0B4 P4321 T9.trc", daysTrace())});
  inputs.push_back(paths_);
  struct Output {
    const char *name;
    int (*run)(const ReaderOptions &, FILE *, FILE *);
  } outputs[] = {{"text", runText}, {"json", runJson}, {"chrome", runChrome}};
  for (const std::vector<std::string> &paths : inputs) {
    for (const Output &out : outputs) {
      const bool cut = paths.size() == 1 || out.run == runChrome;
      for (uint32_t maxBytes : {32u, 5u}) {
        SCOPED_TRACE(paths.back() + " and " + std::to_string(paths.size() - 1) + " more, " +
                     out.name + " " + std::to_string(maxBytes));
        ReaderOptions o;
        o.paths = paths;
        o.maxBytes = maxBytes;
        if (out.run == runChrome) o.chrome = "-";
        readerSetChunking({.chunkBytes = 1, .leastFile = UINT64_MAX, .workers = 3});
        const uint64_t none = readerChunksMade();
        const RunResult whole = runCommand(out.run, o);
        ASSERT_EQ(readerChunksMade(), none);
        ASSERT_GT(whole.out.size(), 500u);
        for (uint64_t chunk : {1, 7, 300}) {
          SCOPED_TRACE(chunk);
          readerSetChunking({.chunkBytes = chunk, .leastFile = 0, .workers = 3});
          const uint64_t before = readerChunksMade();
          const RunResult chunked = runCommand(out.run, o);
          if (cut)
            EXPECT_GT(readerChunksMade() - before, chunk == 300 ? 3u : 100u);
          else
            EXPECT_EQ(readerChunksMade(), before);
          expectSameRun(chunked, whole);
        }
      }
    }
  }
  readerSetChunking({});
}

// A file whose calls mostly share one millisecond: two long runs of it
// (the second one to the end of the file) and a call open across both.
Bytes oneMillisecondTrace() {
  Bytes t = label(kLabelMs, fresh(kLabelMs)) + str(1, "mod") + sub(2, 1, "$0001C_Outer") +
            sub(3, 1, "$0001C_Inner") + str(4, "note") + enter(2, 1);
  for (int run = 0; run < 2; run++) {
    t += output(4, 1);
    for (int i = 0; i < 150; i++)
      t += enter(3, 0, rec(1, 4, le(i, 2))) + output(4, 0) + leave(3, 0, result(i % 3 ? 0 : 0xA0));
  }
  return t;
}

// The calls of one millisecond spread over many chunks: they are counted
// ahead, so that no chunk grows beyond its size, and the Chrome trace stays
// that of one thread.
TEST_F(OutWriters, AMillisecondOverManyChunksLeavesTheChunksTheirSize) {
  const Bytes trace = oneMillisecondTrace();
  ReaderOptions o;
  o.paths = {dir_.write("kv D65E6E0B4 P4321 T7.trc", trace)};
  o.chrome = "-";
  readerSetChunking({.chunkBytes = 1, .leastFile = UINT64_MAX, .workers = 3});
  const RunResult whole = runCommand(runChrome, o);
  ASSERT_EQ(whole.status, 0);
  ASSERT_GT(whole.out.size(), 10000u);
  for (uint64_t chunk : {1, 40}) {
    SCOPED_TRACE(chunk);
    readerSetChunking({.chunkBytes = chunk, .leastFile = 0, .workers = 3});
    const uint64_t before = readerChunksMade();
    const RunResult chunked = runCommand(runChrome, o);
    // Every chunk ends at the first block boundary past its size: the
    // blocks here are at most 20 bytes.
    EXPECT_GT(readerChunksMade() - before, trace.size() / (chunk + 20));
    EXPECT_LT(readerLargestChunk(), chunk + 20);
    expectSameRun(chunked, whole);
  }
  readerSetChunking({});
}

// When no worker thread, or fewer than asked, can be started, the reading
// thread formats the chunks itself between its blocks: every output is
// still whole and that of one thread.
TEST_F(OutWriters, ChunksAreFormattedWhenNoWorkerStarts) {
  struct Output {
    const char *name;
    int (*run)(const ReaderOptions &, FILE *, FILE *);
  } outputs[] = {{"text", runText}, {"json", runJson}, {"chrome", runChrome}};
  const std::string days = dir_.write("kv D65E6E0B4 P4321 T9.trc", daysTrace());
  const std::string once = dir_.write("kv D65E6E0B4 P4321 T7.trc", oneMillisecondTrace());
  for (const std::string &path : {paths_[0], days, once}) {
    for (const Output &out : outputs) {
      ReaderOptions o;
      o.paths = {path};
      if (out.run == runChrome) o.chrome = "-";
      readerSetChunking({.chunkBytes = 1, .leastFile = UINT64_MAX, .workers = 3});
      const RunResult whole = runCommand(out.run, o);
      ASSERT_GT(whole.out.size(), 500u);
      for (unsigned startable : {0u, 1u}) {
        SCOPED_TRACE(path + " " + out.name + ", threads that start: " + std::to_string(startable));
        readerSetChunking({.chunkBytes = 7, .leastFile = 0, .workers = 3, .startable = startable});
        const uint64_t before = readerChunksMade(), workers = readerWorkersStarted();
        const RunResult chunked = runCommand(out.run, o);
        EXPECT_GT(readerChunksMade() - before, 100u);
        EXPECT_EQ(readerWorkersStarted() - workers, startable);
        expectSameRun(chunked, whole);
      }
    }
  }
  readerSetChunking({});
}

TEST(JsonText, StringsAreEscapedAsNlohmannDumpsThem) {
  Gen g(7);
  std::vector<std::string> cases = {"",
                                    "plain",
                                    "\"\\/\b\f\n\r\t\x01\x1f\x7f",
                                    "\xc3",      // cut at the end
                                    "\xe2\x82",  // cut at the end
                                    "\xe0\x80\xaf"
                                    "x",  // overlong
                                    "\xed\xa0\x80"
                                    "x",                     // a surrogate
                                    "\xf4\x90\x80\x80",      // past U+10FFFF
                                    "\xc2\x41\xf0\x9f\x98",  // a lead before ASCII, then cut
                                    "\x80\xbf\xc0\xc1\xf5\xff",
                                    "ok \xf0\x9f\x98\x80 \xc2\x9b"};
  for (int i = 0; i < 3000; i++) {
    const Bytes b = i % 2 ? g.textBytes(g.below(40)) : g.anyBytes(g.below(40));
    cases.emplace_back(b.begin(), b.end());
  }
  for (const std::string &s : cases) {
    std::string got;
    jsonString(got, s);
    EXPECT_EQ(got, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

TEST(JsonText, NumbersAreWrittenAsNlohmannDumpsThem) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; i++) {
    const uint64_t u = rng() >> (rng() % 64);
    const int64_t s = static_cast<int64_t>(rng()) >> (rng() % 64);
    std::string a, b;
    jsonUnsigned(a, u);
    jsonSigned(b, s);
    EXPECT_EQ(a, nlohmann::json(u).dump());
    EXPECT_EQ(b, nlohmann::json(s).dump());
    // Chrome times: microseconds of a day with fractions, and some extremes.
    double d = static_cast<double>(rng() % 86400000000ull) + static_cast<double>(rng() % 97) / 97;
    if (i % 50 == 0)
      d = std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 120) - 60);
    if (i % 77 == 0) d = 0;
    std::string c;
    jsonDouble(c, d);
    EXPECT_EQ(c, nlohmann::json(d).dump());
  }
  std::string z;
  jsonSigned(z, INT64_MIN);
  EXPECT_EQ(z, "-9223372036854775808");
}

}  // namespace
