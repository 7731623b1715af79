// tools/kuvtrace/decode/trc_walk.cc: framing of blocks from a file or from memory.
//
// The size of a block is known from its head alone, so a block is only asked
// for once the file is known to hold all of it: a damaged length can make the
// walker report a cut block, never allocate or read past the data.
#include "trc_walk.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<uint64_t> bytesRead{0};

}  // namespace

uint64_t trcBytesReadSoFar() {
  return bytesRead.load(std::memory_order_relaxed);
}

void trcNoteBytesRead(uint64_t bytes) {
  bytesRead.fetch_add(bytes, std::memory_order_relaxed);
}

bool trcHashedKind(const TrcBlock &b) {
  return b.kind != BLOCK_STRING && b.kind != BLOCK_SUBSTRING;
}

TrcWalker::TrcWalker(int fd, size_t chunk)
    : fd_(fd), file_(true), chunk_(chunk < 4096 ? 4096 : chunk) {}

TrcWalker::TrcWalker(TrcFdSource &source, size_t chunk)
    : fd_(-1), file_(true), source_(&source), chunk_(chunk < 4096 ? 4096 : chunk) {}

TrcWalker::TrcWalker(std::span<const uint8_t> bytes)
    : fd_(-1),
      chunk_(0),
      buf_(bytes.begin(), bytes.end()),
      end_(bytes.size()),
      knownSize_(bytes.size()) {}

void TrcWalker::restart() {
  hashFrom();
  rebase(0);
  if (buf_.size() > 4 * chunk_) {
    buf_.clear();
    buf_.shrink_to_fit();
  }
}

void TrcWalker::skipTo(uint64_t offset) {
  partialHave_ = partialNeed_ = 0;
  if (!file_) {
    pos_ = offset < end_ ? offset : end_;
    return;
  }
  if (offset >= base_ && offset <= base_ + end_) {
    pos_ = offset - base_;
    return;
  }
  base_ = offset;
  pos_ = end_ = 0;
  knownSize_ = 0;
  endSeen_ = false;
  if (buf_.size() > 4 * chunk_) {
    buf_.clear();
    buf_.shrink_to_fit();
  }
}

void TrcWalker::rebase(uint64_t offset, const uint8_t *label) {
  haveLabel_ = labelChanged_ = false;
  partialHave_ = partialNeed_ = 0;
  cover_ = {};
  endedAt_ = UINT64_MAX;
  base_ = offset;
  pos_ = end_ = 0;
  knownSize_ = 0;
  endSeen_ = false;
  if (!file_) {
    base_ = 0;
    end_ = knownSize_ = buf_.size();
    pos_ = offset < end_ ? offset : end_;
    return;
  }
  if (label != nullptr) {
    memcpy(label_, label, sizeof label_);
    haveLabel_ = true;
    return;
  }
  labelStillThere();  // takes the new label
}

void TrcWalker::detach() {
  if (!file_) return;
  if (pos_ > 0) {
    memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    base_ += pos_;
    pos_ = 0;
  }
  buf_.resize(end_);
  buf_.shrink_to_fit();
  fd_ = -1;
}

void TrcWalker::attach(int fd) {
  fd_ = fd;
}

uint64_t TrcWalker::size() const {
  if (!file_) return end_;
  struct stat st;
  const int fd = descriptor();
  return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : knownSize_;
}

// After a read: whether offset 0 still holds the label the walk began with.
bool TrcWalker::labelStillThere() {
  if (!watch_ || labelChanged_) return !labelChanged_;
  uint8_t now[LOG_LABEL_SIZE];
  const bool whole = peek(0, now, sizeof now) == sizeof now;
  if (!haveLabel_) {
    if (whole) memcpy(label_, now, sizeof now);
    haveLabel_ = whole;
    return true;
  }
  labelChanged_ = !whole || memcmp(now, label_, sizeof now) != 0;
  return !labelChanged_;
}

size_t TrcWalker::peek(uint64_t at, uint8_t *out, size_t size) const {
  if (inMemory()) {
    if (at >= end_) return 0;
    size_t n = end_ - at < size ? end_ - at : size;
    memcpy(out, buf_.data() + at, n);
    return n;
  }
  const int fd = descriptor();
  if (fd < 0) return 0;
  ssize_t n = pread(fd, out, size, static_cast<off_t>(at));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether the data reaches file offset `end`; for a file, looks at its size
// again only when the last look says no, so a growing file is seen growing.
bool TrcWalker::dataHolds(uint64_t end) {
  if (end <= knownSize_) return true;
  if (inMemory() || labelChanged_) return false;
  // A read that came back short said where the data ends: no need to look
  // again right behind it.
  if (endSeen_) {
    endSeen_ = false;
    return false;
  }
  const int fd = descriptor();
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  knownSize_ = static_cast<uint64_t>(st.st_size);
  // Shorter than what was read: cut under the walk, so rewritten.
  if (watch_ && knownSize_ < base_ + end_) labelChanged_ = true;
  return end <= knownSize_ && !labelChanged_;
}

// Makes `need` bytes from pos_ available in buf_; false when the data ends
// first. The caller has checked with dataHolds that they exist.
bool TrcWalker::fill(size_t need) {
  while (end_ - pos_ < need) {
    if (inMemory() || labelChanged_) return false;
    // A chunk at a time, but not past the data known to be there and one
    // byte more: a small file costs its own size, however many files are read
    // side by side, and a short read tells that the data ends.
    size_t want = need > chunk_ ? need : chunk_;
    const uint64_t known = knownSize_ > base_ + pos_ ? knownSize_ - (base_ + pos_) : 0;
    if (want > known + 1 && known >= need) want = static_cast<size_t>(known + 1);
    if (pos_ > 0 && buf_.size() - pos_ < want) {
      memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      base_ += pos_;
      pos_ = 0;
    }
    if (buf_.size() < pos_ + want) {
      buf_.resize(pos_ + want);
    } else if (pos_ == 0 && buf_.size() > 4 * chunk_ && want <= chunk_) {
      // A buffer left large by one big block goes back to its usual size.
      buf_.resize(chunk_);
      buf_.shrink_to_fit();
    }
    const int fd = descriptor();
    if (fd < 0) return false;
    // end_ - pos_ < need <= buf_.size() - pos_, so there is room to read into.
    const size_t ask = buf_.size() - end_;
    ssize_t got = pread(fd, buf_.data() + end_, ask, static_cast<off_t>(base_ + end_));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      // Nothing where the last look at the size saw data: the file was cut
      // since. The next look takes its size again, and a follower sees it
      // cut under the walk rather than waiting there for ever.
      knownSize_ = base_ + end_;
      endSeen_ = false;
      return false;
    }
    if (got < 0) return false;
    if (counted_) trcNoteBytesRead(static_cast<uint64_t>(got));
    if (watch_) {
      got = static_cast<ssize_t>(settled(fd, base_ + end_, static_cast<size_t>(got)));
      if (got == 0) return false;
    }
    if (!labelStillThere()) return false;  // what was read may be of the new layout
    end_ += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < ask) {
      knownSize_ = base_ + end_;
      endSeen_ = true;
    } else if (base_ + end_ > knownSize_) {
      knownSize_ = base_ + end_;
    }
  }
  return true;
}

// A follower reads files while they are written. The mapped writer stores a
// block into its file's page cache while a read may be copying the same
// bytes, and one read's copy has no order: it may hold a block's head as it
// is now and the bytes behind it as they were. Of the `got` bytes just read
// into the buffer at `offset`, only the part that a second read, begun after
// the first ended, gives the same counts: whatever one read saw stored, the
// second sees with everything stored before it. Returns that part's length.
size_t TrcWalker::settled(int fd, uint64_t offset, size_t got) {
  again_.resize(got);
  ssize_t second;
  do {
    second = pread(fd, again_.data(), got, static_cast<off_t>(offset));
  } while (second < 0 && errno == EINTR);
  if (second <= 0) return 0;
  trcNoteBytesRead(static_cast<uint64_t>(second));
  const uint8_t *first = buf_.data() + end_;
  const size_t both = static_cast<size_t>(second) < got ? static_cast<size_t>(second) : got;
  return static_cast<size_t>(std::mismatch(first, first + both, again_.data()).first - first);
}

// Whether the `size` head bytes at `at` in the file are those in the buffer.
bool TrcWalker::headStill(uint64_t at, uint32_t size) const {
  uint8_t now[LOG_HEAD_MAX_SIZE];
  return peek(at, now, size) == size && memcmp(now, buf_.data() + pos_, size) == 0;
}

// Drops what was read from file offset `at` (the walk's position) on, so that
// the next call reads it from the file again.
void TrcWalker::forgetFrom(uint64_t at) {
  end_ = pos_;
  knownSize_ = at;
  endSeen_ = false;
}

TrcWalk TrcWalker::next(TrcBlock &block) {
  // The usual case at once: a whole block in the buffer, for a walk that
  // watches no label. frame() would find the same; what it looks at more
  // (the end of the data, a cover, a head the writer may be moving: all
  // behind a header byte 0x13) it leaves to frame().
  if (!watch_ && end_ - pos_ >= 11) {
    const uint8_t *p = buf_.data() + pos_;
    if (trcKnownKind(p[0]) && p[0] != 0x13) {
      trcParseHeadAhead(p, base_ + pos_, block);
      const uint64_t total = static_cast<uint64_t>(block.headSize) + block.length;
      if (total <= end_ - pos_) {
        partialHave_ = partialNeed_ = 0;
        block.payload = p + block.headSize;
        pos_ += total;
        return TrcWalk::Block;
      }
    }
  }
  // A head read again is read at once: the store that moved the cover is
  // long done by then.
  TrcWalk walk = TrcWalk::Partial;
  for (int tries = 0; tries < 4; tries++) {
    reread_ = false;
    walk = frame(block);
    if (!reread_) break;
  }
  return walk;
}

TrcWalk TrcWalker::frame(TrcBlock &block) {
  partialHave_ = partialNeed_ = 0;
  const uint64_t at = offset();
  if (!dataHolds(at + 1) || !fill(1)) {
    endedAt_ = at;
    return TrcWalk::End;
  }
  const uint8_t header = buf_[pos_];
  if (!trcKnownKind(header)) return TrcWalk::Unknown;
  const uint32_t headSize = trcHeadSize(header);
  if (!dataHolds(at + headSize) || !fill(headSize)) {
    partialHave_ = knownSize_ > at ? knownSize_ - at : 0;
    return TrcWalk::Partial;
  }
  // Where a follower's data last ended (the end of the file, or the mapped
  // writer's cover), the next block stands, or the cover again. Zeros there
  // (a control block of id 0, never written) are the space the mapped writer
  // reserved in a file that was cut back, rewritten in place and reserved
  // again between two looks, with a label that may read as before: the file
  // was rewritten.
  if (watch_ && at == endedAt_ && header == 0 && buf_[pos_ + 1] == 0 && buf_[pos_ + 2] == 0) {
    labelChanged_ = true;
    forgetFrom(at);
    return TrcWalk::End;
  }
  // A read that passed the place where the mapped writer's cover stood while
  // one store moved it may hold the cover's first byte as it was (a cover's
  // head always begins LOG_COVER_HEADER) and some of the rest as they are now: such a
  // head is read again before it is believed, and where it has changed, what
  // was read from it on is read anew at the next call.
  if (header == LOG_COVER_HEADER && !inMemory() && !headStill(at, headSize)) {
    forgetFrom(at);
    reread_ = true;
    return TrcWalk::Partial;
  }
  if (end_ - pos_ >= LOG_HEAD_MAX_SIZE)
    trcParseHeadAhead(buf_.data() + pos_, at, block);
  else
    trcParseHead(buf_.data() + pos_, at, block);
  const uint64_t total = static_cast<uint64_t>(headSize) + block.length;
  // A cover is the last block, whole or cut by the end of the file. The
  // mapped writer makes its cover claim a new end before it extends the file
  // to it, so for a file the size is taken first and the head read again
  // after: a cover still there then claims at least that size. In the other
  // order, a claim read before an extension and a size read after it would
  // make the cover a block like any other, and the walk would step over the
  // blocks the writer stores into it next.
  bool last = false;
  uint64_t dataEnd = knownSize_;
  if (trcIsCoverHead(block) && !inMemory()) {
    dataEnd = size();
    if (!headStill(at, headSize)) {
      forgetFrom(at);
      reread_ = true;
      return TrcWalk::Partial;
    }
    last = at + total + 1 > dataEnd;
  } else if (trcIsCoverHead(block)) {
    last = !dataHolds(at + total + 1);
  }
  if (last && !labelChanged_) {
    cover_ = {true, at, dataEnd > at ? dataEnd - at : 0};
    endedAt_ = at;
    if (!inMemory()) forgetFrom(at);
    return TrcWalk::Cover;
  }
  if (!dataHolds(at + total) || !fill(total)) {
    partialHave_ = knownSize_ > at ? knownSize_ - at : 0;
    partialNeed_ = total;
    return TrcWalk::Partial;
  }
  block.payload = buf_.data() + pos_ + headSize;
  if (watch_ && trcHashedKind(block)) {
    hash_.add(buf_.data() + pos_, total);
    hashed_ += total;
  }
  pos_ += total;
  return TrcWalk::Block;
}
