// bench/suite/blocks.h: splits trace file bytes into blocks.
//
// Only the block heads are read (header byte, id, the two numbers by size
// class), which is all the floor needs to replay a file's writes. Not a reader.
#ifndef KUVBENCH_BLOCKS_H
#define KUVBENCH_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct TraceBlock {
  size_t offset;   // of the head within the bytes
  size_t head;     // head length, 3 to 11
  size_t payload;  // payload length
  int kind;        // bits 7-4 of the header byte
};

// Appends the blocks of bytes[0, length) to `blocks`; returns false when the
// bytes end inside a block (the whole blocks before it are still appended).
bool blocksSplit(const uint8_t *bytes, size_t length, std::vector<TraceBlock> *blocks);

#endif  // KUVBENCH_BLOCKS_H
