// tools/kuvtrace/decode/trc_walk.h: the streaming walker over the blocks of one trace file.
//
// Frames blocks (head, then payload) from a file descriptor or from bytes in
// memory through one buffer that holds little more than the block in hand. It
// never reads past the data and never looks inside a payload: records,
// strings, times and pairing are trc_decode's business.
#ifndef KUVTRACE_TRC_WALK_H
#define KUVTRACE_TRC_WALK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <bit>
#include <span>
#include <vector>

#include "KUVLog/format/kuv_format.h"

// Where a walker over a file takes its descriptor each time it reads: the
// owner may close the file between reads (many files read side by side) and
// open it again when asked.
class TrcFdSource {
 public:
  // The file's open descriptor, or -1 when it cannot be had (the walk then
  // sees the data end there).
  virtual int descriptor() = 0;

 protected:
  ~TrcFdSource() = default;
};

// One framed block. `payload` points into the walker's buffer and stays valid
// until the next call of TrcWalker::next or restart.
struct TrcBlock {
  uint64_t offset;         // file offset of the header byte
  uint8_t header;          // the header byte as it stands
  int kind;                // bits 7-4 of the header byte
  int firstClass;          // size class of the first number (0-3)
  int lengthClass;         // size class of the payload length (0-3)
  uint16_t id;             // block id
  uint32_t first;          // the first number's stored bytes, zero-extended
  uint32_t length;         // payload length
  uint32_t headSize;       // 3 to 11
  const uint8_t *payload;  // `length` bytes
};

enum class TrcWalk {
  Block,    // a whole block was framed
  End,      // the data ends exactly at a block boundary
  Partial,  // the data ends inside a block (truncated, or still being written)
  Unknown,  // a header byte with a kind that is never written (6 to 15)
  Cover,    // the last block is the mapped writer's cover (trcIsCoverHead)
};

// The mapped writer keeps its file longer than its content: behind the last
// block one cover (LOG_COVER_ID) runs to the end of the space reserved ahead
// (or past the end of the file while the file is being extended). Only as the
// last block is such a definition a cover; the blocks that follow later are
// stored over it, in place.
inline bool trcIsCoverHead(const struct TrcBlock &b);

// Where a cover was found and how much of the file it covers.
struct TrcCover {
  bool seen = false;
  uint64_t offset = 0;
  uint64_t bytes = 0;  // from its offset to the end of the file
};

inline bool trcIsCoverHead(const TrcBlock &b) {
  return b.kind == BLOCK_STRING && b.id == LOG_COVER_ID && b.firstClass == 0 &&
         b.lengthClass == LOG_SIZE_CLASS_WHOLE && b.length >= LOG_COVER_LEAST;
}

// The number of bytes a number of `sizeClass` (0-3) takes in a block head:
// 0, 1, 2 or 4.
inline uint32_t trcClassBytes(int sizeClass) {
  return (1u << (sizeClass & 3)) >> 1;
}

// The length of the head that begins with `header`: LOG_HEAD_MIN_SIZE to
// LOG_HEAD_MAX_SIZE bytes.
inline uint32_t trcHeadSize(uint8_t header) {
  return LOG_HEAD_MIN_SIZE + trcClassBytes((header >> 2) & 3) + trcClassBytes(header & 3);
}

// Fills every field of `block` but `payload` from the head at `p`, reading
// LOG_HEAD_MAX_SIZE bytes from `p` whatever the head's length (the bytes behind a short
// head do not change the result). The framing every reader of blocks shares.
inline void trcParseHeadAhead(const uint8_t *p, uint64_t offset, TrcBlock &block) {
  const uint8_t header = p[0];
  block.offset = offset;
  block.header = header;
  block.kind = header >> 4;
  block.firstClass = (header >> 2) & 3;
  block.lengthClass = header & 3;
  block.id = static_cast<uint16_t>(p[1] | (p[2] << 8));
  uint64_t numbers;  // the first number, then the payload length, low byte first
  memcpy(&numbers, p + LOG_HEAD_MIN_SIZE, 8);
  if constexpr (std::endian::native == std::endian::big) numbers = __builtin_bswap64(numbers);
  const uint32_t firstBytes = trcClassBytes(block.firstClass);
  const uint32_t lengthBytes = trcClassBytes(block.lengthClass);
  block.first = static_cast<uint32_t>(numbers & ((uint64_t{1} << (8 * firstBytes)) - 1));
  block.length = static_cast<uint32_t>((numbers >> (8 * firstBytes)) &
                                       ((uint64_t{1} << (8 * lengthBytes)) - 1));
  block.headSize = LOG_HEAD_MIN_SIZE + firstBytes + lengthBytes;
}

// The same for a head at `p` that may be all there is: `p` must hold
// trcHeadSize(p[0]) bytes.
inline void trcParseHead(const uint8_t *p, uint64_t offset, TrcBlock &block) {
  uint8_t head[LOG_HEAD_MAX_SIZE] = {};
  memcpy(head, p, trcHeadSize(p[0]));
  trcParseHeadAhead(head, offset, block);
}

// Block kinds above LOG_LAST_KIND are never written.
inline bool trcKnownKind(uint8_t header) {
  return (header >> 4) <= LOG_LAST_KIND;
}

// A 64-bit hash of a byte sequence fed in pieces of any size: the same bytes
// give the same value however they are cut. Eight bytes at a time.
class TrcHash {
 public:
  void add(const uint8_t *p, size_t n) {
    while (n > 0 && fill_ != 0) {
      word_ |= static_cast<uint64_t>(*p++) << (8 * fill_++);
      n--;
      if (fill_ == 8) {
        mix(word_);
        word_ = 0;
        fill_ = 0;
      }
    }
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      mix(w);
    }
    for (; n > 0; n--) word_ |= static_cast<uint64_t>(*p++) << (8 * fill_++);
  }
  uint64_t value() const {
    uint64_t h = h_ ^ (word_ * 0x9e3779b97f4a7c15ull) ^ fill_;
    h ^= h >> 32;
    return h * 0xd6e8feb86659fd93ull;
  }

 private:
  void mix(uint64_t w) {
    h_ = (h_ ^ w) * 0x100000001b3ull;
    h_ ^= h_ >> 29;
  }
  uint64_t h_ = 0xcbf29ce484222325ull;
  uint64_t word_ = 0;
  unsigned fill_ = 0;
};

// Whether a follower hashes the block to find it again after a rewrite:
// every block but string definitions, since a rewrite adds placeholders and
// pads (definitions nothing reads) among the blocks it keeps.
bool trcHashedKind(const TrcBlock &b);

class TrcWalker {
 public:
  // Walks the file open on `fd` from offset 0 with positioned reads (the
  // descriptor's position is not used); `fd` stays the caller's. `chunk` is
  // the size of one read.
  explicit TrcWalker(int fd, size_t chunk = 1 << 20);
  // The same for a file whose descriptor `source` hands out at each read.
  explicit TrcWalker(TrcFdSource &source, size_t chunk = 1 << 20);
  // Walks a copy of `bytes`.
  explicit TrcWalker(std::span<const uint8_t> bytes);
  TrcWalker(const TrcWalker &) = delete;
  TrcWalker &operator=(const TrcWalker &) = delete;

  // Frames the next block into `block`. On Cover the head is in `block`,
  // `cover()` says where it stands, and what was read from its offset on is
  // forgotten (the writer stores the next blocks over it: a later call reads
  // them afresh). On Partial, Unknown and Cover nothing is consumed: `offset()` is the start of the
  // offending block, `partialHave` and `partialNeed` say how much of it the data holds and how long
  // its head says it is (0 when the head itself is cut). After Partial on a file that grows,
  // calling next again picks the block up.
  TrcWalk next(TrcBlock &block);
  // File offset of the next block.
  uint64_t offset() const { return base_ + pos_; }
  // The bytes read and not yet framed, from offset() on, for a caller that
  // frames enter, message and leave blocks in place as next() would (they
  // are never a cover); none while the label is watched.
  std::span<const uint8_t> unframed() const {
    if (watch_) return {};
    return {buf_.data() + pos_, end_ - pos_};
  }
  // Moves past `n` bytes of unframed() that the caller framed as whole
  // blocks of those kinds.
  void framed(size_t n) {
    pos_ += n;
    partialHave_ = partialNeed_ = 0;
  }
  uint64_t partialHave() const { return partialHave_; }
  uint64_t partialNeed() const { return partialNeed_; }
  const TrcCover &cover() const { return cover_; }
  // Starts again at offset 0 (a file rewritten in place); memory sources too.
  void restart();
  // Reads `size` bytes at `at` without moving the walk; the number of bytes
  // read, 0 on failure.
  size_t peek(uint64_t at, uint8_t *out, size_t size) const;
  // The length of the data: the file's size now, or the bytes given.
  uint64_t size() const;
  // Goes on at `offset` (a resynchronisation after damage), forward or back.
  void skipTo(uint64_t offset);

  // Follow mode. With the label watched, every read of new data is followed
  // by a look at the label's bytes at offset 0: when they are no longer the label
  // read first, the file was rewritten in place, the bytes of that read are
  // dropped (they may be of the new layout) and the data ends for the walk
  // until rebase() or restart(). A file found shorter than what was read was
  // rewritten too.
  void watchLabel() { watch_ = true; }
  bool labelChanged() const { return labelChanged_; }
  // Goes on at `offset` of the rewritten file; the blocks before `offset`
  // count as walked. The label to watch is `label` (LOG_LABEL_SIZE bytes)
  // when given: the one the file had before `offset` was looked for in it,
  // so that a rewrite begun since is noticed at the next read. Without it,
  // the label the file has now, which is sound only when nothing was read
  // from the file since the rewrite was noticed.
  void rebase(uint64_t offset, const uint8_t *label = nullptr);
  // A 64-bit hash of the bytes of every block framed since the last
  // hashFrom() that trcHashedKind takes, and the number of those bytes, so
  // that a follower can find the blocks again in a rewritten file.
  void hashFrom() {
    hash_ = TrcHash();
    hashed_ = 0;
  }
  uint64_t hash() const { return hash_.value(); }
  uint64_t hashed() const { return hashed_; }
  // Its reads are left out of trcBytesReadSoFar: a second reading of bytes
  // that another walker counted.
  void uncounted() { counted_ = false; }
  // Lets go of the descriptor (a follower keeps a bounded number open) and
  // of the buffer but for the bytes not yet framed; attach() takes a
  // descriptor of the same file again and reads on where the walk stands.
  void detach();
  void attach(int fd);

 private:
  bool fill(size_t need);
  TrcWalk frame(TrcBlock &block);
  size_t settled(int fd, uint64_t offset, size_t got);
  bool headStill(uint64_t at, uint32_t size) const;
  void forgetFrom(uint64_t at);
  bool dataHolds(uint64_t end);
  bool inMemory() const { return !file_; }
  int descriptor() const { return source_ ? source_->descriptor() : fd_; }
  bool labelStillThere();

  int fd_;
  bool file_ = false;
  TrcFdSource *source_ = nullptr;
  size_t chunk_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;          // next unread byte in buf_
  size_t end_ = 0;          // bytes of buf_ holding data
  uint64_t base_ = 0;       // file offset of buf_[0]
  uint64_t knownSize_ = 0;  // file size at the last look
  bool endSeen_ = false;    // the last read came back short, at knownSize_
  uint64_t partialHave_ = 0;
  uint64_t partialNeed_ = 0;
  TrcCover cover_;
  bool reread_ = false;            // the last frame() found a head changed under it
  std::vector<uint8_t> again_;     // a follower's second read (settled)
  uint64_t endedAt_ = UINT64_MAX;  // where the data last ended for the walk
  bool watch_ = false;
  bool haveLabel_ = false;
  bool labelChanged_ = false;
  uint8_t label_[LOG_LABEL_SIZE];
  TrcHash hash_;
  uint64_t hashed_ = 0;
  bool counted_ = true;
};

// Bytes read from trace files by the walkers and checkers of this process so
// far (for progress reports).
uint64_t trcBytesReadSoFar();
void trcNoteBytesRead(uint64_t bytes);

#endif  // KUVTRACE_TRC_WALK_H
