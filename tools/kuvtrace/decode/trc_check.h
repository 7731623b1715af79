// tools/kuvtrace/decode/trc_check.h: the fast soundness check of one trace file.
//
// Walks block framing and record heads through one fixed buffer and judges
// each block by the same rules as the decoder (trc_damage), reporting the
// first damage the decoder would report. It builds no events, names or
// values; memory does not grow with the file or with its largest block.
#ifndef KUVTRACE_TRC_CHECK_H
#define KUVTRACE_TRC_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "trc_damage.h"

struct TrcVerdict {
  bool sound = true;
  uint64_t blocks = 0;  // blocks framed before the damage, or all of them
  TrcFault damage{};    // when not sound: the first damage
  TrcCutEnd cutEnd;     // when sound: whether the data ends inside a block
  TrcCover cover;       // when sound: whether the data ends in a cover
};

// Checks the file open on `fd` from offset 0, with positioned reads (the
// descriptor's position is not used); `chunk` is the size of one read.
TrcVerdict trcCheckFile(int fd, size_t chunk = 1 << 18);
// Checks `bytes` as a whole file, read `chunk` bytes at a time.
TrcVerdict trcCheckBytes(std::span<const uint8_t> bytes, size_t chunk = 1 << 18);

#endif  // KUVTRACE_TRC_CHECK_H
