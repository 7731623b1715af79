// tests/trace_blocks.h: the tests' one splitter of trace file bytes into
// blocks, by the block heads alone.
//
// Its own framing, apart from the engine's and the reader's, so that tests of
// either can read what was written without trusting the code under test; it
// needs neither library. What the blocks mean is each test's business.
#ifndef KUVLOG_TESTS_TRACE_BLOCKS_H
#define KUVLOG_TESTS_TRACE_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "KUVLog/format/kuv_format.h"

// One block as its head states it.
struct TraceBlock {
  size_t offset;                 // of the header byte
  uint8_t header;                // the header byte as it stands
  int kind;                      // bits 7-4 of the header byte
  uint32_t id;                   // block id
  int32_t first;                 // the first number as stored (the sign of a short one is lost)
  size_t firstBytes;             // bytes of the first number
  size_t lengthBytes;            // bytes of the payload length
  size_t headSize;               // 3 + firstBytes + lengthBytes
  size_t length;                 // payload length by the head
  std::vector<uint8_t> payload;  // the payload bytes there are (all of them in a whole block)
  size_t size() const { return headSize + length; }
};

// Where a split stopped.
enum class TraceStop {
  End,          // at the end of the data, behind a whole block (or at 0)
  CutHead,      // the data ends inside a head
  CutPayload,   // the data ends inside a payload; `tail` holds that block
  UnknownKind,  // a header byte of a kind that is never written
};

struct TraceSplit {
  std::vector<TraceBlock> blocks;  // the whole blocks from offset 0
  TraceStop stop = TraceStop::End;
  size_t at = 0;      // where it stopped: the end, or the block that is cut or unknown
  TraceBlock tail{};  // with CutPayload: the cut block, its payload as far as it goes
};

// Splits `size` bytes from offset 0 into whole blocks.
inline TraceSplit splitTrace(const uint8_t *bytes, size_t size) {
  TraceSplit split;
  size_t at = 0;
  while (at < size) {
    split.at = at;
    const uint8_t header = bytes[at];
    TraceBlock block{};
    block.offset = at;
    block.header = header;
    block.kind = header >> 4;
    if (block.kind > LOG_LAST_KIND) {
      split.stop = TraceStop::UnknownKind;
      return split;
    }
    block.firstBytes = LOG_CLASS_BYTES[(header >> 2) & 3];
    block.lengthBytes = LOG_CLASS_BYTES[header & 3];
    block.headSize = LOG_HEAD_MIN_SIZE + block.firstBytes + block.lengthBytes;
    if (size - at < block.headSize) {
      split.stop = TraceStop::CutHead;
      return split;
    }
    block.id = static_cast<uint32_t>(bytes[at + 1] | bytes[at + 2] << 8);
    size_t next = at + LOG_HEAD_MIN_SIZE;
    uint32_t first = 0;
    uint32_t length = 0;
    for (size_t i = 0; i < block.firstBytes; i++)
      first |= static_cast<uint32_t>(bytes[next++]) << (8 * i);
    for (size_t i = 0; i < block.lengthBytes; i++)
      length |= static_cast<uint32_t>(bytes[next++]) << (8 * i);
    block.first = static_cast<int32_t>(first);
    block.length = length;
    const size_t have = size - next < length ? size - next : length;
    block.payload.assign(bytes + next, bytes + next + have);
    if (have < length) {
      split.stop = TraceStop::CutPayload;
      split.tail = std::move(block);
      return split;
    }
    split.blocks.push_back(std::move(block));
    at = next + length;
  }
  split.at = at;
  return split;
}

inline TraceSplit splitTrace(const std::vector<uint8_t> &file) {
  return splitTrace(file.data(), file.size());
}

inline TraceSplit splitTrace(const std::string &file) {
  return splitTrace(reinterpret_cast<const uint8_t *>(file.data()), file.size());
}

// Splits a file into blocks. False, with the blocks found so far, when a head
// or payload runs past the end or a kind that is never written turns up.
template <typename File>
bool splitBlocks(const File &file, std::vector<TraceBlock> *blocks) {
  TraceSplit split = splitTrace(file);
  for (TraceBlock &block : split.blocks) blocks->push_back(std::move(block));
  return split.stop == TraceStop::End;
}

#endif  // KUVLOG_TESTS_TRACE_BLOCKS_H
