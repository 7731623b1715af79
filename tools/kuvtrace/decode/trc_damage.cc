// tools/kuvtrace/decode/trc_damage.cc: the rules for single blocks and the reason
// texts of every kind of damage.
//
// Rules that need more than the block (where the label stands, how many cycle
// marks came before) are applied by the callers, with these texts.
#include "trc_damage.h"

#include <string.h>

#include "KUVLog/format/kuv_format.h"
#include "fmt/format.h"

namespace {

// The payload length of a control block of `id`; -1 for an id never written.
int64_t controlLength(uint16_t id) {
  switch (id) {
    case CTRL_CYCLE_MARK:
      return 0;
    case CTRL_LABEL:
      return LOG_LABEL_PAYLOAD_SIZE;
    case CTRL_KEY_INFO:
      return LOG_KEY_INFO_PAYLOAD_SIZE;
  }
  return -1;
}

}  // namespace

const char *trcDamageName(TrcDamageKind kind) {
  switch (kind) {
    case TrcDamageKind::Empty:
      return "empty file";
    case TrcDamageKind::NoLabel:
      return "not a trace file";
    case TrcDamageKind::Truncated:
      return "truncated block";
    case TrcDamageKind::UnknownKind:
      return "unknown block kind";
    case TrcDamageKind::BadControl:
      return "bad control block";
    case TrcDamageKind::BadLabel:
      return "bad label block";
    case TrcDamageKind::BadStringId:
      return "bad string id";
    case TrcDamageKind::BadRecords:
      return "bad parameter records";
    case TrcDamageKind::SecondCycleMark:
      return "second cycle mark";
  }
  return "damage";
}

bool trcOpensFile(const TrcBlock &b) {
  return b.kind == BLOCK_CONTROL && b.id == CTRL_LABEL && b.length == controlLength(CTRL_LABEL);
}

bool trcStringIdSound(uint16_t id) {
  return id != 0 && id != STALE_ID;
}

bool trcControlSound(const TrcBlock &b) {
  const int64_t want = controlLength(b.id);
  return want >= 0 && b.length == want && b.first == 0;
}

bool trcLabelSigned(const uint8_t *payload) {
  return memcmp(payload + LOG_LABEL_SIGNATURE_AT, LOG_LABEL_SIGNATURE,
                sizeof LOG_LABEL_SIGNATURE) == 0;
}

TrcFault trcFaultEmpty() {
  return {TrcDamageKind::Empty, 0, true, "the file is empty"};
}

const char *const kTrcCutEndNote = "last block cut short by the end of the file";

std::string trcCutEndText(const TrcCutEnd &cut) {
  if (cut.need)
    return fmt::format("{} at offset {} ({} of its {} bytes): its process ended while writing it",
                       kTrcCutEndNote, cut.offset, cut.have, cut.need);
  return fmt::format("{} at offset {} (inside its head): its process ended while writing it",
                     kTrcCutEndNote, cut.offset);
}

std::string trcCoverNote(const TrcCover &cover) {
  return fmt::format("last block covers {} bytes reserved ahead", cover.bytes);
}

std::string trcCoverText(const TrcCover &cover) {
  return fmt::format(
      "{} bytes from offset {} reserved ahead by the mapped writer, not yet written: its "
      "thread still writes the file, or its process ended without closing it",
      cover.bytes, cover.offset);
}

TrcFault trcFaultCut(uint64_t offset, uint64_t have, uint64_t need) {
  if (need)
    return {TrcDamageKind::Truncated, offset, true,
            fmt::format("the last block is cut: {} of its {} bytes are there", have, need)};
  return {TrcDamageKind::Truncated, offset, true,
          fmt::format("the last block is cut inside its head ({} bytes are there)", have)};
}

TrcFault trcFaultUnknownKind(uint64_t offset, uint8_t header) {
  if (offset == 0)
    return {TrcDamageKind::NoLabel, 0, true,
            fmt::format("not a trace file: it does not begin with a label block (header byte "
                        "0x{:02x})",
                        header)};
  return {TrcDamageKind::UnknownKind, offset, true,
          fmt::format("header byte 0x{:02x} gives block kind {}, which is never written", header,
                      header >> 4)};
}

TrcFault trcFaultNoLabel(const TrcBlock &b) {
  return {
      TrcDamageKind::NoLabel, b.offset, true,
      fmt::format("not a trace file: it does not begin with a label block (header byte 0x{:02x})",
                  b.header)};
}

TrcFault trcFaultControl(const TrcBlock &b) {
  const int64_t want = controlLength(b.id);
  if (want < 0)
    return {TrcDamageKind::BadControl, b.offset, false,
            fmt::format("control block with id {}, which is never written", b.id)};
  return {TrcDamageKind::BadControl, b.offset, false,
          fmt::format("control block {} with payload length {} (it is always {})", b.id, b.length,
                      want)};
}

TrcFault trcFaultUnsigned(const TrcBlock &b) {
  const uint8_t *found = b.payload + LOG_LABEL_SIGNATURE_AT;
  const uint8_t *want = LOG_LABEL_SIGNATURE;
  return {TrcDamageKind::BadLabel, b.offset, false,
          fmt::format("label block without its signature {:02x} {:02x} {:02x} {:02x} (found "
                      "{:02x} {:02x} {:02x} {:02x})",
                      want[0], want[1], want[2], want[3], found[0], found[1], found[2], found[3])};
}

TrcFault trcFaultLabelInside(const TrcBlock &b) {
  return {TrcDamageKind::BadLabel, b.offset, false,
          "a label block inside the file: only offset 0 holds one"};
}

TrcFault trcFaultSecondMark(const TrcBlock &b) {
  return {TrcDamageKind::SecondCycleMark, b.offset, false,
          "a second cycle mark: a file holds at most one"};
}

TrcFault trcFaultStringId(const TrcBlock &b) {
  return {TrcDamageKind::BadStringId, b.offset, false,
          fmt::format("a string definition for id {}, which never names a string", b.id)};
}

TrcFault trcFaultRecords(const TrcBlock &b, uint64_t bad) {
  return {TrcDamageKind::BadRecords, bad, false,
          fmt::format("the payload of the block at offset {} is not whole parameter records: "
                      "the record here runs past its end",
                      b.offset)};
}
