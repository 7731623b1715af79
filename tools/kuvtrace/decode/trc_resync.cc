// tools/kuvtrace/decode/trc_resync.cc: the search for consistent blocks behind
// damage, through one window of the data read ahead.
#include "trc_resync.h"

#include <set>
#include <vector>

#include "KUVLog/format/kuv_format.h"
#include "trc_damage.h"
#include "trc_record.h"

namespace {

// Tries an offset by framing blocks one after another from it, until enough have passed or one
// reads wrongly. A search repeats this at each offset in turn and keeps the first that passes.
// Window supplies the bytes, and a fresh Run for each trial remembers the string ids defined
// inside that trial, on top of those in the caller's table.
constexpr size_t kWindow = 1 << 18;
constexpr uint32_t kLongestPayloadChecked = 1 << 17;

// Bytes of the data from any offset, kWindow at a time.
class Window {
 public:
  Window(const TrcWalker &walker) : walker_(walker), size_(walker.size()) {}
  uint64_t size() const { return size_; }
  // `n` bytes at `at`, or nullptr when the data does not hold them.
  const uint8_t *at(uint64_t at, size_t n) {
    if (at + n > size_) return nullptr;
    // A refill starts at the requested offset and may move the buffer, so a returned pointer is
    // good only until the next call.
    if (at < base_ || at + n > base_ + buf_.size()) {
      buf_.resize(n > kWindow ? n : kWindow);
      // The second resize trims the buffer to what was actually read, which the range check above
      // relies on.
      buf_.resize(walker_.peek(at, buf_.data(), buf_.size()));
      base_ = at;
      if (buf_.size() < n) return nullptr;
    }
    return buf_.data() + (at - base_);
  }

 private:
  const TrcWalker &walker_;
  uint64_t size_;
  uint64_t base_ = 0;
  std::vector<uint8_t> buf_;
};

class Run {
 public:
  Run(const TrcStrings &strings) : strings_(strings) {}
  bool defined(uint32_t id) const { return strings_.find(id) != nullptr || defs_.count(id); }
  bool idUsable(uint32_t id) const { return id == 0 || id == STALE_ID || defined(id); }
  // Whether the block at `at` reads as written; its length in *total.
  bool sane(Window &w, uint64_t at, uint64_t *total) {
    const uint8_t *p = w.at(at, LOG_HEAD_MIN_SIZE);
    if (!p || !trcKnownKind(p[0])) return false;
    const uint32_t headSize = trcHeadSize(p[0]);
    if (!(p = w.at(at, headSize))) return false;
    TrcBlock b;
    trcParseHead(p, at, b);
    *total = headSize + static_cast<uint64_t>(b.length);
    if (at + *total > w.size()) return false;
    switch (b.kind) {
      case BLOCK_CONTROL:
        return trcControlSound(b) && b.id != CTRL_LABEL;
      case BLOCK_STRING:
      case BLOCK_SUBSTRING:
        if (!trcStringIdSound(b.id)) return false;
        if (b.kind == BLOCK_STRING ? b.firstClass != 0
                                   : !trcStringIdSound(b.first) || !defined(b.first))
          return false;
        // Definitions count only from here on, so a block that uses an id before its definition in
        // the run fails the trial.
        defs_.insert(b.id);
        return true;
      default:
        break;
    }
    // A stale id passes for other kinds but not for output blocks; id 0 passes for both.
    if (b.kind == BLOCK_OUTPUT ? b.id == STALE_ID || !idUsable(b.id) : !idUsable(b.id))
      return false;
    // Payloads over 128 KiB are accepted on their head alone, which bounds what one block can make
    // a trial read.
    if (b.length > kLongestPayloadChecked) return true;
    const uint8_t *payload = w.at(at + headSize, b.length);
    if (b.length && !payload) return false;
    records_.clear();
    uint64_t bad;
    if (!trcParseRecords(payload, b.length, at + headSize, records_, &bad)) return false;
    for (const TrcRecord &r : records_)
      if (r.nameId != 0 && !defined(r.nameId)) return false;
    return true;
  }

 private:
  const TrcStrings &strings_;
  std::set<uint32_t> defs_;
  std::vector<TrcRecord> records_;
};

bool holds(Window &w, uint64_t at, const TrcStrings &strings, int leastToEnd) {
  Run run(strings);
  for (int n = 0; n < kTrcResyncBlocks; n++) {
    // With leastToEnd 3, three blocks ending exactly at the end pass and two do not.
    if (at == w.size()) return n >= leastToEnd;
    uint64_t total;
    if (!run.sane(w, at, &total)) return false;
    at += total;
  }
  return true;
}

}  // namespace

bool trcResyncHolds(const TrcWalker &walker, uint64_t at, const TrcStrings &strings,
                    int leastToEnd) {
  Window w(walker);
  return holds(w, at, strings, leastToEnd);
}

uint64_t trcResyncFind(const TrcWalker &walker, uint64_t from, const TrcStrings &strings) {
  Window w(walker);
  // The step is one byte because damage leaves no alignment to rely on.
  for (uint64_t at = from; at < w.size(); at++)
    if (holds(w, at, strings, 3)) return at;
  return UINT64_MAX;
}
