// tools/kuvtrace/decode/trc_resync.h: finding the blocks again behind damage.
//
// A damaged head throws the framing off: what follows it frames as nonsense.
// These look for the next offset from which several blocks in a row read as
// a writer writes them (kinds that are written, sound control blocks, string
// ids that are defined, whole parameter records). They only read.
#ifndef KUVTRACE_TRC_RESYNC_H
#define KUVTRACE_TRC_RESYNC_H

#include <stdint.h>

#include "trc_strings.h"
#include "trc_walk.h"

// Blocks in a row that make an offset a place to go on from.
inline constexpr int kTrcResyncBlocks = 4;

// Whether the blocks from `at` read consistently: kTrcResyncBlocks of them,
// or fewer that end exactly at the end of the data (at least `leastToEnd`;
// 0 accepts `at` being the end itself). `strings` holds the ids defined so
// far; definitions inside the run count for the blocks behind them.
bool trcResyncHolds(const TrcWalker &walker, uint64_t at, const TrcStrings &strings,
                    int leastToEnd);

// The first offset from `from` on where trcResyncHolds (with at least 3
// blocks to the end), or UINT64_MAX when there is none.
uint64_t trcResyncFind(const TrcWalker &walker, uint64_t from, const TrcStrings &strings);

#endif  // KUVTRACE_TRC_RESYNC_H
