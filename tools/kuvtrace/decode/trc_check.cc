// tools/kuvtrace/decode/trc_check.cc: the fast check: framing and record heads in a
// tight loop over a fixed buffer, with the decoder's rules for each block.
//
// Blocks that lie whole in the buffer are judged where they stand; the rest
// (the first block, blocks across the buffer's end, blocks longer than the
// buffer, the end of the data) go one at a time through the careful path.
#include "trc_check.h"
#include "trc_walk.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "KUVLog/format/kuv_format.h"
#include "trc_record.h"
#include "trc_resync.h"
#include "trc_strings.h"

namespace {

// The longest head; a block whose head might not be whole in the buffer goes
// the careful way.
constexpr size_t kLongestHead = LOG_HEAD_MAX_SIZE;
// Bytes behind the buffer's data that heads and record heads may be read
// ahead into (what they hold does not change a verdict).
constexpr size_t kAhead = 8;
// Larger than any sound control block, so that a block longer than the buffer
// is never one whose payload must be looked at whole.
constexpr size_t kLeastChunk = 512;
static_assert(kLeastChunk > LOG_KEY_INFO_SIZE && kLeastChunk > LOG_LABEL_SIZE);

class Checker {
 public:
  Checker(int fd, std::span<const uint8_t> bytes, size_t chunk)
      : fd_(fd), bytes_(bytes), chunk_(std::max(chunk, kLeastChunk)), buf_(chunk_ + kAhead) {}
  TrcVerdict run();

 private:
  size_t read(uint64_t at, uint8_t *out, size_t size) const;
  uint64_t dataSize() const;
  size_t window(uint64_t at, size_t need);
  bool careful();
  bool judge(const TrcBlock &b);
  static bool wholeRecords(const uint8_t *payload, uint32_t length, uint32_t *bad);
  bool control(const TrcBlock &b);
  bool streamRecords(const TrcBlock &b);
  // The data ends inside the block at at_: the end of the walk, damage only
  // when no label came before or blocks read on behind it.
  bool cut(uint64_t have, uint64_t need) {
    if (verdict_.blocks == 0 || (need > 0 && readsOnBehind()))
      return fail(trcFaultCut(at_, have, need));
    verdict_.cutEnd = {true, at_, have, need};
    return false;
  }
  bool readsOnBehind() const;
  bool fail(TrcFault fault) {
    verdict_.sound = false;
    verdict_.damage = std::move(fault);
    return false;
  }

  int fd_;
  std::span<const uint8_t> bytes_;
  size_t chunk_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;  // data offset of buf_[0]
  size_t have_ = 0;    // bytes of buf_ holding data
  uint64_t at_ = 0;    // data offset of the next block
  uint32_t marks_ = 0;
  TrcVerdict verdict_;
};

size_t Checker::read(uint64_t at, uint8_t *out, size_t size) const {
  if (fd_ < 0) {
    if (at >= bytes_.size()) return 0;
    const size_t n = std::min<uint64_t>(size, bytes_.size() - at);
    memcpy(out, bytes_.data() + at, n);
    return n;
  }
  for (;;) {
    const ssize_t n = pread(fd_, out, size, static_cast<off_t>(at));
    if (n >= 0) {
      trcNoteBytesRead(static_cast<uint64_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return 0;
  }
}

uint64_t Checker::dataSize() const {
  if (fd_ < 0) return bytes_.size();
  struct stat st;
  return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Makes buf_ hold the data from `at` on: at least `need` (at most chunk_)
// bytes unless the data ends first. Returns the bytes held from `at`.
size_t Checker::window(uint64_t at, size_t need) {
  if (at >= base_ && at + need <= base_ + have_) return base_ + have_ - at;
  size_t keep = 0;
  if (at >= base_ && at < base_ + have_) {
    keep = base_ + have_ - at;
    memmove(buf_.data(), buf_.data() + (at - base_), keep);
  }
  base_ = at;
  have_ = keep;
  while (have_ < chunk_) {
    const size_t n = read(base_ + have_, buf_.data() + have_, chunk_ - have_);
    if (n == 0) break;
    have_ += n;
  }
  return have_;
}

bool Checker::control(const TrcBlock &b) {
  if (!trcControlSound(b)) return fail(trcFaultControl(b));
  if (b.id == CTRL_CYCLE_MARK && ++marks_ > 1) return fail(trcFaultSecondMark(b));
  if (b.id == CTRL_LABEL) {
    if (!trcLabelSigned(b.payload)) return fail(trcFaultUnsigned(b));
    // Only the first block may be a label: a later one stands past offset 0.
    if (b.offset != 0) return fail(trcFaultLabelInside(b));
  }
  return true;
}

// Whether `length` bytes at `payload` (in buf_) are whole records; when not,
// `*bad` is the offset in the payload of the one that runs past.
inline bool Checker::wholeRecords(const uint8_t *payload, uint32_t length, uint32_t *bad) {
  uint32_t q = 0;
  while (q < length) {
    const uint32_t size = trcRecordSizeAhead(payload + q);
    if (size > length - q) {
      *bad = q;
      return false;
    }
    q += size;
  }
  return true;
}

// The rules for a block whose payload is in buf_.
bool Checker::judge(const TrcBlock &b) {
  if (b.kind >= BLOCK_ENTER) {
    uint32_t bad = 0;
    return wholeRecords(b.payload, b.length, &bad) ||
           fail(trcFaultRecords(b, b.offset + b.headSize + bad));
  }
  if (b.kind != BLOCK_CONTROL) return trcStringIdSound(b.id) || fail(trcFaultStringId(b));
  return control(b);
}

// The records of a timed block longer than the buffer, which the data holds.
bool Checker::streamRecords(const TrcBlock &b) {
  const uint64_t end = b.offset + b.headSize + b.length;
  uint64_t r = b.offset + b.headSize;
  while (r < end) {
    window(r, LOG_RECORD_HEAD_MAX_SIZE);
    const uint64_t left = end - r;
    const uint32_t size =
        trcRecordSize(buf_.data() + (r - base_),
                      static_cast<uint32_t>(std::min<uint64_t>(left, LOG_RECORD_HEAD_MAX_SIZE)));
    if (size > left) return fail(trcFaultRecords(b, r));
    r += size;
  }
  return true;
}

// Frames and judges the block at at_ whatever its size or place. False when
// the walk is over: at the end of the data, or with the damage in verdict_.
bool Checker::careful() {
  size_t held = window(at_, kLongestHead);
  if (held == 0) return false;
  const uint8_t *p = buf_.data() + (at_ - base_);
  if (!trcKnownKind(p[0])) return fail(trcFaultUnknownKind(at_, p[0]));
  const uint32_t headSize = trcHeadSize(p[0]);
  if (held < headSize) return cut(held, 0);
  TrcBlock b;
  trcParseHead(p, at_, b);
  const uint64_t total = headSize + static_cast<uint64_t>(b.length);
  if (trcIsCoverHead(b)) {
    // Only as the last block, whole or cut by the end of the data.
    const uint64_t size = dataSize();
    if (at_ + total >= size) {
      if (verdict_.blocks == 0) return fail(trcFaultNoLabel(b));
      verdict_.cover = {true, at_, size - at_};
      return false;
    }
  }
  if (total <= chunk_) {
    held = window(at_, total);
    if (held < total) return cut(held, total);
    b.payload = buf_.data() + (at_ - base_) + headSize;
  } else {
    const uint64_t size = dataSize();
    if (at_ + total > size) return cut(size > at_ ? size - at_ : 0, total);
    b.payload = nullptr;
  }
  if (verdict_.blocks == 0 && !trcOpensFile(b)) return fail(trcFaultNoLabel(b));
  if (b.payload) {
    if (!judge(b)) return false;
  } else if (b.kind >= BLOCK_ENTER) {
    if (!streamRecords(b)) return false;
  } else if (b.kind != BLOCK_CONTROL) {
    if (!trcStringIdSound(b.id)) return fail(trcFaultStringId(b));
  } else {
    return fail(trcFaultControl(b));  // longer than any sound control block
  }
  verdict_.blocks++;
  at_ += total;
  return true;
}

// Whether blocks read on behind the block at at_ that the data cuts: then
// its head was damaged (its length runs past the data) rather than the file
// cut by its writer's death, as the decoder judges it. Only a file that ends
// in a cut block gets here, so the strings defined before it are gathered by
// a second walk rather than in the tight loop.
bool Checker::readsOnBehind() const {
  std::unique_ptr<TrcWalker> walker =
      fd_ >= 0 ? std::make_unique<TrcWalker>(fd_) : std::make_unique<TrcWalker>(bytes_);
  TrcStrings strings;
  TrcBlock b;
  while (walker->offset() < at_ && walker->next(b) == TrcWalk::Block) {
    if (b.kind != BLOCK_STRING && b.kind != BLOCK_SUBSTRING) continue;
    const bool substring = b.kind == BLOCK_SUBSTRING;
    strings.define(b.id, substring, static_cast<uint16_t>(substring ? b.first : 0),
                   std::string_view(reinterpret_cast<const char *>(b.payload), b.length));
  }
  return trcResyncFind(*walker, at_ + 1, strings) != UINT64_MAX;
}

TrcVerdict Checker::run() {
  if (window(0, 1) == 0) {
    fail(trcFaultEmpty());
    return verdict_;
  }
  while (careful()) {
    // A block longer than the buffer leaves the walk behind what it holds.
    if (at_ < base_ || at_ - base_ > have_) continue;
    // The blocks that lie whole in the buffer behind the one just judged.
    // Only what is sound is passed here; anything else (control blocks too)
    // stops this loop and is judged again, with its reason, by careful().
    const uint8_t *const data = buf_.data();
    const size_t have = have_;
    size_t pos = at_ - base_;
    uint64_t blocks = verdict_.blocks;
    while (have - pos >= kLongestHead) {
      const uint8_t *const p = data + pos;
      TrcBlock b;
      trcParseHeadAhead(p, 0, b);
      const uint64_t total = b.headSize + static_cast<uint64_t>(b.length);
      if (total > have - pos) break;
      if (b.kind >= BLOCK_ENTER) {
        uint32_t bad;
        if (b.kind > BLOCK_LEAVE || !wholeRecords(p + b.headSize, b.length, &bad)) break;
      } else if (b.kind == BLOCK_CONTROL || !trcStringIdSound(b.id) || b.id == LOG_COVER_ID) {
        break;
      }
      blocks++;
      pos += total;
    }
    verdict_.blocks = blocks;
    at_ = base_ + pos;
  }
  return verdict_;
}

}  // namespace

TrcVerdict trcCheckFile(int fd, size_t chunk) {
  return Checker(fd, {}, chunk).run();
}

TrcVerdict trcCheckBytes(std::span<const uint8_t> bytes, size_t chunk) {
  return Checker(-1, bytes, chunk).run();
}
