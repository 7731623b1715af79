// tools/kuvtrace/trc_decode.cc: from framed blocks to events.
//
// Times: the label gives local and timer milliseconds; each enter, message and
// leave block adds its delta. A delta in one or two bytes cannot be told from
// a small negative one (the writer keeps only the low bytes), so those read
// as unsigned; a four-byte delta is signed.
#include "trc_decode.h"

#include <string.h>

#include "KUVLog/KUVLog.h"
#include "KUVLog/log_internal.h"
#include "fmt/format.h"

namespace {

// Turns the walker's blocks into events. next() hands out queued events and, once the queue is
// empty, takes one more block, which block() passes to control(), the string table or timed(); one
// block may queue several events. Open calls stand on stack_, and the clock is the label's time
// plus the deltas since. Frames and records that events point to belong to the decoder and are
// reused, so an event must be used before the next one is asked for. A follower gets Wait where
// the data ends, with the calls left open.
int64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

// The top byte is cast first: 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Four bytes of 0xFF read as -1 ms, a single 0xFF as 255 ms.
int64_t timeDelta(const TrcBlock &b) {
  if (b.firstClass == 3) return static_cast<int32_t>(b.first);
  return b.first;
}

}  // namespace

TrcDecoder::TrcDecoder(TrcWalker &walker, TrcKeyring *keys, bool follow)
    : walker_(walker), keys_(keys), follow_(follow) {}

// explicit_bzero, since a plain memset just before the memory is freed may be optimized away.
TrcDecoder::~TrcDecoder() {
  if (!plain_.empty()) explicit_bzero(plain_.data(), plain_.size());
}

// Frames in stack_ and closed_ stay allocated, as the counts alone say which are in use. Serials
// start again, so they name calls only within one run.
void TrcDecoder::restart() {
  if (!plain_.empty()) explicit_bzero(plain_.data(), plain_.size());
  walker_.restart();
  ended_ = false;
  label_ = TrcLabel();
  strings_ = TrcStrings();
  key_ = nullptr;
  nowMs_ = sinceLabel_ = 0;
  blocks_ = serial_ = 0;
  epoch_ = marks_ = placeholders_ = 0;
  onlyPlaceholders_ = true;
  protected_ = damaged_ = false;
  open_ = closedUsed_ = 0;
  reasons_.clear();
  queue_.clear();
  queueAt_ = 0;
}

// The slot may still hold an older call, so the caller must set every field it relies on.
TrcFrame &TrcDecoder::openFrame() {
  if (open_ == stack_.size()) stack_.emplace_back();
  return stack_[open_++];
}

// Needs an open call. The swap keeps the closed frame in place for events to point to, even when
// its stack slot is taken again, and gives the slot an old frame to reuse.
TrcFrame &TrcDecoder::closeFrame() {
  if (closedUsed_ == closed_.size()) closed_.emplace_back();
  TrcFrame &f = closed_[closedUsed_++];
  std::swap(f, stack_[--open_]);
  return f;
}

// The depth is taken now: an enter is pushed before its frame opens and a leave after its frame
// closes, so both ends of a call get the same depth.
TrcEvent &TrcDecoder::push(TrcEventKind kind, const TrcBlock &b) {
  queue_.emplace_back();
  TrcEvent &e = queue_.back();
  e.kind = kind;
  e.offset = b.offset;
  e.localMs = nowMs_;
  e.depth = depth();
  e.id = b.id;
  return e;
}

// Only a fatal fault ends the decoding; events already queued are still handed out before End.
void TrcDecoder::damage(TrcFault fault) {
  damaged_ = true;
  queue_.emplace_back();
  TrcEvent &e = queue_.back();
  e.kind = TrcEventKind::Damage;
  e.offset = fault.offset;
  e.localMs = nowMs_;
  e.depth = depth();
  reasons_.push_back(std::move(fault.reason));
  e.damage = TrcDamage{fault.kind, fault.offset, fault.fatal, reasons_.back()};
  if (fault.fatal) {
    ended_ = true;
    if (!follow_) finishOpenCalls();
  }
}

// Innermost first. The end is not known, so the duration runs to the last time read: entered at
// 1000 with the clock at 1500 gives 500 ms.
void TrcDecoder::finishOpenCalls() {
  while (open_ > 0) {
    const TrcFrame &f = closeFrame();
    queue_.emplace_back();
    TrcEvent &e = queue_.back();
    e.kind = TrcEventKind::Unfinished;
    e.offset = f.offset;
    e.localMs = nowMs_;
    e.depth = depth();
    e.id = f.id;
    e.text = f.name;
    e.frame = &f;
    e.paired = true;
    e.durationMs = nowMs_ - f.enterMs;
  }
}

TrcNext TrcDecoder::next(TrcEvent &event) {
  for (;;) {
    if (queueAt_ < queue_.size()) {
      event = queue_[queueAt_++];
      return TrcNext::Event;
    }
    // Frames are recycled here and not earlier, because queued events point to them.
    queue_.clear();
    queueAt_ = 0;
    closedUsed_ = 0;
    if (ended_) return TrcNext::End;
    TrcBlock b;
    switch (walker_.next(b)) {
      case TrcWalk::Block:
        block(b);
        break;
      case TrcWalk::End:
        // ended_ stays unset, so the next call asks the walker again.
        if (follow_) return TrcNext::Wait;
        if (walker_.offset() == 0) damage(trcFaultEmpty());
        finishOpenCalls();
        ended_ = true;
        break;
      case TrcWalk::Partial:
        if (follow_) return TrcNext::Wait;
        if (!label_.seen) {
          damage(trcFaultCut(walker_.offset(), walker_.partialHave(), walker_.partialNeed()));
          break;
        }
        // After a label, a cut last block is noted in cutEnd_ rather than queued as damage.
        cutEnd_ = {true, walker_.offset(), walker_.partialHave(), walker_.partialNeed()};
        finishOpenCalls();
        ended_ = true;
        break;
      case TrcWalk::Cover:
        // The end of what is written: a follower looks at the cover's place
        // again, where the next block will stand.
        if (follow_) return TrcNext::Wait;
        if (!label_.seen) damage(trcFaultNoLabel(b));
        finishOpenCalls();
        ended_ = true;
        break;
      case TrcWalk::Unknown: {
        uint8_t h = 0;
        walker_.peek(walker_.offset(), &h, 1);
        damage(trcFaultUnknownKind(walker_.offset(), h));
        break;
      }
    }
  }
}

void TrcDecoder::block(const TrcBlock &b) {
  blocks_++;
  if (!label_.seen && !trcOpensFile(b)) {
    damage(trcFaultNoLabel(b));
    return;
  }
  switch (b.kind) {
    case BLOCK_CONTROL:
      control(b);
      return;
    case BLOCK_STRING:
    case BLOCK_SUBSTRING: {
      onlyPlaceholders_ = false;
      if (!trcStringIdSound(b.id)) {
        damage(trcFaultStringId(b));
        return;
      }
      const bool substring = b.kind == BLOCK_SUBSTRING;
      strings_.define(b.id, substring, static_cast<uint16_t>(substring ? b.first : 0),
                      std::string_view(reinterpret_cast<const char *>(b.payload), b.length));
      TrcEvent &e = push(TrcEventKind::String, b);
      // The text comes from the table just filled, not from the block's payload.
      e.text = strings_.find(b.id)->stored;
      return;
    }
    default:
      timed(b);
  }
}

void TrcDecoder::control(const TrcBlock &b) {
  if (b.id != CTRL_LABEL) onlyPlaceholders_ = false;
  // Checked before the payload is read: the label alone takes 20 bytes from it.
  if (!trcControlSound(b)) {
    damage(trcFaultControl(b));
    return;
  }
  switch (b.id) {
    case CTRL_CYCLE_MARK:
      marks_++;
      // Calls opened before the mark keep the old epoch, so timed() does not match them to later
      // leaves by id.
      epoch_++;
      push(TrcEventKind::CycleMark, b);
      if (marks_ > 1) damage(trcFaultSecondMark(b));
      return;
    case CTRL_LABEL: {
      const uint8_t *p = b.payload;
      const bool first = !label_.seen;
      label_.seen = true;
      // The label counts in units of 100 ns: 25000000 becomes 2500 ms.
      label_.localMs = le64(p) / 10000;
      label_.timer = le32(p + 8);
      label_.pid = le32(p + 12);
      label_.tid = le32(p + 16);
      sinceLabel_ = 0;
      nowMs_ = label_.localMs;
      push(TrcEventKind::Label, b);
      if (!trcLabelSigned(p)) damage(trcFaultUnsigned(b));
      if (!first || b.offset != 0) damage(trcFaultLabelInside(b));
      return;
    }
    case CTRL_KEY_INFO: {
      protected_ = true;
      // Without a fitting key key_ is null, and the values that follow are shown sealed.
      key_ = keys_ ? keys_->unwrap(b.payload, b.payload + LOG_WRAPPED_KEY_SIZE) : nullptr;
      TrcEvent &e = push(TrcEventKind::KeyInfo, b);
      e.unsealed = key_ != nullptr;
      return;
    }
  }
}

void TrcDecoder::timed(const TrcBlock &b) {
  // Deltas add up: a label at 5000 followed by 20 and 30 puts the second block at 5050.
  sinceLabel_ += timeDelta(b);
  nowMs_ = label_.localMs + sinceLabel_;

  records_.clear();
  uint64_t bad = 0;
  const bool whole = trcParseRecords(b.payload, b.length, b.offset + b.headSize, records_, &bad);
  size_t plainUsed = 0;
  for (TrcRecord &r : records_) {
    if (r.seal == TrcSeal::None) continue;
    protected_ = true;
    if (r.type == LOG_TYPE_SEALED_BYTES && r.nameId != 0)
      if (const TrcString *s = strings_.find(r.nameId))
        if (s->tag == LOG_TYPE_WCHARS || s->tag == LOG_TYPE_ULONGS) r.sealedAs = s->tag;
    // The cipher text starts four bytes in; a shorter value would make the length below wrap
    // around.
    if (!key_ || r.length < 4) continue;
    // Sized for the whole block at once: growing it between records would move the buffer from
    // under the `plain` pointers already set.
    if (plain_.size() < b.length) plain_.resize(b.length);
    uint8_t *out = plain_.data() + plainUsed;
    if (key_->decipher(r.value + 4, out, r.length - 4, r.counter)) {
      r.seal = TrcSeal::Unsealed;
      r.plain = out;
      plainUsed += r.length - 4;
    }
  }
  std::span<const TrcRecord> records(records_);

  if (b.kind == BLOCK_ENTER) {
    const bool stale = b.id == STALE_ID;
    const bool placeholder = stale && b.length == 0 && b.firstClass == 0 && onlyPlaceholders_;
    if (placeholder)
      placeholders_++;
    else
      onlyPlaceholders_ = false;
    TrcEvent &e = push(TrcEventKind::Enter, b);
    TrcFrame &f = openFrame();
    f.serial = ++serial_;
    f.epoch = epoch_;
    f.id = b.id;
    f.tag = 0;
    f.lost = placeholder;
    f.enterMs = nowMs_;
    f.offset = b.offset;
    if (b.id == 0 || stale) {
      f.name.assign(1, '?');  // no name: a placeholder, or an id that was not given
    } else if (const TrcString *s = strings_.find(b.id)) {
      f.name.assign(s->display);
      f.tag = s->tag;
    } else {
      f.name = fmt::format("#{}", b.id);
    }
    e.frame = &f;
    e.text = f.name;
    e.records = records;
    e.placeholder = placeholder;
    e.stale = stale;
  } else if (b.kind == BLOCK_OUTPUT) {
    onlyPlaceholders_ = false;
    TrcEvent &e = push(TrcEventKind::Message, b);
    e.text = strings_.message(b.id);
    e.records = records;
  } else {
    onlyPlaceholders_ = false;
    const bool stale = b.id == STALE_ID;
    bool hasResult = false;
    uint32_t result = 0;
    if (!records.empty()) {
      const TrcRecord &last = records.back();
      // An unnamed four-byte hex value at the end is the call's result; it is taken off the
      // records so that it is not shown twice.
      if (last.type == LOG_TYPE_HEX && last.nameId == 0 && last.length == 4) {
        hasResult = true;
        result = le32(last.value);
        records = records.first(records.size() - 1);
      }
    }
    // The frame this leave closes: the innermost for a stale or unnamed one,
    // otherwise the innermost of this cycle with the same id; a call of an
    // earlier cycle or a placeholder on top takes a leave that matches none.
    size_t at = open_;
    if (open_ > 0) {
      if (stale || b.id == 0) {
        at = open_ - 1;
      } else {
        // With A, B and C open, a leave with A's id gives `at` 0: C and B are then closed as
        // unfinished, and A gets the leave.
        for (size_t i = open_; i-- > 0;)
          if (stack_[i].epoch == epoch_ && stack_[i].id == b.id) {
            at = i;
            break;
          }
        if (at == open_ && (stack_[open_ - 1].lost || stack_[open_ - 1].epoch != epoch_))
          at = open_ - 1;
      }
    }
    if (at < open_) {
      while (open_ > at + 1) {
        const TrcFrame &f = closeFrame();
        TrcEvent &u = push(TrcEventKind::Unfinished, b);
        u.id = f.id;
        u.offset = f.offset;
        u.text = f.name;
        u.frame = &f;
        u.paired = true;
        u.durationMs = nowMs_ - f.enterMs;
      }
      TrcFrame &f = closeFrame();
      // A call entered without a name takes the one its leave gives.
      if (f.name == "?" && !stale && b.id != 0)
        if (const TrcString *s = strings_.find(b.id)) f.name = s->display;
      TrcEvent &e = push(TrcEventKind::Leave, b);
      e.frame = &f;
      e.text = f.name;
      e.paired = true;
      e.durationMs = nowMs_ - f.enterMs;
      e.records = records;
      e.stale = stale;
      e.hasResult = hasResult;
      e.result = result;
    } else {
      // No open call fits: the stack stays as it is, and the event has neither frame nor duration.
      TrcEvent &e = push(TrcEventKind::Leave, b);
      e.text = stale || b.id == 0 ? std::string_view("?") : strings_.name(b.id);
      e.records = records;
      e.stale = stale;
      e.hasResult = hasResult;
      e.result = result;
    }
  }
  // Queued last, so the event with the records that could be read comes before the report of the
  // bad one.
  if (!whole) damage(trcFaultRecords(b, bad));
}
