// tools/kuvtrace/decode/trc_damage.h: what makes a trace file damaged, and the words
// for it: the kinds, the rules a framed block must meet, and each reason text.
//
// The decoder and the fast check both judge blocks with these, so that they
// agree on every verdict. Framing is trc_walk's, records trc_record's.
#ifndef KUVTRACE_TRC_DAMAGE_H
#define KUVTRACE_TRC_DAMAGE_H

#include <stdint.h>

#include <string>

#include "trc_walk.h"

enum class TrcDamageKind {
  Empty,            // the file holds no byte
  NoLabel,          // the first block is not a label block
  Truncated,        // the data ends inside a block
  UnknownKind,      // a block kind that is never written (6-15)
  BadControl,       // a control block of unknown id or of the wrong size
  BadLabel,         // a label block without its signature, or not at offset 0
  BadStringId,      // a string definition for id 0 or STALE_ID
  BadRecords,       // a payload that is not whole parameter records
  SecondCycleMark,  // more than one cycle mark in the file
};

// A short text for a damage kind, as `check` prints it.
const char *trcDamageName(TrcDamageKind kind);

// One piece of damage with its reason.
struct TrcFault {
  TrcDamageKind kind;
  uint64_t offset;  // where the damage starts (block, or record inside it)
  bool fatal;       // the walk cannot go on behind it
  std::string reason;
};

// The data ends inside a block behind the label: what a process killed
// while it wrote its last block leaves. Not damage: every block before it is
// whole, and a cut write leaves nothing else.
struct TrcCutEnd {
  bool cut = false;
  uint64_t offset = 0;  // where the cut block begins
  uint64_t have = 0;    // its bytes in the data
  uint64_t need = 0;    // its length by its head, 0 when the head itself is cut
};

// "last block cut short by the end of the file", as `check` says it.
extern const char *const kTrcCutEndNote;
// The same with where and how much, for `info`.
std::string trcCutEndText(const TrcCutEnd &cut);

// "last block covers space reserved ahead", as `check` says it of a file that
// ends in the mapped writer's cover (open, or left by a process that died);
// the same with its size and offset, for `info`. Not damage either.
std::string trcCoverNote(const TrcCover &cover);
std::string trcCoverText(const TrcCover &cover);

// Whether `b` can stand first in a file: a control block with the label's id
// and payload length (the rest is judged as for any control block).
bool trcOpensFile(const TrcBlock &b);
// Whether a control block has a known id, its payload length and no first
// number. Its payload is not looked at.
bool trcControlSound(const TrcBlock &b);
// Whether a label block's payload ends with the signature.
bool trcLabelSigned(const uint8_t *payload);
// Whether a string definition's id can name a string (not 0, not STALE_ID).
bool trcStringIdSound(uint16_t id);

TrcFault trcFaultEmpty();
// The data ends inside the block at `offset`: `have` of its bytes are there;
// `need` is its length by its head, 0 when the head itself is cut.
TrcFault trcFaultCut(uint64_t offset, uint64_t have, uint64_t need);
TrcFault trcFaultUnknownKind(uint64_t offset, uint8_t header);
TrcFault trcFaultNoLabel(const TrcBlock &b);
// For a control block that is not trcControlSound.
TrcFault trcFaultControl(const TrcBlock &b);
// For a label block that is not trcLabelSigned.
TrcFault trcFaultUnsigned(const TrcBlock &b);
TrcFault trcFaultLabelInside(const TrcBlock &b);
TrcFault trcFaultSecondMark(const TrcBlock &b);
TrcFault trcFaultStringId(const TrcBlock &b);
// The record at `bad` inside `b` runs past the payload.
TrcFault trcFaultRecords(const TrcBlock &b, uint64_t bad);

#endif  // KUVTRACE_TRC_DAMAGE_H
