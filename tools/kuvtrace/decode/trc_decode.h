// tools/kuvtrace/decode/trc_decode.h: decoding one trace file into events.
//
// On top of the walker: the label's time base and absolute local times,
// string definitions, cycle marks, key-info blocks and unsealing, parameter
// records, enter and leave blocks paired by nesting (placeholder enters and
// STALE_ID included), and damage with its offset. Memory: the string table,
// the open calls and the block in hand; never the file's length.
#ifndef KUVTRACE_TRC_DECODE_H
#define KUVTRACE_TRC_DECODE_H

#include <stdint.h>

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trc_damage.h"
#include "trc_record.h"
#include "trc_seal.h"
#include "trc_strings.h"
#include "trc_walk.h"

struct TrcDamage {
  std::string_view reason;  // valid as long as the decoder
  uint64_t offset;          // where the damage starts (block, or record inside it)
  TrcDamageKind kind;
  bool fatal;  // the walk cannot go on behind it
};

// The time base and identity given by the label block.
struct TrcLabel {
  bool seen = false;
  int64_t localMs = 0;  // local milliseconds (the payload's 100 ns count / 10000)
  uint32_t timer = 0;   // low 32 bits of timer milliseconds
  uint32_t pid = 0;
  uint32_t tid = 0;  // low 32 bits of the writing thread's identifier
};

// One call between its enter and leave.
struct TrcFrame {
  uint64_t serial = 0;  // 1, 2, ... in the order the enters were read
  uint32_t epoch = 0;   // cycle marks read before the enter
  uint16_t id = 0;      // the enter block's id
  uint8_t tag = 0;      // the call name's tag
  bool lost = false;    // a placeholder: its enter was lost to a rewrite
  std::string name;     // "outer!call", "?" when unknown
  int64_t enterMs = 0;
  uint64_t offset = 0;  // of the enter block
};

enum class TrcEventKind {
  Label,
  CycleMark,
  KeyInfo,
  String,  // a string definition
  Enter,
  Leave,
  Message,
  Unfinished,  // a call that was never left: at the end of the data, or
               // passed over by the leave of a call around it
  Damage,
  Skipped,  // bytes passed over behind damage, up to blocks that read on
};

// The fields are ordered to keep the event within 128 bytes: the decoder
// makes and copies one per block.
struct TrcEvent {
  uint64_t offset = 0;
  int64_t localMs = 0;                 // absolute local milliseconds of the block
  std::string_view text;               // Enter/Leave/Unfinished: call name; Message: text
  std::span<const TrcRecord> records;  // Enter/Leave/Message; a Leave's result excluded
  const TrcFrame *frame = nullptr;     // Enter/Leave/Unfinished: the call
  int64_t durationMs = 0;              // Leave/Unfinished, when paired
  uint64_t skipped = 0;                // Skipped: bytes passed over from `offset` on
  TrcDamage damage{};                  // Damage
  TrcEventKind kind = TrcEventKind::Label;
  int depth = 0;             // nesting: calls open around this block
  uint32_t result = 0;       // Leave, when hasResult
  uint16_t id = 0;           // the block id
  bool placeholder = false;  // Enter: stands for a call lost to a rewrite
  bool stale = false;        // Enter/Leave: block id was STALE_ID
  bool paired = false;       // Leave: an enter (or placeholder) was found
  bool hasResult = false;    // Leave: a non-zero result was traced
  bool unsealed = false;     // KeyInfo: a key of the ring unwraps it
};

enum class TrcNext {
  Event,  // `event` is filled
  End,    // no more events
  Wait,   // follow mode: the data ends (at or inside a block); call again later
};

class TrcDecoder {
 public:
  // Decodes the blocks of `walker`. `keys` may be null (nothing unsealed).
  // In follow mode the end of the data is not the end of the file: a cut
  // block waits for the rest, and open calls stay open.
  TrcDecoder(TrcWalker &walker, TrcKeyring *keys, bool follow = false);
  // A decoder that goes on where `from` stands, over `walker`, a walker of
  // the same file that it moves to `from`'s place: the events it gives are
  // those `from` would give next. So that parts of one file can be decoded
  // on several threads, each from a copy made while reading ahead with
  // skip(). REQUIRES: every event `from` made was handed out (drained()).
  TrcDecoder(const TrcDecoder &from, TrcWalker &walker);
  // Wipes the deciphered values it held.
  ~TrcDecoder();
  TrcDecoder(const TrcDecoder &) = delete;
  TrcDecoder &operator=(const TrcDecoder &) = delete;

  // The next event. Views and spans in it stay valid until the next call.
  TrcNext next(TrcEvent &event);
  // Decodes the next block for what it changes in the decoder alone: its
  // events are dropped and nothing is deciphered. Returns -1 at the end,
  // otherwise the number of enter, message and leave events the block made
  // (0 or 1), with their time in `*ms`. REQUIRES: drained(); not follow mode.
  int skip(int64_t *ms);
  // skip() over the blocks that follow, until offset() less `from` is at
  // least `bytes` (one block at least), or `most` enter, message and leave
  // blocks were skipped: their count into `*timed`, and their times into
  // `ms` unless it is null. The usual blocks are framed in the walker's
  // buffer in one loop. Returns -1 at the end (nothing skipped), else 0.
  // REQUIRES: drained(); not follow mode; most >= 1.
  int skipSpan(uint64_t from, uint64_t bytes, int64_t *ms, size_t most, size_t *timed);
  // Whether every event of the blocks decoded so far was handed out.
  bool drained() const { return queueAt_ >= queue_.size(); }
  // The file offset of the next block to decode.
  uint64_t offset() const { return walker_.offset(); }
  // Forgets everything and starts again at offset 0 (a rewritten file).
  void restart();
  // The creation second that the file's name gives (UTC epoch seconds): the
  // label of a file as it was made was read within it.
  void setNameSecond(uint32_t second) {
    nameSecond_ = second;
    hasNameSecond_ = true;
  }
  // Whether the file was rewritten (rolled over): placeholders stand behind
  // the label, or its two clock readings were not taken together, as they
  // are when the file is made. Known once the label and the placeholders are
  // read, before the first kept block.
  bool rewritten() const { return placeholders_ > 0 || labelRewritten_; }
  // Event times in UTC rather than the writer's local time, wherever the
  // writer's UTC offset is known. Set before the label is read.
  void setUtc(bool utc) { utc_ = utc; }
  // The writer's UTC offset (local minus UTC, ms), known once a label made
  // with its file was read: its two clock readings were taken together. A
  // rewrite's label pairs the local time of one moment with the timer of
  // another and gives none. After restart() an offset known before holds on.
  bool utcOffset(int64_t *ms) const {
    if (offsetKnown_) *ms = offsetMs_;
    return offsetKnown_;
  }
  // Whether the event times are UTC (setUtc, and the offset is known).
  bool timesUtc() const { return utc_ && offsetKnown_; }
  // The label's time as the events give times: local, or UTC.
  int64_t labelMs() const { return labelMs_; }
  // A follower found the blocks read so far again in the rewritten file and
  // goes on behind them: the new file's cycle mark is not a second one.
  void rolledOver() { marks_ = 0; }
  // Key-info blocks whose trace key a key of the ring unwrapped.
  uint32_t keysUnwrapped() const { return unwrapped_; }

  const TrcLabel &label() const { return label_; }
  TrcStrings &strings() { return strings_; }
  // The printable name of a record's name id.
  std::string_view paramName(uint16_t id) { return strings_.name(id); }
  uint64_t blocks() const { return blocks_; }
  uint32_t placeholders() const { return placeholders_; }
  uint32_t cycleMarks() const { return marks_; }
  bool hasProtected() const { return protected_; }
  bool sawDamage() const { return damaged_; }
  // Once the events have ended: whether the data ended inside a block.
  const TrcCutEnd &cutEnd() const { return cutEnd_; }
  // Once the events have ended: whether the data ended in a cover.
  const TrcCover &cover() const { return walker_.cover(); }
  int64_t lastMs() const { return nowMs_; }
  int depth() const { return static_cast<int>(open_); }

 private:
  void decodeOne();
  size_t leftFrame(uint16_t id) const;
  bool skipInPlace(uint64_t from, uint64_t bytes, int64_t *ms, size_t most, size_t *timed);
  TrcEvent &newEvent();
  void block(const TrcBlock &b);
  void control(const TrcBlock &b);
  void timed(const TrcBlock &b);
  bool readRecords(const TrcBlock &b, uint64_t *bad);
  void keepRecordBytes();
  void leave(const TrcBlock &b, std::span<const TrcRecord> records);
  void damage(TrcFault fault, uint64_t blockStart);
  bool resync(bool fatal, uint64_t blockStart);
  bool cutInside();
  void finishOpenCalls();
  TrcEvent &push(TrcEventKind kind, const TrcBlock &b);

  TrcWalker &walker_;
  TrcKeyring *keys_;
  bool follow_;
  bool ended_ = false;
  TrcLabel label_;
  TrcStrings strings_;
  TrcTraceKey *key_ = nullptr;
  int64_t nowMs_ = 0;       // time of the latest timed block
  int64_t sinceLabel_ = 0;  // sum of the time deltas behind the label
  uint64_t blocks_ = 0;
  uint64_t serial_ = 0;
  uint32_t epoch_ = 0;
  uint32_t marks_ = 0;
  uint32_t placeholders_ = 0;
  bool onlyPlaceholders_ = true;  // nothing but the label and placeholders so far
  bool labelRewritten_ = false;
  bool keptStarted_ = false;  // a timed block other than a placeholder was read
  bool hasNameSecond_ = false;
  bool utc_ = false;
  bool offsetKnown_ = false;
  int64_t offsetMs_ = 0;
  int64_t labelMs_ = 0;  // label_.localMs, less the offset when times are UTC
  uint32_t nameSecond_ = 0;
  uint32_t unwrapped_ = 0;
  bool protected_ = false;
  bool damaged_ = false;
  TrcCutEnd cutEnd_;
  TrcFrame &openFrame();
  TrcFrame &closeFrame();
  void nameFrame(TrcFrame &f) const;
  void nameFrames();

  // Frames are kept and reused, so that a call costs no allocation once the
  // nesting has been as deep before. The stack grows only while a block
  // that opens a call is decoded, when no event refers to a frame.
  std::vector<TrcFrame> stack_;  // the first open_ are the open calls, outermost first
  size_t open_ = 0;
  size_t named_ = 0;                 // the first named_ open calls have their names
  std::deque<std::string> reasons_;  // damage reasons, few per file
  std::vector<TrcRecord> records_;
  std::vector<uint8_t> plain_;
  std::vector<uint8_t> recordBytes_;  // the stored bytes of records_ when the walk moved on
  std::vector<TrcEvent> queue_;  // the events of a block behind its first
  size_t queueAt_ = 0;
  TrcEvent *direct_ = nullptr;  // the caller's event while a block is decoded
  bool directUsed_ = false;     // it holds the block's first event
  bool waiting_ = false;        // follow mode: the data ends for now
  bool skipping_ = false;       // inside skip(): no events, nothing deciphered
  uint64_t timedBlocks_ = 0;    // enter, message and leave blocks decoded
  TrcEvent dropped_{};          // skip()'s events, never handed out
};

#endif  // KUVTRACE_TRC_DECODE_H
