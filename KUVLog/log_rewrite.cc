// KUVLog/log_rewrite.cc: moving the rolling part of a trace file to its front,
// in place, so that a process killed at any moment, even inside a write that
// the kernel cut at a page boundary, leaves a file that reads from its label
// to its end as whole blocks, each one as the finished rewrite keeps it.
//
// The model: a write may land as any prefix that ends at a 4096-byte boundary
// of the file; a write that crosses no such boundary lands whole or not at
// all. Between any two writes the file reads: the new label, the
// placeholders, the blocks moved so far, one filler (a string definition of
// an id that no block reads from it) over the bytes no longer needed, and the
// blocks still to move. A step puts its blocks at the filler's head:
//
//   1. the big write: the step's bytes but their first few, then the heads of
//      the next filler behind them, all inside the filler's payload, where no
//      reader looks: any prefix of it leaves the file reading as before;
//   2. the switch: the step's first bytes over the filler's heads, a write of
//      at most 10 bytes that never crosses a page boundary (a filler's heads
//      never do: a small pad block moves the next filler off a page's last
//      bytes), so it lands whole or not at all and takes the step's blocks
//      into the walk, the next filler behind them.
//
// The first switch writes the new label, the placeholders (as many as fit in
// the first page) and the first filler over the old head in one write inside
// the first page. A block longer than the filler cannot move in place (its
// new place overlaps its old one): the part from it on is first copied behind
// the end of the file (relocate), which happens only when a single block is
// about as long as the dropped head, half the maximum file size. When to
// rewrite is log_cycle.cc's business; block layouts are log_format.cc's.
//
// While it rewrites, the thread holds the platform's rewrite mark on the file
// (a lock the kernel drops with the process), so that kuvtrace --follow waits
// for the end of the move instead of guessing it from a pause in the writes.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "KUVLog/platform/log_platform.h"

namespace {

constexpr int32_t kCopyBufferSize = 4096;
constexpr int64_t kPage = 4096;
// A filler is one string definition, or two for the few lengths that no
// single head states: an empty one, then one with a 4-byte length.
constexpr int32_t kMaxFillerHeads =
    LOG_HEAD_MIN_SIZE + LOG_HEAD_MIN_SIZE + LOG_CLASS_BYTES[LOG_SIZE_CLASS_WHOLE];
// Where in a page the heads of a filler may begin, so that they lie in it.
constexpr int64_t kLastHeadAt = kPage - kMaxFillerHeads;
// The longest pad that moves a filler to the next page (see padLength).
constexpr int32_t kMaxPad = kMaxFillerHeads - 1;
// Room a step needs besides its blocks: a pad and the next filler's heads.
constexpr int64_t kStepSpare = kMaxPad + kMaxFillerHeads;
// The filler must take a full buffer of blocks plus the pad and the filler.
constexpr int64_t kMinGap = kCopyBufferSize + kStepSpare;

// The heads of a filler over `gap` bytes: definitions of string `id` whose
// text is whatever lies in those bytes. Returns their length, 0 when no
// filler fits (gaps of 1, 2 and 4 bytes).
int32_t fillerHeads(int64_t gap, uint32_t id, uint8_t out[kMaxFillerHeads]) {
  for (int32_t lead = 0; lead <= LOG_HEAD_MIN_SIZE; lead += LOG_HEAD_MIN_SIZE) {
    for (int32_t lengthBytes : LOG_CLASS_BYTES) {
      const int32_t headSize = LOG_HEAD_MIN_SIZE + lengthBytes;
      const int64_t payload = gap - lead - headSize;
      if (payload < 0 || payload > INT32_MAX) continue;
      if (blockClassBytes(blockSizeClass(static_cast<int32_t>(payload))) != lengthBytes) continue;
      BlockBuffer head;
      int32_t length = 0;
      if (lead != 0) {
        blockInit(&head, BLOCK_STRING, 0, 0, id);
        memcpy(out, head.data, static_cast<size_t>(head.fill));
        length = head.fill;
      }
      blockInit(&head, BLOCK_STRING, 0, static_cast<int32_t>(payload), id);
      memcpy(out + length, head.data, static_cast<size_t>(head.fill));
      return length + head.fill;
    }
  }
  return 0;
}

// The length of the pad block at `at` that puts the next filler's heads
// within one page: 0 where they fit already, else the distance to the next
// page (3 at least, and 5 for 4, which no block has).
int32_t padLength(int64_t at) {
  const int64_t inPage = at % kPage;
  if (inPage <= kLastHeadAt) return 0;
  const int32_t distance = static_cast<int32_t>(kPage - inPage);
  return distance < 3 ? 3 : (distance == 4 ? 5 : distance);
}

bool isDefinition(const BlockHead &head) {
  return head.kind == BLOCK_STRING || head.kind == BLOCK_SUBSTRING;
}

bool readFully(int fd, uint8_t *buffer, int64_t count, int64_t offset) {
  while (count > 0) {
    ssize_t n = pread(fd, buffer, static_cast<size_t>(count), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    count -= n;
    offset += n;
  }
  return true;
}

// One write of up to two pieces at `offset` (the rest follows if the kernel
// takes less, as a regular file rarely does).
bool writeFully(int fd, const void *first, int64_t firstLength, const void *second,
                int64_t secondLength, int64_t offset) {
  const struct iovec pieces[2] = {{const_cast<void *>(first), static_cast<size_t>(firstLength)},
                                  {const_cast<void *>(second), static_cast<size_t>(secondLength)}};
  const int count = secondLength > 0 ? 2 : 1;
  const int64_t total = firstLength + (count == 2 ? secondLength : 0);
  return logWriteWhole(fd, pieces, count, offset, 1, nullptr) == total;
}

// The state of a move: [dest, source) is the filler, a string definition of
// fillerId whose heads (headLength bytes at dest) lie in one page. No moved
// block defines that id, and the blocks still to move define it again before
// they use it, so the filler names nothing that a reader shows (once all
// 65534 ids are taken, the filler takes the last one).
struct Move {
  int fd;
  uint8_t *buffer;  // kCopyBufferSize bytes
  int64_t dest;
  int64_t source;
  int64_t end;      // where the blocks to move end
  int64_t fileEnd;  // where the data in the file ends
  uint32_t fillerId;
  int32_t headLength;
};

uint32_t idAfter(uint32_t id) {
  return id < LOG_MAX_STRING_ID ? id + 1 : LOG_MAX_STRING_ID;
}

// The bytes one step puts at dest: `head` (in memory), then `fileLength`
// bytes of the file from `fileFrom`, then the tail: the pad and the next
// filler's heads.
struct Step {
  const uint8_t *head;
  int64_t headLength;
  int64_t fileFrom;
  int64_t fileLength;
  uint8_t tail[kMaxPad + kMaxFillerHeads];
  int32_t tailLength;
  int64_t length() const { return headLength + fileLength + tailLength; }
};

// Copies the step's bytes [from, to) (to - from at most kCopyBufferSize) to
// `out`.
bool stepBytes(const Move *move, const Step &step, int64_t from, int64_t to, uint8_t *out) {
  for (int64_t at = from; at < to;) {
    if (at < step.headLength) {
      const int64_t n = (to < step.headLength ? to : step.headLength) - at;
      memcpy(out + (at - from), step.head + at, static_cast<size_t>(n));
      at += n;
    } else if (at < step.headLength + step.fileLength) {
      const int64_t stop = step.headLength + step.fileLength;
      const int64_t n = (to < stop ? to : stop) - at;
      if (!readFully(move->fd, out + (at - from), n, step.fileFrom + (at - step.headLength)))
        return false;
      at += n;
    } else {
      const int64_t n = to - at;
      memcpy(out + (at - from), step.tail + (at - step.headLength - step.fileLength),
             static_cast<size_t>(n));
      at += n;
    }
  }
  return true;
}

// Puts `blocks` bytes of blocks (given by `step`) at dest and a new filler of
// `nextId` behind them, up to `newSource`: the big write, then the switch.
// The caller has made sure that the step ends inside the filler.
bool placeStep(Move *move, Step *step, int64_t blocks, int64_t newSource, uint32_t nextId) {
  const int64_t blocksEnd = move->dest + blocks;
  const int32_t pad = padLength(blocksEnd);
  const int32_t padHead = pad > 0 ? fillerHeads(pad, nextId, step->tail) : 0;
  memset(step->tail + padHead, 0, static_cast<size_t>(pad - padHead));
  uint8_t heads[kMaxFillerHeads];
  const int32_t headLength = fillerHeads(newSource - blocksEnd - pad, nextId, heads);
  memcpy(step->tail + pad, heads, static_cast<size_t>(headLength));
  step->tailLength = pad + headLength;

  // The big write, ascending, from behind the filler's heads on.
  const int64_t total = step->length();
  const int64_t switchLength = total < move->headLength ? total : move->headLength;
  if (total == switchLength) {
    // Nothing but the switch.
  } else if (step->fileLength == 0) {
    const int64_t inHead = step->headLength > switchLength ? step->headLength - switchLength : 0;
    const int64_t tailFrom = switchLength > step->headLength ? switchLength - step->headLength : 0;
    if (!writeFully(move->fd, step->head + switchLength, inHead, step->tail + tailFrom,
                    step->tailLength - tailFrom, move->dest + switchLength))
      return false;
  } else {
    for (int64_t at = switchLength; at < total; at += kCopyBufferSize) {
      const int64_t to = total - at < kCopyBufferSize ? total : at + kCopyBufferSize;
      if (!stepBytes(move, *step, at, to, move->buffer) ||
          !writeFully(move->fd, move->buffer, to - at, nullptr, 0, move->dest + at))
        return false;
    }
  }
  // The switch.
  uint8_t first[kMaxFillerHeads];
  if (!stepBytes(move, *step, 0, switchLength, first) ||
      !writeFully(move->fd, first, switchLength, nullptr, 0, move->dest))
    return false;
  move->dest = blocksEnd + pad;
  move->source = newSource;
  move->fillerId = nextId;
  move->headLength = headLength;
  return true;
}

// Whether `blocks` bytes of blocks, with their pad and the next filler's
// heads, fit in the filler when the part behind them starts at `newSource`.
bool stepFits(const Move *move, int64_t blocks, int64_t newSource) {
  const int64_t blocksEnd = move->dest + blocks;
  const int64_t gap = newSource - blocksEnd - padLength(blocksEnd);
  uint8_t heads[kMaxFillerHeads];
  const int32_t headLength = fillerHeads(gap, 0, heads);
  return headLength > 0 && blocksEnd + padLength(blocksEnd) + headLength <= move->source;
}

// A block longer than the filler cannot move: its new place overlaps its old
// one. The part to move, from it to the end, is copied behind the end of the
// file, inside a filler (while that is cut short it is the last block, cut by
// the end of the file); then one switch lengthens the filler at dest over the
// old part and the new filler's heads, so the walk goes on in the copy, and
// the filler is longer than any block there.
bool relocate(Move *move) {
  const int64_t rest = move->end - move->source;
  BlockBuffer head;
  blockInit(&head, BLOCK_STRING, 0, static_cast<int32_t>(rest), move->fillerId);
  const int64_t copyAt = move->fileEnd + head.fill;
  if (copyAt + rest > INT32_MAX || logWithinFileLimit(copyAt + rest) == 0) return false;
  for (int64_t at = 0; at < rest; at += kCopyBufferSize) {
    const int64_t piece = rest - at < kCopyBufferSize ? rest - at : kCopyBufferSize;
    const bool first = at == 0;
    if (!readFully(move->fd, move->buffer, piece, move->source + at) ||
        !writeFully(move->fd, first ? head.data : move->buffer, first ? head.fill : piece,
                    first ? move->buffer : nullptr, first ? piece : 0,
                    first ? move->fileEnd : copyAt + at)) {
      // A copy cut short would take in the blocks written behind it.
      (void)ftruncate(move->fd, move->fileEnd);
      return false;
    }
  }
  // The copy is a whole block now, the file's last.
  move->fileEnd = copyAt + rest;
  uint8_t heads[kMaxFillerHeads];
  const int32_t headLength = fillerHeads(copyAt - move->dest, move->fillerId, heads);
  if (!writeFully(move->fd, heads, headLength, nullptr, 0, move->dest)) return false;
  move->headLength = headLength;
  move->source = copyAt;
  move->end = copyAt + rest;
  return true;
}

// Moves every block of [source, end) to dest. Stops early, with the file
// readable as it stands, when a read or write fails; a block that is cut or
// of an unknown kind ends the part to keep (end becomes source).
void moveBlocks(Move *move) {
  while (move->source < move->end) {
    const int64_t want =
        move->end - move->source < kCopyBufferSize ? move->end - move->source : kCopyBufferSize;
    if (!readFully(move->fd, move->buffer, want, move->source)) return;
    // The longest run of whole blocks that fits, preferring one behind which
    // the next filler needs no pad.
    int64_t used = 0, chosen = 0;
    bool chosenPads = true;
    uint32_t nextId = move->fillerId, chosenId = move->fillerId;
    BlockHead head;
    while (blockReadHead(move->buffer + used, want - used, &head) && used + head.length <= want) {
      if (isDefinition(head) && head.id >= nextId) nextId = idAfter(head.id);
      used += head.length;
      if (!stepFits(move, used, move->source + used)) break;
      const bool pads = padLength(move->dest + used) > 0;
      if (!pads || chosenPads) {
        chosen = used;
        chosenPads = pads;
        chosenId = nextId;
      }
    }
    if (chosen > 0) {
      Step step = {move->buffer, chosen, 0, 0, {}, 0};
      if (!placeStep(move, &step, chosen, move->source + chosen, chosenId)) return;
      continue;
    }
    if (!blockReadHead(move->buffer, want, &head) || move->source + head.length > move->end) {
      move->end = move->source;
      return;
    }
    if (isDefinition(head) && head.id >= nextId) nextId = idAfter(head.id);
    const int64_t newSource = move->source + head.length;
    if (!stepFits(move, head.length, newSource)) {
      if (!relocate(move)) return;
      continue;
    }
    // Longer than the buffer: copied in pieces, all into the filler.
    Step step = {nullptr, 0, move->source, head.length, {}, 0};
    if (!placeStep(move, &step, head.length, newSource, nextId)) return;
  }
}

// Puts the placeholders that did not fit in the first page at the filler's
// head, a buffer at a time.
bool placePlaceholders(Move *move, int64_t count) {
  blockPlaceholders(move->buffer, kCopyBufferSize / LOG_PLACEHOLDER_SIZE);
  const int64_t batch = (kCopyBufferSize - kStepSpare) / LOG_PLACEHOLDER_SIZE;
  while (count > 0) {
    int64_t n = count < batch ? count : batch;
    // A batch that would leave the next filler without a pad, unless it is the last.
    while (n < count && n > 3 && padLength(move->dest + n * LOG_PLACEHOLDER_SIZE) > 0) n--;
    Step step = {move->buffer, n * LOG_PLACEHOLDER_SIZE, 0, 0, {}, 0};
    if (!stepFits(move, n * LOG_PLACEHOLDER_SIZE, move->source) ||
        !placeStep(move, &step, n * LOG_PLACEHOLDER_SIZE, move->source, move->fillerId))
      return false;
    count -= n;
  }
  return true;
}

// Without room for a filler the rolling part cannot move: the mark becomes an
// empty string definition instead, so the file has no mark and the caller
// writes a new one at its end. String ids behind the old mark start at 1 again
// and define themselves before their use, so they read as before. The two
// blocks differ in their first byte alone, so the write lands whole or not.
int dropMark(LogThread *context) {
  BlockBuffer empty;
  blockInit(&empty, BLOCK_STRING, 0, 0, 1);
  if (!writeFully(context->fd, empty.data, empty.fill, nullptr, 0,
                  context->markOffset - LOG_CYCLE_MARK_SIZE))
    return 0;
  context->markOffset = 0;
  return 1;
}

int rewriteFile(LogThread *context) {
  struct stat status;
  if (fstat(context->fd, &status) != 0) return 0;
  // Only bytes that are in the file are moved, whatever fileSize says.
  const int64_t end = status.st_size < context->fileSize ? status.st_size : context->fileSize;
  const int64_t mark = context->markOffset;
  if (mark < LOG_LABEL_SIZE + LOG_CYCLE_MARK_SIZE || mark > end) return 0;
  // Every write below ends within the file as it is.
  if (logWithinFileLimit(end) == 0) return 0;
  if (mark - LOG_LABEL_SIZE < 2 * kMinGap) return dropMark(context);
  uint8_t *buffer = static_cast<uint8_t *>(std_malloc(kCopyBufferSize));
  if (buffer == nullptr) return 0;

  // One placeholder per call open at the mark (each such call left at least
  // 3 bytes before it), as long as the filler keeps half the old head, so
  // that blocks up to that length move whole.
  int64_t placeholders = context->markDepth > 0 ? context->markDepth : 0;
  const int64_t room = (mark - LOG_LABEL_SIZE) / 2 / LOG_PLACEHOLDER_SIZE;
  if (placeholders > room) placeholders = room;
  const int64_t firstPage = (kPage - LOG_LABEL_SIZE - kMaxFillerHeads) / LOG_PLACEHOLDER_SIZE;
  const int64_t early = placeholders < firstPage ? placeholders : firstPage;

  // The first switch: the label, the placeholders that fit in the first page
  // and the filler over the old head, which takes the old mark with it.
  const uint32_t now = static_cast<uint32_t>(std_timer_ms());
  uint8_t first[kPage];
  BlockBuffer label;
  blockLabel(&label, context->markLocalTime, now);
  memcpy(first, label.data, static_cast<size_t>(label.fill));
  int64_t length = label.fill;
  blockPlaceholders(first + length, static_cast<int32_t>(early));
  length += early * LOG_PLACEHOLDER_SIZE;
  Move move = {context->fd, buffer, length, mark, end, end, 1, 0};
  move.headLength = fillerHeads(mark - length, move.fillerId, first + length);
  if (!writeFully(context->fd, first, length + move.headLength, nullptr, 0, 0)) {
    std_free(buffer);
    return 0;
  }
  // The rewriting call start stands at the rewrite's moment; timeLast stays
  // the time of the last timed block, which the kept part ends with, so the
  // next block's delta counts from a block every reader has.
  context->timeNow = now;
  // The old mark went into the first filler.
  context->markOffset = 0;

  const bool placed = placePlaceholders(&move, placeholders - early);
  if (placed) moveBlocks(&move);
  std_free(buffer);
  if (!placed || move.source < move.end) {
    // Stopped on a failed read or write: the file reads as it stands.
    context->fileSize = static_cast<int32_t>(move.fileEnd);
    return 1;
  }
  // The last filler reaches the end of what was kept; without the cut it
  // stays there as a block like any other.
  context->fileSize =
      static_cast<int32_t>(ftruncate(context->fd, move.dest) == 0 ? move.dest : move.fileEnd);
  return 1;
}

}  // namespace

extern "C" {

int logRewriteFile(LogThread *context) {
  logPlatformMarkRewrite(context->fd, 1);
  const int rewritten = rewriteFile(context);
  logPlatformMarkRewrite(context->fd, 0);
  return rewritten;
}

}  // extern "C"
