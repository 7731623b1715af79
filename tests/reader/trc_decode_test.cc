// tests/reader/trc_decode_test.cc: events from hand-made files: times, names,
// nesting and pairing (placeholders, STALE_ID, calls never left), cycle marks
// and every kind of damage.
#include "trc_decode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "trc_bytes.h"

namespace {

struct Decoded {
  std::vector<TrcEvent> events;  // copies; views are not used after decoding
  std::vector<std::string> texts;
  std::vector<TrcDamage> damage;  // reasons copied into `reasons`
  std::vector<std::string> reasons;
  std::vector<size_t> recordCounts;
  std::vector<bool> lost;
};

Decoded decode(const Bytes &data, TrcKeyring *keys = nullptr) {
  TrcWalker w(data);
  TrcDecoder d(w, keys);
  Decoded out;
  TrcEvent e;
  while (d.next(e) == TrcNext::Event) {
    out.texts.emplace_back(e.text);
    out.recordCounts.push_back(e.records.size());
    out.lost.push_back(e.frame && e.frame->lost);
    if (e.kind == TrcEventKind::Damage) {
      out.damage.push_back(e.damage);
      out.reasons.emplace_back(e.damage.reason);
      out.damage.back().reason = {};
      e.damage.reason = {};
    }
    e.text = {};
    e.records = {};
    e.frame = nullptr;
    out.events.push_back(e);
  }
  return out;
}

// The events of the kinds a reader shows, as "kind depth text".
std::vector<std::string> shape(const Decoded &d) {
  std::vector<std::string> s;
  for (size_t i = 0; i < d.events.size(); i++) {
    const TrcEvent &e = d.events[i];
    const char *k = e.kind == TrcEventKind::Enter        ? "enter"
                    : e.kind == TrcEventKind::Leave      ? "leave"
                    : e.kind == TrcEventKind::Message    ? "message"
                    : e.kind == TrcEventKind::Unfinished ? "unfinished"
                    : e.kind == TrcEventKind::CycleMark  ? "mark"
                                                         : nullptr;
    if (k) s.push_back(std::string(k) + " " + std::to_string(e.depth) + " " + d.texts[i]);
  }
  return s;
}

const TrcEvent *find(const Decoded &d, TrcEventKind kind, int nth = 0) {
  for (const TrcEvent &e : d.events)
    if (e.kind == kind && nth-- == 0) return &e;
  return nullptr;
}

TEST(TrcDecode, SmallSessionNamesNestsAndTimesEveryBlock) {
  Decoded d = decode(smallTrace());
  EXPECT_TRUE(d.damage.empty());
  EXPECT_EQ(shape(d), (std::vector<std::string>{"enter 0 token!C_Login", "enter 1 token!check",
                                                "message 2 PIN checked", "leave 1 token!check",
                                                "leave 0 token!C_Login"}));
  // Absolute times: the label's local time plus the deltas 2, 1, 3, 4, 300.
  const int64_t want[] = {2, 3, 6, 10, 310};
  int i = 0;
  for (const TrcEvent &e : d.events) {
    if (e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave ||
        e.kind == TrcEventKind::Message) {
      EXPECT_EQ(e.localMs, kLabelMs + want[i++]);
    }
  }
  const TrcEvent *outer = find(d, TrcEventKind::Leave, 1);
  ASSERT_NE(outer, nullptr);
  EXPECT_TRUE(outer->paired);
  EXPECT_EQ(outer->durationMs, 308);
  EXPECT_TRUE(outer->hasResult);
  EXPECT_EQ(outer->result, 0xA0u);
  EXPECT_TRUE(find(d, TrcEventKind::Leave, 0)->paired);
  EXPECT_FALSE(find(d, TrcEventKind::Leave, 0)->hasResult);
}

TEST(TrcDecode, LabelGivesIdentityAndDeltaSizes) {
  // A 4-byte delta is signed (the wall clock stepped back by 70000 ms). The
  // writer stores a small negative delta in one byte, which reads as 255.
  Bytes data = label(kLabelMs, fresh(kLabelMs), 1234, 0xFFFFFFF6) + str(1, "m") + output(1, 255) +
               output(1, 256) + output(1, 65536) + Bytes{0x4C, 0x01, 0x00, 0x90, 0xEE, 0xFE, 0xFF} +
               output(1, -1);
  TrcWalker w(data);
  TrcDecoder dec(w, nullptr);
  TrcEvent e;
  std::vector<int64_t> times;
  while (dec.next(e) == TrcNext::Event)
    if (e.kind == TrcEventKind::Message) times.push_back(e.localMs - kLabelMs);
  EXPECT_EQ(times, (std::vector<int64_t>{255, 511, 66047, -3953, -3698}));
  EXPECT_EQ(dec.label().pid, 1234u);
  EXPECT_EQ(static_cast<int32_t>(dec.label().tid), -10);
  EXPECT_EQ(dec.label().timer, fresh(kLabelMs));
  EXPECT_EQ(dec.blocks(), 7u);
}

TEST(TrcDecode, RewrittenFilePairsLeavesWithPlaceholders) {
  // Two calls were open at the old cycle mark; their leaves carry STALE_ID.
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + placeholder() + placeholder() + str(1, "mod") +
               sub(2, 1, "$0001inner") + enter(2, 5) + leave(2, 5) + leave(0xFFFF, 10) +
               leave(0xFFFF, 10) + cycleMark() + sub(1, 0, "x");
  Decoded d = decode(data);
  EXPECT_EQ(shape(d),
            (std::vector<std::string>{"enter 0 ?", "enter 1 ?", "enter 2 mod!inner",
                                      "leave 2 mod!inner", "leave 1 ?", "leave 0 ?", "mark 0 "}));
  const TrcEvent *first = find(d, TrcEventKind::Enter, 0);
  EXPECT_TRUE(first->placeholder);
  EXPECT_FALSE(find(d, TrcEventKind::Enter, 2)->placeholder);
  const TrcEvent *outerLeave = find(d, TrcEventKind::Leave, 2);
  EXPECT_TRUE(outerLeave->paired);
  EXPECT_TRUE(outerLeave->stale);
  // Counted from the label, a lower bound; the first kept block (the enter
  // behind the placeholders) stands at the label's time, its delta counting
  // from a block the rewrite dropped.
  EXPECT_EQ(outerLeave->durationMs, 25);
  EXPECT_TRUE(d.lost[outerLeave - d.events.data()]);
  EXPECT_TRUE(d.damage.empty());
}

TEST(TrcDecode, AStaleEnterLaterInTheFileIsNoPlaceholder) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + placeholder() + leave(0xFFFF, 1);
  Decoded d = decode(data);
  EXPECT_FALSE(find(d, TrcEventKind::Enter)->placeholder);
  EXPECT_TRUE(find(d, TrcEventKind::Leave)->paired);
}

TEST(TrcDecode, IdsRestartBehindACycleMark) {
  // Call 2 opened before the mark, closed behind it with STALE_ID; behind the
  // mark id 2 names another call.
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "a") + sub(2, 1, "$0001before") +
               enter(2, 1) + cycleMark() + str(1, "b") + sub(2, 1, "$0001after") + enter(2, 1) +
               leave(2, 1) + leave(0xFFFF, 1);
  Decoded d = decode(data);
  EXPECT_EQ(shape(d), (std::vector<std::string>{"enter 0 a!before", "mark 1 ", "enter 1 b!after",
                                                "leave 1 b!after", "leave 0 a!before"}));
}

TEST(TrcDecode, LeaveOfAnOuterCallClosesCallsNeverLeft) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001outer") +
               sub(3, 1, "$0001forgotten") + enter(2, 1) + enter(3, 1) + leave(2, 8) + leave(3, 1) +
               enter(3, 1);
  Decoded d = decode(data);
  EXPECT_EQ(shape(d), (std::vector<std::string>{"enter 0 m!outer", "enter 1 m!forgotten",
                                                "unfinished 1 m!forgotten", "leave 0 m!outer",
                                                "leave 0 m!forgotten", "enter 0 m!forgotten",
                                                "unfinished 0 m!forgotten"}));
  EXPECT_EQ(find(d, TrcEventKind::Unfinished, 0)->durationMs, 8);
  EXPECT_FALSE(find(d, TrcEventKind::Leave, 1)->paired);  // nothing open to close
  EXPECT_TRUE(find(d, TrcEventKind::Unfinished, 1)->paired);
}

TEST(TrcDecode, ResultIsOnlyTheLastUnnamedFourByteHexRecord) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001f") +
               str(3, "out") + enter(2, 1) + leave(2, 1, rec(3, 3, le(7, 4)) + result(5)) +
               enter(2, 1) + leave(2, 1, rec(3, 3, le(7, 4)));
  Decoded d = decode(data);
  const TrcEvent *a = find(d, TrcEventKind::Leave, 0);
  const TrcEvent *b = find(d, TrcEventKind::Leave, 1);
  EXPECT_TRUE(a->hasResult);
  EXPECT_EQ(a->result, 5u);
  EXPECT_FALSE(b->hasResult);
  size_t ia = a - d.events.data(), ib = b - d.events.data();
  EXPECT_EQ(d.recordCounts[ia], 1u);  // the result is not an output parameter
  EXPECT_EQ(d.recordCounts[ib], 1u);
}

struct DamageCase {
  const char *what;
  Bytes data;
  TrcDamageKind kind;
  uint64_t offset;
  bool fatal;
};

TEST(TrcDecode, ReportsEachKindOfDamageWithItsOffset) {
  const Bytes head = label(kLabelMs, fresh(kLabelMs)) + str(1, "m");  // 28 + 5 bytes
  const Bytes badSignature = [] {
    Bytes l = label(kLabelMs, fresh(kLabelMs));
    l[27] = 0x00;
    return l;
  }();
  const DamageCase cases[] = {
      {"empty file", {}, TrcDamageKind::Empty, 0, true},
      {"no label", str(1, "m") + head, TrcDamageKind::NoLabel, 0, true},
      {"cut label", Bytes(head.begin(), head.begin() + 20), TrcDamageKind::Truncated, 0, true},
      {"unknown kind", head + Bytes{0x70, 0x00, 0x00}, TrcDamageKind::UnknownKind, 33, true},
      {"unknown control", head + Bytes{0x00, 0x09, 0x00}, TrcDamageKind::BadControl, 33, false},
      {"cycle mark with payload", head + Bytes{0x01, 0x01, 0x00, 0x01, 0x00},
       TrcDamageKind::BadControl, 33, false},
      {"key info too short", head + block(0, 3, 0, Bytes(100, 0)), TrcDamageKind::BadControl, 33,
       false},
      {"label signature", badSignature, TrcDamageKind::BadLabel, 0, false},
      {"second label", head + label(kLabelMs, fresh(kLabelMs)), TrcDamageKind::BadLabel, 33, false},
      {"string id 0", head + str(0, "x"), TrcDamageKind::BadStringId, 33, false},
      {"string id STALE_ID", head + str(0xFFFF, "x"), TrcDamageKind::BadStringId, 33, false},
      {"records not whole", head + output(1, 0, Bytes{0x34, 0x00, 0x00, 0x01}),
       TrcDamageKind::BadRecords, 37, false},
      {"second cycle mark", head + cycleMark() + cycleMark(), TrcDamageKind::SecondCycleMark, 36,
       false},
  };
  for (const DamageCase &c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = decode(c.data);
    ASSERT_EQ(d.damage.size(), 1u);
    EXPECT_EQ(d.damage[0].kind, c.kind);
    EXPECT_EQ(d.damage[0].offset, c.offset);
    EXPECT_EQ(d.damage[0].fatal, c.fatal);
    EXPECT_FALSE(d.reasons[0].empty());
  }
}

TEST(TrcDecode, GoesOnBehindDamageThatKeepsTheFraming) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") +
               output(1, 1, Bytes{0x35, 0x00, 0x00}) + str(0, "bad") + output(1, 1);
  Decoded d = decode(data);
  EXPECT_EQ(d.damage.size(), 2u);
  EXPECT_EQ(shape(d), (std::vector<std::string>{"message 0 m", "message 0 m"}));
}

// The end of a file whose process was killed while it wrote: a note, no
// damage; the calls still open end unfinished, as at any end.
TEST(TrcDecode, NotesALastBlockCutByTheEndOfTheFile) {
  const Bytes whole = label(kLabelMs, 0) + str(1, "m") + sub(2, 1, "$0001f") + enter(2, 1);
  const Bytes cuts[] = {whole + Bytes{0x45, 0x02}, whole + Bytes{0x45, 0x02, 0x00, 0x09, 0x34}};
  for (const Bytes &data : cuts) {
    TrcWalker w(data);
    TrcDecoder d(w, nullptr);
    TrcEvent e;
    std::vector<TrcEventKind> kinds;
    while (d.next(e) == TrcNext::Event) kinds.push_back(e.kind);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), TrcEventKind::Damage), 0);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), TrcEventKind::Unfinished);
    EXPECT_FALSE(d.sawDamage());
    EXPECT_EQ(d.blocks(), 4u);
    EXPECT_TRUE(d.cutEnd().cut);
    EXPECT_EQ(d.cutEnd().offset, whole.size());
    EXPECT_EQ(d.cutEnd().have, data.size() - whole.size());
    EXPECT_EQ(d.cutEnd().need, data.size() > whole.size() + 3 ? 5u + 0x34u : 0u);
  }
  // A file that ends at a block's end is not cut.
  TrcWalker w(whole);
  TrcDecoder d(w, nullptr);
  TrcEvent e;
  while (d.next(e) == TrcNext::Event) {
  }
  EXPECT_FALSE(d.cutEnd().cut);
}

TEST(TrcDecode, FollowModeWaitsAtTheEndAndKeepsCallsOpen) {
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + sub(2, 1, "$0001f") + enter(2, 1) +
               Bytes{0x55, 0x02};
  TrcWalker w(data);
  TrcDecoder d(w, nullptr, true);
  TrcEvent e;
  int events = 0;
  TrcNext n;
  while ((n = d.next(e)) == TrcNext::Event) {
    EXPECT_NE(e.kind, TrcEventKind::Unfinished);
    EXPECT_NE(e.kind, TrcEventKind::Damage);
    events++;
  }
  EXPECT_EQ(n, TrcNext::Wait);
  EXPECT_EQ(events, 4);
  EXPECT_EQ(d.depth(), 1);
}

// The times of the timed blocks, from the label's local time.
std::vector<int64_t> times(const Decoded &d) {
  std::vector<int64_t> t;
  for (const TrcEvent &e : d.events)
    if (e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave ||
        e.kind == TrcEventKind::Message)
      t.push_back(e.localMs - kLabelMs);
  return t;
}

TEST(TrcDecode, FirstKeptBlockOfARewrittenFileStandsAtTheLabelsTime) {
  // The kept part's first delta counts from a block before the cycle mark,
  // which the rewrite dropped (here 3000 ms); the label holds the mark's
  // moment, where that block stands.
  const Bytes kept = str(1, "m") + output(1, 3000) + output(1, 5);
  const struct {
    const char *what;
    Bytes data;
    bool rewritten;
    std::vector<int64_t> times;
  } cases[] = {
      {"made with its file", label(kLabelMs, fresh(kLabelMs)) + kept, false, {3000, 3005}},
      {"made at UTC+1", label(kLabelMs, fresh(kLabelMs - 3600000)) + kept, false, {3000, 3005}},
      {"made at UTC-9:30", label(kLabelMs, fresh(kLabelMs + 34200000)) + kept, false, {3000, 3005}},
      {"clocks a millisecond apart",
       label(kLabelMs, fresh(kLabelMs) + 1) + kept,
       false,
       {3000, 3005}},
      {"placeholders", label(kLabelMs, fresh(kLabelMs)) + placeholder() + kept, true, {0, 0, 5}},
      {"mark and rewrite 40 ms apart", label(kLabelMs, fresh(kLabelMs) + 40) + kept, true, {0, 5}},
      {"1.5 s apart at UTC+1",
       label(kLabelMs, fresh(kLabelMs - 3600000) + 1500) + kept,
       true,
       {0, 5}},
      {"an hour apart", label(kLabelMs, fresh(kLabelMs) + 3600005) + kept, true, {0, 5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TrcWalker w(c.data);
    TrcDecoder dec(w, nullptr);
    Decoded d;
    TrcEvent e;
    while (dec.next(e) == TrcNext::Event) d.events.push_back(e);
    EXPECT_EQ(dec.rewritten(), c.rewritten);
    EXPECT_EQ(times(d), c.times);
  }
}

TEST(TrcDecode, TheNamesSecondTellsARewriteWhoseClocksLookTogether) {
  // Mark and rewrite a whole number of quarter hours apart: only the file's
  // name, made with the file, tells the label is not the first one.
  const Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") + output(1, 7);
  const int64_t labelSecond = kLabelMs / 1000;
  const struct {
    int64_t nameSecond;
    bool rewritten;
  } cases[] = {{labelSecond, false},
               {labelSecond - 2, true},
               {labelSecond + 1, true},
               {labelSecond - 900, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.nameSecond - labelSecond);
    TrcWalker w(data);
    TrcDecoder dec(w, nullptr);
    dec.setNameSecond(static_cast<uint32_t>(c.nameSecond));
    TrcEvent e;
    std::vector<int64_t> t;
    while (dec.next(e) == TrcNext::Event)
      if (e.kind == TrcEventKind::Message) t.push_back(e.localMs - kLabelMs);
    EXPECT_EQ(dec.rewritten(), c.rewritten);
    EXPECT_EQ(t, std::vector<int64_t>{c.rewritten ? 0 : 7});
  }
}

// The writer's UTC offset from a label made with its file: local minus timer
// to the nearest quarter hour, the timer read a moment after the local time.
// With UTC asked for, every time is given less that offset; a rewrite's label
// gives no offset and the times stay local.
TEST(TrcDecode, TheLabelGivesTheWritersUtcOffset) {
  const int64_t minute = 60000;
  const struct {
    int64_t offsetMs;
    int64_t timerLateMs;  // how long after the local reading the timer was read
    bool known;
  } cases[] = {
      {0, 0, true},
      {330 * minute, 1, true},
      {345 * minute, 2, true},
      {-210 * minute, 2, true},
      {14 * 60 * minute, 0, true},
      {-12 * 60 * minute, 1, true},
      {330 * minute, 40 * minute + 7, false},  // a rewrite, 40 minutes after the mark
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offsetMs);
    const uint32_t timer = static_cast<uint32_t>(kLabelMs - c.offsetMs + c.timerLateMs);
    const Bytes data = label(kLabelMs, timer) + str(1, "m") + output(1, 7);
    for (bool utc : {false, true}) {
      TrcWalker w(data);
      TrcDecoder dec(w, nullptr);
      dec.setUtc(utc);
      TrcEvent e;
      int64_t message = 0;
      while (dec.next(e) == TrcNext::Event)
        if (e.kind == TrcEventKind::Message) message = e.localMs;
      int64_t offset = -1;
      ASSERT_EQ(dec.utcOffset(&offset), c.known);
      if (c.known) {
        EXPECT_EQ(offset, c.offsetMs);
      }
      EXPECT_EQ(dec.timesUtc(), utc && c.known);
      const int64_t shift = utc && c.known ? c.offsetMs : 0;
      EXPECT_EQ(dec.labelMs(), kLabelMs - shift);
      EXPECT_EQ(message, kLabelMs + (c.known ? 7 : 0) - shift);
    }
  }
}

// A follower that starts again on a file rewritten in place keeps the offset
// that the file's first label gave, and its times stay UTC.
TEST(TrcDecode, AnOffsetKnownBeforeARestartHoldsOn) {
  const int64_t offset = 330 * 60000;
  char path[] = "/tmp/kuvtrace-restart-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  auto put = [fd](const Bytes &data) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  };
  put(label(kLabelMs, static_cast<uint32_t>(kLabelMs - offset)) + str(1, "m") + output(1, 2));
  TrcWalker w(fd);
  TrcDecoder dec(w, nullptr);
  dec.setUtc(true);
  TrcEvent e;
  while (dec.next(e) == TrcNext::Event) {
  }
  ASSERT_TRUE(dec.timesUtc());
  // The rewrite's label: the mark's local time, the rewrite's timer 41 minutes on.
  const int64_t markMs = kLabelMs + 1000;
  put(label(markMs, static_cast<uint32_t>(markMs - offset + 41 * 60000)) + placeholder() +
      str(1, "m") + output(1, 3) + output(1, 4));
  dec.restart();
  std::vector<int64_t> messages;
  while (dec.next(e) == TrcNext::Event)
    if (e.kind == TrcEventKind::Message) messages.push_back(e.localMs);
  close(fd);
  EXPECT_TRUE(dec.rewritten());
  EXPECT_TRUE(dec.timesUtc());
  EXPECT_EQ(messages, (std::vector<int64_t>{markMs - offset, markMs - offset + 4}));
}

TEST(TrcDecode, NoTraceFileSaysSo) {
  const Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  for (const Bytes &data : {elf, png, text("plain text, not a trace\n")}) {
    Decoded d = decode(data);
    ASSERT_EQ(d.damage.size(), 1u);
    EXPECT_EQ(d.damage[0].kind, TrcDamageKind::NoLabel);
    EXPECT_EQ(d.reasons[0].rfind("not a trace file", 0), 0u) << d.reasons[0];
    EXPECT_TRUE(shape(d).empty());
  }
}

// Eight messages t0..t7; the head of t3 is changed in each case.
TEST(TrcDecode, ResynchronisesBehindAChangedHeadInTheMiddle) {
  Bytes head = label(kLabelMs, fresh(kLabelMs)) + str(1, "m");
  for (int i = 0; i < 8; i++) head += str(static_cast<uint16_t>(2 + i), "t" + std::to_string(i));
  std::vector<uint64_t> at;
  Bytes data = head;
  for (int i = 0; i < 8; i++) {
    at.push_back(data.size());
    data += output(static_cast<uint16_t>(2 + i), 1, rec(8, 1, text("zz")));
  }
  const uint64_t t3 = at[3], size3 = at[4] - at[3];
  const struct {
    const char *what;
    uint8_t header;
    std::vector<std::string> shown;
    uint64_t skippedAt, skipped;
  } cases[] = {
      {"unknown kind", 0x71, {"t0", "t1", "t2", "t4", "t5", "t6", "t7"}, t3, size3},
      {"length past the end", 0x47, {"t0", "t1", "t2", "t4", "t5", "t6", "t7"}, t3, size3},
      // Read as a message without numbers: its delta and length bytes then
      // stand where the next head is looked for.
      {"no numbers", 0x40, {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}, t3 + 3, size3 - 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes changed = data;
    changed[t3] = c.header;
    Decoded d = decode(changed);
    std::vector<std::string> shown;
    const TrcEvent *skip = nullptr;
    for (size_t i = 0; i < d.events.size(); i++) {
      if (d.events[i].kind == TrcEventKind::Message) shown.push_back(d.texts[i]);
      if (d.events[i].kind == TrcEventKind::Skipped) skip = &d.events[i];
    }
    EXPECT_EQ(shown, c.shown);
    ASSERT_FALSE(d.damage.empty());
    EXPECT_EQ(d.damage[0].offset, c.skippedAt);
    EXPECT_FALSE(d.damage[0].fatal);
    ASSERT_NE(skip, nullptr);
    EXPECT_EQ(skip->offset, c.skippedAt);
    EXPECT_EQ(skip->skipped, c.skipped);
  }
  // Garbage to the end leaves nothing to go on from: the damage stays fatal.
  Bytes tail = Bytes(data.begin(), data.begin() + static_cast<long>(t3)) + Bytes(40, 0x77);
  Decoded d = decode(tail);
  ASSERT_EQ(d.damage.size(), 1u);
  EXPECT_TRUE(d.damage[0].fatal);
}

// A long block whose records end in damage, garbage behind it: looking for
// where blocks read on moves the walk past the buffer that held the block,
// and the block's event still shows its values as they were stored.
TEST(TrcDecode, ABlocksValuesOutliveTheSearchBehindItsDamage) {
  const Bytes value(20000, 'v');
  Bytes data = label(kLabelMs, fresh(kLabelMs)) + str(1, "m") +
               output(1, 1, rec(8, 1, value) + Bytes{0x34, 0x00, 0x00, 0x01}) + Bytes(12000, 0x77);
  for (int i = 0; i < 8; i++) data += output(1, 1, rec(8, 1, text("after")));
  char path[] = "/tmp/kuvtrace-resync-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  TrcWalker w(fd, 4096);
  TrcDecoder d(w, nullptr);
  TrcEvent e;
  int messages = 0, skipped = 0;
  bool longSeen = false;
  while (d.next(e) == TrcNext::Event) {
    skipped += e.kind == TrcEventKind::Skipped;
    if (e.kind != TrcEventKind::Message) continue;
    messages++;
    ASSERT_FALSE(e.records.empty());
    const TrcRecord &r = e.records[0];
    const Bytes shown(r.value, r.value + r.length);
    if (messages == 1) {
      longSeen = true;
      EXPECT_TRUE(shown == value);
    } else {
      EXPECT_TRUE(shown == text("after"));
    }
  }
  close(fd);
  EXPECT_TRUE(longSeen);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(messages, 9);
}

// The events a decoder copied from `from` gives to the end, as "kind depth
// offset time duration text" lines.
std::vector<std::string> rest(const TrcDecoder &from, const Bytes &data) {
  TrcWalker w(data);
  TrcDecoder d(from, w);
  std::vector<std::string> lines;
  TrcEvent e;
  while (d.next(e) == TrcNext::Event)
    lines.push_back(
        std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.depth) + " " +
        std::to_string(e.offset) + " " + std::to_string(e.localMs) + " " +
        std::to_string(e.durationMs) + " " + std::string(e.text) +
        (e.frame ? " #" + std::to_string(e.frame->serial) + (e.frame->lost ? " lost" : "") : ""));
  return lines;
}

// A call lost to a rewrite, left at once; calls nested and passed over,
// stale and unnamed leaves, every size of time delta (a four-byte one
// negative), sealed values, a cycle mark, a name defined anew while calls
// are open and damage in the records of a block.
Bytes spanTrace() {
  Bytes t = label(kLabelMs, fresh(kLabelMs)) + placeholder() + str(1, "m") +
            sub(2, 1, "$0001outer") + sub(3, 1, "$0001inner") + str(4, "note") + leave(0xFFFF, 0);
  for (int i = 0; i < 240; i++) {
    const int64_t d = i % 4 == 0 ? 0 : i % 4 == 1 ? 300 : i % 4 == 2 ? 70000 : -5;
    const uint16_t outer = i % 2 ? 2 : 3, inner = i % 2 ? 3 : 2;
    t += enter(outer, d, rec(1, 4, le(i, 2)) + rec(9, 4, Bytes(20, 0x41))) + enter(inner, 1) +
         output(4, 0, i % 5 ? Bytes() : rec(13, 4, le(7, 4) + Bytes(6, 1))) + enter(inner, 0);
    if (i == 11) t += str(3, "renamed");
    t += i % 3 == 0 ? leave(outer, 2, result(0xA0))
                    : leave(inner, 1) + leave(0xFFFF, 0) + leave(0, 1);
    if (i == 11) t += cycleMark();
    if (i == 20) t += block(3, 2, 1, Bytes{0x3F, 1, 0, 0xFF, 0xFF});
  }
  return t + enter(2, 1);
}

// Skipping a span at once leaves the decoder as skipping it a block at a
// time does, with the same times, wherever the span and the walker's reads
// end: the events behind it are the same.
TEST(TrcDecode, SkippingASpanIsSkippingItsBlocks) {
  const Bytes data = spanTrace();
  ASSERT_GT(data.size(), 3 * 4096u);
  char path[] = "/tmp/kuvtrace-span-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  struct Case {
    uint64_t bytes;
    size_t most;
    size_t read;  // the walker's read size: the least ends reads inside blocks
  } cases[] = {{1, 512, 1 << 20},     {9, 512, 4096},          {64, 3, 4096},
               {UINT64_MAX, 1, 4096}, {UINT64_MAX, 512, 4096}, {200, 512, 1 << 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " " + std::to_string(c.most) + " " +
                 std::to_string(c.read));
    TrcWalker wa(fd, c.read), wb(fd, c.read);
    TrcDecoder a(wa, nullptr), b(wb, nullptr);
    std::vector<int64_t> timesA, timesB;
    std::vector<int64_t> ms(c.most);
    size_t spans = 0;
    for (;;) {
      size_t timed = 0;
      const uint64_t from = b.offset();
      const int got = b.skipSpan(from, c.bytes, ms.data(), c.most, &timed);
      int64_t at = 0;
      if (got < 0) {
        // The end of the data, which a last call to skip() may have told
        // without a block.
        int t;
        while ((t = a.skip(&at)) >= 0) EXPECT_EQ(t, 0);
        EXPECT_EQ(a.offset(), b.offset());
        break;
      }
      spans++;
      EXPECT_LE(timed, c.most);
      timesB.insert(timesB.end(), ms.begin(), ms.begin() + static_cast<ptrdiff_t>(timed));
      // The same blocks one at a time, up to where the span stopped.
      size_t blocks = 0;
      while (a.offset() != b.offset()) {
        const int t = a.skip(&at);
        ASSERT_GE(t, 0);
        if (t) timesA.push_back(at);
        blocks++;
      }
      EXPECT_TRUE(timed == c.most || b.offset() - from >= c.bytes || b.offset() == data.size());
      ASSERT_EQ(timesB, timesA);
      // At the end of the data the span may have told the end (the calls
      // never left) where the blocks did not yet: compared below.
      if (b.offset() == data.size()) {
        EXPECT_TRUE(blocks > 0 || from == data.size());
        continue;
      }
      ASSERT_GT(blocks, 0u);
      EXPECT_EQ(b.blocks(), a.blocks());
      EXPECT_EQ(b.depth(), a.depth());
      EXPECT_EQ(b.lastMs(), a.lastMs());
      EXPECT_EQ(b.hasProtected(), a.hasProtected());
      EXPECT_EQ(b.sawDamage(), a.sawDamage());
      EXPECT_EQ(b.cycleMarks(), a.cycleMarks());
      ASSERT_EQ(rest(b, data), rest(a, data));
    }
    EXPECT_EQ(timesB, timesA);
    EXPECT_EQ(b.blocks(), a.blocks());
    EXPECT_EQ(b.depth(), a.depth());
    EXPECT_EQ(b.lastMs(), a.lastMs());
    EXPECT_TRUE(a.sawDamage());
    EXPECT_TRUE(b.sawDamage());
    EXPECT_TRUE(b.hasProtected());
    EXPECT_GT(timesA.size(), 1500u);
    // The spans were as short as asked (no block here is 40 bytes long).
    if (c.bytes < data.size()) {
      EXPECT_GE(spans, data.size() / (c.bytes + 40));
    }
    if (c.most == 1) {
      EXPECT_GE(spans, timesA.size());
    }
  }
  close(fd);
}

}  // namespace
