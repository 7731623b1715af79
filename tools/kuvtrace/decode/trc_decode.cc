// tools/kuvtrace/decode/trc_decode.cc: from framed blocks to events.
//
// Times: the label gives local and timer milliseconds; each enter, message and
// leave block adds its delta. A delta in one or two bytes cannot be told from
// a small negative one (the writer keeps only the low bytes), so those read
// as unsigned; a four-byte delta is signed.
#include "trc_decode.h"

#include <string.h>

#include "KUVLog/format/kuv_format.h"
#include "fmt/format.h"
#include "trc_resync.h"

namespace {

// Every UTC offset in use is a whole number of quarter hours.
constexpr int64_t kQuarterHourMs = 15 * 60 * 1000;
// How far apart the two clock readings of a label made with its file can be:
// they are read one right after the other.
constexpr int64_t kTogetherMs = 2;
// time() may lag the finer clock by a tick.
constexpr int64_t kNameSlackMs = 50;

// Whether the label's local and timer readings were taken together, as when
// its file is made: then local minus timer is the writer's UTC offset. A
// rewrite's label pairs the cycle mark's local time with the timer of the
// rewrite, taken after at least half a file was written behind the mark.
bool labelClocksTogether(const TrcLabel &l) {
  const int64_t apart = static_cast<int32_t>(l.timer - static_cast<uint32_t>(l.localMs));
  int64_t rest = apart % kQuarterHourMs;
  if (rest < 0) rest += kQuarterHourMs;
  return rest <= kTogetherMs || rest >= kQuarterHourMs - kTogetherMs;
}

// The writer's UTC offset by a label whose clocks were read together: local
// minus timer, to the nearest quarter hour (the timer keeps its low 32 bits).
int64_t labelOffsetMs(const TrcLabel &l) {
  const int64_t apart = static_cast<int32_t>(static_cast<uint32_t>(l.localMs) - l.timer);
  const int64_t q = apart + kQuarterHourMs / 2;
  return (q / kQuarterHourMs - (q % kQuarterHourMs < 0)) * kQuarterHourMs;
}

// Whether the label's timer lies in the second of the file's name: the
// writer names the file by time() read right after the label's clocks.
bool labelInNameSecond(const TrcLabel &l, uint32_t second) {
  const uint32_t named = static_cast<uint32_t>(static_cast<uint64_t>(second) * 1000);
  const int64_t after = static_cast<int32_t>(l.timer - named);
  return after >= -kNameSlackMs && after < 1000 + kNameSlackMs;
}

int64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

uint32_t le32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Events start as a copy of this one: a copy of 128 bytes is a few moves,
// where clearing them is a slow string instruction.
const TrcEvent kBlankEvent{};
static_assert(sizeof(TrcEvent) <= 128);

// A timed block's delta: its whole-size class holds a signed one.
int64_t timeDelta(int firstClass, uint32_t first) {
  if (firstClass == LOG_SIZE_CLASS_WHOLE) return static_cast<int32_t>(first);
  return first;
}
int64_t timeDelta(const TrcBlock &b) {
  return timeDelta(b.firstClass, b.first);
}

}  // namespace

TrcDecoder::TrcDecoder(TrcWalker &walker, TrcKeyring *keys, bool follow)
    : walker_(walker), keys_(keys), follow_(follow) {}

TrcDecoder::TrcDecoder(const TrcDecoder &from, TrcWalker &walker)
    : walker_(walker),
      keys_(from.keys_),
      follow_(from.follow_),
      ended_(from.ended_),
      label_(from.label_),
      strings_(from.strings_),
      key_(from.key_),
      nowMs_(from.nowMs_),
      sinceLabel_(from.sinceLabel_),
      blocks_(from.blocks_),
      serial_(from.serial_),
      epoch_(from.epoch_),
      marks_(from.marks_),
      placeholders_(from.placeholders_),
      onlyPlaceholders_(from.onlyPlaceholders_),
      labelRewritten_(from.labelRewritten_),
      keptStarted_(from.keptStarted_),
      hasNameSecond_(from.hasNameSecond_),
      utc_(from.utc_),
      offsetKnown_(from.offsetKnown_),
      offsetMs_(from.offsetMs_),
      labelMs_(from.labelMs_),
      nameSecond_(from.nameSecond_),
      unwrapped_(from.unwrapped_),
      protected_(from.protected_),
      damaged_(from.damaged_),
      cutEnd_(from.cutEnd_),
      stack_(from.stack_.begin(), from.stack_.begin() + static_cast<ptrdiff_t>(from.open_)),
      open_(from.open_),
      named_(from.named_) {
  nameFrames();
  walker_.skipTo(from.walker_.offset());
}

TrcDecoder::~TrcDecoder() {
  if (!plain_.empty()) explicit_bzero(plain_.data(), plain_.size());
}

void TrcDecoder::restart() {
  if (!plain_.empty()) explicit_bzero(plain_.data(), plain_.size());
  walker_.restart();
  ended_ = false;
  label_ = TrcLabel();
  strings_ = TrcStrings();
  key_ = nullptr;
  nowMs_ = sinceLabel_ = labelMs_ = 0;
  blocks_ = serial_ = 0;
  epoch_ = marks_ = placeholders_ = 0;
  onlyPlaceholders_ = true;
  labelRewritten_ = keptStarted_ = false;
  unwrapped_ = 0;
  protected_ = damaged_ = false;
  open_ = named_ = 0;
  reasons_.clear();
  queue_.clear();
  queueAt_ = 0;
  waiting_ = false;
}

// Inline: the hot path of every enter (as are readRecords and leave, of
// every block).
inline void TrcDecoder::nameFrame(TrcFrame &f) const {
  f.tag = 0;
  if (f.id == 0 || f.id == STALE_ID) {
    f.name.assign(1, '?');  // no name: a placeholder, or an id that was not given
  } else if (const TrcString *s = strings_.find(f.id)) {
    f.name.assign(s->display);
    f.tag = s->tag;
  } else {
    f.name = fmt::format("#{}", f.id);
  }
}

// The calls opened while skipping get the names their ids have now: before
// a string is defined (which may change them), before events are made
// again, and in a copy.
void TrcDecoder::nameFrames() {
  for (; named_ < open_; named_++) nameFrame(stack_[named_]);
}

TrcFrame &TrcDecoder::openFrame() {
  if (open_ == stack_.size()) stack_.emplace_back();
  return stack_[open_++];
}

// A closed frame stays in its place on the stack until a later block opens
// a call there: the events of the block that closed it are read first.
TrcFrame &TrcDecoder::closeFrame() {
  if (named_ == open_) named_--;
  return stack_[--open_];
}

// The first event of a block goes straight into the caller's event, the
// others into the queue: an event copied right after its fields were
// written is read back before the writes have landed, which stalls.
TrcEvent &TrcDecoder::newEvent() {
  if (direct_ && !directUsed_) {
    directUsed_ = true;
    *direct_ = kBlankEvent;
    return *direct_;
  }
  queue_.push_back(kBlankEvent);
  return queue_.back();
}

TrcEvent &TrcDecoder::push(TrcEventKind kind, const TrcBlock &b) {
  TrcEvent &e = newEvent();
  e.kind = kind;
  e.offset = b.offset;
  e.localMs = nowMs_;
  e.depth = depth();
  e.id = b.id;
  return e;
}

void TrcDecoder::damage(TrcFault fault, uint64_t blockStart) {
  damaged_ = true;
  TrcEvent &e = newEvent();
  e.kind = TrcEventKind::Damage;
  e.offset = fault.offset;
  e.localMs = nowMs_;
  e.depth = depth();
  reasons_.push_back(std::move(fault.reason));
  e.damage = TrcDamage{reasons_.back(), fault.offset, fault.kind, fault.fatal};
  if (label_.seen && resync(fault.fatal, blockStart)) {
    // The event told above, which the resynchronisation's may follow.
    TrcEvent *told = directUsed_ ? direct_ : nullptr;
    for (size_t i = queue_.size(); i-- > 0;)
      if (queue_[i].kind == TrcEventKind::Damage) {
        told = &queue_[i];
        break;
      }
    told->damage.fatal = false;
    return;
  }
  if (fault.fatal) {
    ended_ = true;
    if (!follow_) finishOpenCalls();
  }
}

// Behind damage in the block at `blockStart`: goes on where blocks read on
// consistently. After damage that left the framing as it was (`fatal`
// false), that is where the walk stands, unless what follows is nonsense.
// Otherwise the next offset from which blocks read on is looked for, and the
// bytes passed over are told. False when there is no such place.
bool TrcDecoder::resync(bool fatal, uint64_t blockStart) {
  if (!fatal && trcResyncHolds(walker_, walker_.offset(), strings_, 0)) return true;
  const uint64_t at = trcResyncFind(walker_, blockStart + 1, strings_);
  if (at == UINT64_MAX) return !fatal;
  TrcEvent &e = newEvent();
  e.kind = TrcEventKind::Skipped;
  e.offset = blockStart;
  e.localMs = nowMs_;
  e.depth = depth();
  e.skipped = at - blockStart;
  walker_.skipTo(at);
  return true;
}

// At the end of the data inside a block: when blocks that read on stand
// further on, the block's head was damaged (its length runs past the file)
// rather than the file cut. The damage is told as the check tells it, and
// the walk goes on there.
bool TrcDecoder::cutInside() {
  const uint64_t at = walker_.offset();
  if (!label_.seen || walker_.partialNeed() == 0 ||
      trcResyncFind(walker_, at + 1, strings_) == UINT64_MAX)
    return false;
  damage(trcFaultCut(at, walker_.partialHave(), walker_.partialNeed()), at);
  return true;
}

void TrcDecoder::finishOpenCalls() {
  while (open_ > 0) {
    const TrcFrame &f = closeFrame();
    TrcEvent &e = newEvent();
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
  nameFrames();
  for (;;) {
    if (queueAt_ < queue_.size()) {
      event = queue_[queueAt_++];
      return TrcNext::Event;
    }
    queue_.clear();
    queueAt_ = 0;
    if (ended_) return TrcNext::End;
    direct_ = &event;
    directUsed_ = false;
    decodeOne();
    direct_ = nullptr;
    if (directUsed_) return TrcNext::Event;
    if (waiting_) {
      waiting_ = false;
      return TrcNext::Wait;
    }
  }
}

int TrcDecoder::skip(int64_t *ms) {
  if (ended_) return -1;
  const uint64_t before = timedBlocks_;
  direct_ = &dropped_;
  directUsed_ = false;
  skipping_ = true;
  decodeOne();
  skipping_ = false;
  direct_ = nullptr;
  queue_.clear();
  queueAt_ = 0;
  *ms = nowMs_;
  return timedBlocks_ != before;
}

// Decodes the next block, or tells how the data ends.
void TrcDecoder::decodeOne() {
  {
    TrcBlock b;
    switch (walker_.next(b)) {
      case TrcWalk::Block:
        block(b);
        break;
      case TrcWalk::End:
        if (follow_) {
          waiting_ = true;
          return;
        }
        if (walker_.offset() == 0) damage(trcFaultEmpty(), 0);
        finishOpenCalls();
        ended_ = true;
        break;
      case TrcWalk::Partial:
        if (follow_) {
          waiting_ = true;
          return;
        }
        if (cutInside()) break;
        if (!label_.seen) {
          damage(trcFaultCut(walker_.offset(), walker_.partialHave(), walker_.partialNeed()),
                 walker_.offset());
          break;
        }
        // The block being written when the writer died: a note, not damage.
        cutEnd_ = {true, walker_.offset(), walker_.partialHave(), walker_.partialNeed()};
        finishOpenCalls();
        ended_ = true;
        break;
      case TrcWalk::Cover:
        // The end of what is written: a follower looks at the cover's place
        // again, where the next block will stand.
        if (follow_) {
          waiting_ = true;
          return;
        }
        if (!label_.seen) damage(trcFaultNoLabel(b), b.offset);
        finishOpenCalls();
        ended_ = true;
        break;
      case TrcWalk::Unknown: {
        uint8_t h = 0;
        walker_.peek(walker_.offset(), &h, 1);
        damage(trcFaultUnknownKind(walker_.offset(), h), walker_.offset());
        break;
      }
    }
  }
}

void TrcDecoder::block(const TrcBlock &b) {
  blocks_++;
  if (!label_.seen && !trcOpensFile(b)) {
    damage(trcFaultNoLabel(b), b.offset);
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
        damage(trcFaultStringId(b), b.offset);
        return;
      }
      const bool substring = b.kind == BLOCK_SUBSTRING;
      nameFrames();
      strings_.define(b.id, substring, static_cast<uint16_t>(substring ? b.first : 0),
                      std::string_view(reinterpret_cast<const char *>(b.payload), b.length));
      TrcEvent &e = push(TrcEventKind::String, b);
      e.text = strings_.find(b.id)->stored;
      return;
    }
    default:
      timed(b);
  }
}

void TrcDecoder::control(const TrcBlock &b) {
  if (b.id != CTRL_LABEL) onlyPlaceholders_ = false;
  if (!trcControlSound(b)) {
    damage(trcFaultControl(b), b.offset);
    return;
  }
  switch (b.id) {
    case CTRL_CYCLE_MARK:
      marks_++;
      epoch_++;
      push(TrcEventKind::CycleMark, b);
      if (marks_ > 1) damage(trcFaultSecondMark(b), b.offset);
      return;
    case CTRL_LABEL: {
      const uint8_t *p = b.payload;
      const bool first = !label_.seen;
      label_.seen = true;
      label_.localMs = le64(p + LOG_LABEL_LOCAL_AT) / LOG_LABEL_TIME_UNITS;
      label_.timer = le32(p + LOG_LABEL_TIMER_AT);
      label_.pid = le32(p + LOG_LABEL_PROCESS_AT);
      label_.tid = le32(p + LOG_LABEL_THREAD_AT);
      sinceLabel_ = 0;
      if (first) {
        labelRewritten_ = !labelClocksTogether(label_) ||
                          (hasNameSecond_ && !labelInNameSecond(label_, nameSecond_));
        if (!labelRewritten_) {
          offsetKnown_ = true;
          offsetMs_ = labelOffsetMs(label_);
        }
      }
      labelMs_ = label_.localMs - (timesUtc() ? offsetMs_ : 0);
      nowMs_ = labelMs_;
      push(TrcEventKind::Label, b);
      if (!trcLabelSigned(p)) damage(trcFaultUnsigned(b), b.offset);
      if (!first || b.offset != 0) damage(trcFaultLabelInside(b), b.offset);
      return;
    }
    case CTRL_KEY_INFO: {
      protected_ = true;
      key_ = keys_ ? keys_->unwrap(b.payload, b.payload + LOG_WRAPPED_KEY_SIZE) : nullptr;
      unwrapped_ += key_ != nullptr;
      TrcEvent &e = push(TrcEventKind::KeyInfo, b);
      e.unsealed = key_ != nullptr;
      return;
    }
  }
}

// Splits the block's payload into records_ and deciphers the protected ones
// that the trace key in hand opens; false when the payload is not whole
// records (`*bad` says where).
inline bool TrcDecoder::readRecords(const TrcBlock &b, uint64_t *bad) {
  records_.clear();
  const bool whole = trcParseRecords(b.payload, b.length, b.offset + b.headSize, records_, bad);
  size_t plainUsed = 0;
  for (TrcRecord &r : records_) {
    if (r.seal == TrcSeal::None) continue;
    protected_ = true;
    if (r.type == LOG_TYPE_SEALED_BYTES && r.nameId != 0)
      if (const TrcString *s = strings_.find(r.nameId))
        if (s->tag == LOG_TYPE_WCHARS || s->tag == LOG_TYPE_ULONGS) r.sealedAs = s->tag;
    if (!key_ || r.length < 4) continue;
    if (plain_.size() < b.length) plain_.resize(b.length);
    uint8_t *out = plain_.data() + plainUsed;
    if (key_->decipher(r.value + 4, out, r.length - 4, r.counter)) {
      r.seal = TrcSeal::Unsealed;
      r.plain = out;
      plainUsed += r.length - 4;
    }
  }
  return whole;
}

// The frame a leave of `id` closes, open_ for none: the innermost for a
// stale or unnamed one, otherwise the innermost of this cycle with the same
// id; a call of an earlier cycle or a placeholder on top takes a leave that
// matches none.
inline size_t TrcDecoder::leftFrame(uint16_t id) const {
  if (open_ == 0) return open_;
  if (id == STALE_ID || id == 0) return open_ - 1;
  for (size_t i = open_; i-- > 0;)
    if (stack_[i].epoch == epoch_ && stack_[i].id == id) return i;
  if (stack_[open_ - 1].lost || stack_[open_ - 1].epoch != epoch_) return open_ - 1;
  return open_;
}

// A leave block: the call it closes, and those it passes over.
inline void TrcDecoder::leave(const TrcBlock &b, std::span<const TrcRecord> records) {
  const bool stale = b.id == STALE_ID;
  bool hasResult = false;
  uint32_t result = 0;
  if (!records.empty()) {
    const TrcRecord &last = records.back();
    if (last.type == LOG_TYPE_HEX && last.nameId == 0 && last.length == 4) {
      hasResult = true;
      result = le32(last.value);
      records = records.first(records.size() - 1);
    }
  }
  const size_t at = leftFrame(b.id);
  if (at < open_) {
    while (open_ > at + 1) {
      const TrcFrame &f = closeFrame();
      if (skipping_) continue;
      TrcEvent &u = push(TrcEventKind::Unfinished, b);
      u.id = f.id;
      u.offset = f.offset;
      u.text = f.name;
      u.frame = &f;
      u.paired = true;
      u.durationMs = nowMs_ - f.enterMs;
    }
    TrcFrame &f = closeFrame();
    if (skipping_) return;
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
  } else if (!skipping_) {
    TrcEvent &e = push(TrcEventKind::Leave, b);
    e.text = stale || b.id == 0 ? std::string_view("?") : strings_.name(b.id);
    e.records = records;
    e.stale = stale;
    e.hasResult = hasResult;
    e.result = result;
  }
}

void TrcDecoder::timed(const TrcBlock &b) {
  const bool placeholderShape =
      b.kind == BLOCK_ENTER && b.id == STALE_ID && b.length == 0 && b.firstClass == 0;
  if (!keptStarted_ && !(placeholderShape && onlyPlaceholders_)) {
    keptStarted_ = true;
    // In a rewritten file the first kept block's delta counts from a block
    // the rewrite dropped. The call start that wrote the cycle mark wrote
    // it, and the label holds the mark's moment.
    if (rewritten()) sinceLabel_ -= timeDelta(b);
  }
  sinceLabel_ += timeDelta(b);
  nowMs_ = labelMs_ + sinceLabel_;
  timedBlocks_++;

  uint64_t bad = 0;
  bool whole;
  std::span<const TrcRecord> records;
  if (skipping_) {
    // What the records change in the decoder: damage, and whether the file
    // holds protected values.
    bool sealed = false;
    whole = trcCheckRecords(b.payload, b.length, b.offset + b.headSize, &bad, &sealed);
    protected_ |= sealed;
  } else {
    whole = readRecords(b, &bad);
    records = records_;
  }

  if (b.kind == BLOCK_ENTER) {
    const bool stale = b.id == STALE_ID;
    const bool placeholder = placeholderShape && onlyPlaceholders_;
    if (placeholder)
      placeholders_++;
    else
      onlyPlaceholders_ = false;
    TrcEvent *e = skipping_ ? nullptr : &push(TrcEventKind::Enter, b);
    TrcFrame &f = openFrame();
    f.serial = ++serial_;
    f.epoch = epoch_;
    f.id = b.id;
    f.lost = placeholder;
    f.enterMs = nowMs_;
    f.offset = b.offset;
    // Skipping, the name waits until something needs it (nameFrames).
    if (!skipping_) {
      nameFrame(f);
      named_ = open_;
    }
    if (e) {
      e->frame = &f;
      e->text = f.name;
      e->records = records;
      e->placeholder = placeholder;
      e->stale = stale;
    }
  } else if (b.kind == BLOCK_OUTPUT) {
    onlyPlaceholders_ = false;
    if (!skipping_) {
      TrcEvent &e = push(TrcEventKind::Message, b);
      e.text = strings_.message(b.id);
      e.records = records;
    }
  } else {
    onlyPlaceholders_ = false;
    leave(b, records);
  }
  if (!whole) {
    // Looking for where blocks read on moves the walk, and may move or free
    // the buffer that this block's records point into.
    if (!skipping_) keepRecordBytes();
    damage(trcFaultRecords(b, bad), b.offset);
  }
}

// The stored bytes of the block's records copied out of the walker's buffer,
// so that the events of the block keep their values until the next call.
void TrcDecoder::keepRecordBytes() {
  size_t total = 0;
  for (const TrcRecord &r : records_) total += r.length;
  recordBytes_.resize(total);
  size_t at = 0;
  for (TrcRecord &r : records_) {
    if (r.length > 0) memcpy(recordBytes_.data() + at, r.value, r.length);
    r.value = recordBytes_.data() + at;
    at += r.length;
  }
}

int TrcDecoder::skipSpan(uint64_t from, uint64_t bytes, int64_t *ms, size_t most, size_t *timed) {
  *timed = 0;
  bool any = false;
  for (;;) {
    if (skipInPlace(from, bytes, ms, most, timed)) return 0;
    int64_t at = 0;
    const int t = skip(&at);
    if (t < 0) return any ? 0 : -1;
    any = true;
    if (t) {
      if (ms) ms[*timed] = at;
      ++*timed;
    }
    if (offset() - from >= bytes || *timed >= most) return 0;
  }
}

// The blocks that skip() would decode as timed() does, framed and checked
// in the walker's buffer: enter, message and leave blocks whose records are
// whole, once the label, the placeholders and the first kept block are
// behind. Stops before anything else (strings, controls, damage, the end
// of the buffer), which skip() then decodes. True when it stopped where
// skipSpan() ends.
bool TrcDecoder::skipInPlace(uint64_t from, uint64_t bytes, int64_t *ms, size_t most,
                             size_t *timed) {
  if (ended_ || follow_ || !label_.seen || !keptStarted_ || onlyPlaceholders_) return false;
  const std::span<const uint8_t> w = walker_.unframed();
  const uint8_t *const start = w.data();
  const uint8_t *const end = start + w.size();
  const uint64_t base = walker_.offset();
  // The room a block needs behind it: a record's size is read from five
  // head bytes wherever its head stands.
  const size_t room = LOG_RECORD_HEAD_MAX_SIZE;
  const uint8_t *p = start;
  size_t n = *timed;
  int64_t since = sinceLabel_;
  uint64_t serial = serial_;
  bool sealed = false;
  bool stop = false;
  while (end - p >= LOG_HEAD_MAX_SIZE) {
    const uint8_t header = p[0];
    const int kind = header >> 4;
    if (kind < BLOCK_ENTER || kind > BLOCK_LEAVE) break;
    const uint16_t id = static_cast<uint16_t>(p[1] | (p[2] << 8));
    uint64_t numbers;  // the time delta, then the payload length, low byte first
    memcpy(&numbers, p + LOG_HEAD_MIN_SIZE, 8);
    if constexpr (std::endian::native == std::endian::big) numbers = __builtin_bswap64(numbers);
    const int deltaClass = (header >> 2) & 3;
    const uint32_t deltaBytes = trcClassBytes(deltaClass), lengthBytes = trcClassBytes(header & 3);
    const uint32_t first = static_cast<uint32_t>(numbers & ((uint64_t{1} << (8 * deltaBytes)) - 1));
    const uint32_t length = static_cast<uint32_t>((numbers >> (8 * deltaBytes)) &
                                                  ((uint64_t{1} << (8 * lengthBytes)) - 1));
    const uint8_t *r = p + LOG_HEAD_MIN_SIZE + deltaBytes + lengthBytes;
    const uint8_t *const next = r + length;
    if (length + room > static_cast<size_t>(end - r)) break;
    while (r < next) {
      const uint32_t size = trcRecordSizeAhead(r);
      if (size > static_cast<size_t>(next - r)) break;
      sealed |= trcIsSealedType(r[0] >> 4);
      r += size;
    }
    if (r != next) break;  // damage: skip() tells it
    since += timeDelta(deltaClass, first);
    const int64_t now = labelMs_ + since;
    if (kind == BLOCK_ENTER) {
      TrcFrame &f = openFrame();
      f.serial = ++serial;
      f.epoch = epoch_;
      f.id = id;
      f.lost = false;
      f.enterMs = now;
      f.offset = base + static_cast<uint64_t>(p - start);
    } else if (kind == BLOCK_LEAVE) {
      // The call it closes and those it passes over; their events are not made.
      const size_t at = leftFrame(id);
      if (at < open_) {
        open_ = at;
        if (named_ > at) named_ = at;
      }
    }
    p = next;
    if (ms) ms[n] = now;
    n++;
    if (base + static_cast<uint64_t>(p - start) - from >= bytes || n >= most) {
      stop = true;
      break;
    }
  }
  const uint64_t skipped = n - *timed;
  if (skipped > 0) {
    blocks_ += skipped;
    timedBlocks_ += skipped;
    sinceLabel_ = since;
    nowMs_ = labelMs_ + since;
    serial_ = serial;
    protected_ |= sealed;
    *timed = n;
    walker_.framed(static_cast<size_t>(p - start));
  }
  return stop;
}
