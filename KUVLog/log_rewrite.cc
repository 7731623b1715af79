// KUVLog/log_rewrite.cc: moving the rolling part of a trace file to its front,
// in place, so that a process killed at any write leaves a file that a reader
// walks from its label to its end.
//
// Between any two writes the file reads: the new label, the placeholders, the
// blocks moved so far, one filler over the bytes no longer needed, and the
// blocks still to move. Each step writes into the filler first and ends with
// the one write that takes its blocks into the walk. When to rewrite is
// log_cycle.cc's business; block layouts are log_format.cc's.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

constexpr int32_t kCopyBufferSize = 4096;
constexpr int32_t kPlaceholderSize = 3;
constexpr int32_t kPlaceholdersPerBatch = kCopyBufferSize / kPlaceholderSize;
// A filler is one string definition, or two for the few lengths that no
// single head states: an empty one (3 bytes), then one with a 4-byte length.
constexpr int32_t kMaxFillerHeads = 3 + 7;
// The filler must take a full buffer of blocks plus the filler behind them.
constexpr int64_t kMinGap = kCopyBufferSize + kMaxFillerHeads;

int32_t classBytes(int32_t sizeClass) {
  static const int32_t kBytes[4] = {0, 1, 2, 4};
  return kBytes[sizeClass & 3];
}

// The heads of a filler over `gap` bytes: definitions of string `id` whose
// text is whatever lies in those bytes. Returns their length, 0 when no
// filler fits (gaps of 1, 2 and 4 bytes).
int32_t fillerHeads(int64_t gap, uint32_t id, uint8_t out[kMaxFillerHeads]) {
  for (int32_t lead = 0; lead <= 3; lead += 3) {
    for (int32_t headSize : {3, 4, 5, 7}) {
      const int64_t payload = gap - lead - headSize;
      if (payload < 0 || payload > INT32_MAX) continue;
      if (3 + classBytes(blockSizeClass(static_cast<int32_t>(payload))) != headSize) continue;
      BlockBuffer head;
      int32_t length = 0;
      if (lead != 0) {
        blockInit(&head, BLOCK_STRING, 0, 0, id);
        memcpy(out, head.data, 3);
        length = 3;
      }
      blockInit(&head, BLOCK_STRING, 0, static_cast<int32_t>(payload), id);
      memcpy(out + length, head.data, static_cast<size_t>(head.fill));
      return length + head.fill;
    }
  }
  return 0;
}

// What the head of one block says.
struct BlockHead {
  int32_t kind;
  uint32_t id;
  int32_t first;     // the first number as stored
  int32_t headSize;  // 3 to 11
  int64_t length;    // the whole block, head and payload
};

// Reads the head at `bytes` (`have` bytes at hand); false when they do not
// hold a whole head of a kind that is ever written.
bool readHead(const uint8_t *bytes, int64_t have, BlockHead *head) {
  if (have < 3 || (bytes[0] >> 4) > BLOCK_LEAVE) return false;
  const int32_t firstBytes = classBytes((bytes[0] >> 2) & 3);
  const int32_t lengthBytes = classBytes(bytes[0] & 3);
  head->kind = bytes[0] >> 4;
  head->id = static_cast<uint32_t>(bytes[1] | bytes[2] << 8);
  head->headSize = 3 + firstBytes + lengthBytes;
  if (have < head->headSize) return false;
  uint32_t first = 0, payload = 0;
  for (int32_t i = 0; i < firstBytes; i++) first |= static_cast<uint32_t>(bytes[3 + i]) << (8 * i);
  for (int32_t i = 0; i < lengthBytes; i++)
    payload |= static_cast<uint32_t>(bytes[3 + firstBytes + i]) << (8 * i);
  head->first = static_cast<int32_t>(first);
  head->length = head->headSize + static_cast<int64_t>(payload);
  return true;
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
  struct iovec pieces[2] = {{const_cast<void *>(first), static_cast<size_t>(firstLength)},
                            {const_cast<void *>(second), static_cast<size_t>(secondLength)}};
  int at = 0;
  const int count = secondLength > 0 ? 2 : 1;
  while (at < count) {
    ssize_t n = pwritev(fd, pieces + at, count - at, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    while (at < count && static_cast<size_t>(n) >= pieces[at].iov_len) {
      n -= static_cast<ssize_t>(pieces[at].iov_len);
      at++;
    }
    if (at < count) {
      pieces[at].iov_base = static_cast<uint8_t *>(pieces[at].iov_base) + n;
      pieces[at].iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// The state of a move: [dest, source) is the filler, a string definition of
// fillerId. No moved block defines that id, and the blocks still to move
// define it again before they use it, so the filler names nothing that a
// reader shows (once all 65534 ids are taken, the filler takes the last one).
struct Move {
  int fd;
  uint8_t *buffer;  // kCopyBufferSize bytes
  int64_t dest;
  int64_t source;
  int64_t end;  // where the blocks to move end
  uint32_t fillerId;
};

uint32_t idAfter(uint32_t id) {
  return id < LOG_MAX_STRING_ID ? id + 1 : LOG_MAX_STRING_ID;
}

// Moves the whole blocks that fill the first `used` bytes of the buffer: one
// write puts them at dest with the new filler behind them.
bool moveBuffered(Move *move, int64_t used, uint32_t nextId) {
  uint8_t heads[kMaxFillerHeads];
  const int32_t headLength = fillerHeads(move->source - move->dest, nextId, heads);
  if (!writeFully(move->fd, move->buffer, used, heads, headLength, move->dest)) return false;
  move->dest += used;
  move->source += used;
  move->fillerId = nextId;
  return true;
}

// Moves one block larger than the buffer, which may overlap its own new
// place. The filler first takes the block in; the filler that will follow the
// block goes where the block will end (the bytes it covers are kept aside
// first); the block is copied in ascending pieces into the filler, all but
// its first bytes, which lie under the filler's heads and go in last.
bool moveLarge(Move *move, const BlockHead &head, uint32_t nextId) {
  const int64_t gap = move->source - move->dest;
  uint8_t outer[kMaxFillerHeads];
  const int32_t outerLength = fillerHeads(gap + head.length, move->fillerId, outer);
  uint8_t heads[kMaxFillerHeads];
  const int32_t headLength = fillerHeads(gap, nextId, heads);
  const int64_t tail = move->dest + head.length;

  // The block's bytes under the next filler's heads, read before those are written.
  uint8_t kept[kMaxFillerHeads];
  const int64_t keptFrom = tail > move->source ? tail : move->source;
  int64_t keptTo = tail + headLength;
  if (keptTo > move->source + head.length) keptTo = move->source + head.length;
  if (keptFrom < keptTo && !readFully(move->fd, kept, keptTo - keptFrom, keptFrom)) return false;
  if (!writeFully(move->fd, outer, outerLength, nullptr, 0, move->dest) ||
      !writeFully(move->fd, heads, headLength, nullptr, 0, tail)) {
    return false;
  }

  uint8_t first[kMaxFillerHeads];
  for (int64_t at = 0; at < head.length; at += kCopyBufferSize) {
    const int64_t piece = head.length - at < kCopyBufferSize ? head.length - at : kCopyBufferSize;
    const int64_t from = move->source + at;
    if (!readFully(move->fd, move->buffer, piece, from)) return false;
    for (int64_t i = keptFrom; i < keptTo; i++) {
      if (i >= from && i < from + piece) move->buffer[i - from] = kept[i - keptFrom];
    }
    const int64_t skip = at == 0 ? outerLength : 0;
    if (at == 0) memcpy(first, move->buffer, static_cast<size_t>(outerLength));
    if (!writeFully(move->fd, move->buffer + skip, piece - skip, nullptr, 0,
                    move->dest + at + skip))
      return false;
  }
  if (!writeFully(move->fd, first, outerLength, nullptr, 0, move->dest)) return false;
  move->dest += head.length;
  move->source += head.length;
  move->fillerId = nextId;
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
    int64_t used = 0;
    uint32_t nextId = move->fillerId;
    BlockHead head;
    while (readHead(move->buffer + used, want - used, &head) && used + head.length <= want) {
      if (isDefinition(head) && head.id >= nextId) nextId = idAfter(head.id);
      used += head.length;
    }
    if (used > 0) {
      if (!moveBuffered(move, used, nextId)) return;
      continue;
    }
    if (!readHead(move->buffer, want, &head) || move->source + head.length > move->end) {
      move->end = move->source;
      return;
    }
    if (isDefinition(head) && head.id >= nextId) nextId = idAfter(head.id);
    if (!moveLarge(move, head, nextId)) return;
  }
}

// Puts the placeholders at the label's end and the first filler behind them
// over everything up to the old mark's end, so that the rolling part follows
// the placeholders at once. Few placeholders go in one write; many go from
// the last batch to the first behind a filler over the whole old head.
bool placeHead(Move *move, int32_t placeholders) {
  uint8_t heads[kMaxFillerHeads];
  const int32_t headLength = fillerHeads(move->source - move->dest, move->fillerId, heads);
  const int64_t placed = static_cast<int64_t>(placeholders) * kPlaceholderSize;
  for (int32_t i = 0; i < kPlaceholdersPerBatch; i++) {
    move->buffer[i * kPlaceholderSize] = static_cast<uint8_t>(BLOCK_ENTER << 4);
    move->buffer[i * kPlaceholderSize + 1] = STALE_ID & 0xFF;
    move->buffer[i * kPlaceholderSize + 2] = STALE_ID >> 8;
  }
  if (placed + headLength <= kCopyBufferSize) {
    memcpy(move->buffer + placed, heads, static_cast<size_t>(headLength));
    return writeFully(move->fd, move->buffer, placed + headLength, nullptr, 0, LOG_LABEL_SIZE);
  }
  uint8_t outer[kMaxFillerHeads];
  const int32_t outerLength = fillerHeads(move->source - LOG_LABEL_SIZE, move->fillerId, outer);
  if (!writeFully(move->fd, outer, outerLength, nullptr, 0, LOG_LABEL_SIZE) ||
      !writeFully(move->fd, heads, headLength, nullptr, 0, move->dest)) {
    return false;
  }
  const int64_t batch = static_cast<int64_t>(kPlaceholdersPerBatch) * kPlaceholderSize;
  for (int64_t at = (placed - 1) / batch * batch; at >= 0; at -= batch) {
    const int64_t length = placed - at < batch ? placed - at : batch;
    if (!writeFully(move->fd, move->buffer, length, nullptr, 0, LOG_LABEL_SIZE + at)) return false;
  }
  return true;
}

// Without room for a filler the rolling part cannot move: the mark becomes an
// empty string definition instead, so the file has no mark and the caller
// writes a new one at its end. String ids behind the old mark start at 1 again
// and define themselves before their use, so they read as before.
int dropMark(LogThread *context) {
  BlockBuffer empty;
  blockInit(&empty, BLOCK_STRING, 0, 0, 1);
  if (!writeFully(context->fd, empty.data, empty.fill, nullptr, 0, context->markOffset - 3))
    return 0;
  context->markOffset = 0;
  return 1;
}

}  // namespace

extern "C" {

int logRewriteFile(LogThread *context) {
  struct stat status;
  if (fstat(context->fd, &status) != 0) return 0;
  // Only bytes that are in the file are moved, whatever fileSize says.
  const int64_t end = status.st_size < context->fileSize ? status.st_size : context->fileSize;
  const int64_t mark = context->markOffset;
  if (mark < LOG_LABEL_SIZE + 3 || mark > end) return 0;
  // Every write below ends within the file as it is.
  if (logWithinFileLimit(end) == 0) return 0;
  if (mark - LOG_LABEL_SIZE < kMinGap) return dropMark(context);
  uint8_t *buffer = static_cast<uint8_t *>(std_malloc(kCopyBufferSize));
  if (buffer == nullptr) return 0;

  // One placeholder per call open at the mark, as long as the filler keeps
  // its room; each such call left at least 3 bytes before the mark.
  int64_t placeholders = context->markDepth > 0 ? context->markDepth : 0;
  const int64_t room = (mark - LOG_LABEL_SIZE - kMinGap) / kPlaceholderSize;
  if (placeholders > room) placeholders = room;

  const uint32_t now = static_cast<uint32_t>(std_timer_ms());
  BlockBuffer label;
  blockLabel(&label, context->markLocalTime, now);
  if (!writeFully(context->fd, label.data, label.fill, nullptr, 0, 0)) {
    std_free(buffer);
    return 0;
  }
  context->timeNow = now;
  context->timeLast = now;

  Move move = {context->fd, buffer, LOG_LABEL_SIZE + placeholders * kPlaceholderSize, mark, end, 1};
  const bool placed = placeHead(&move, static_cast<int32_t>(placeholders));
  if (placed) moveBlocks(&move);
  std_free(buffer);
  if (!placed) return 0;

  // The old mark went into the first filler.
  context->markOffset = 0;
  if (move.source < move.end) {
    // Stopped on a failed read or write: the file reads as it stands.
    context->fileSize = static_cast<int32_t>(end);
    return 1;
  }
  // The last filler reaches the end of what was kept; without the cut it
  // stays there as a block like any other.
  context->fileSize =
      static_cast<int32_t>(ftruncate(context->fd, move.dest) == 0 ? move.dest : move.end);
  return 1;
}

}  // extern "C"
