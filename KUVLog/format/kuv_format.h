// KUVLog/format/kuv_format.h: the trace file format, as the engine writes it
// and kuvtrace reads it.
//
// Constants and small constexpr helpers only: no state, no reading. The engine
// turns numbers into these bytes in KUVLog/log_format.cc; the reader frames
// them with its own code (tools/kuvtrace/decode), a second implementation that
// checks the first. Every multi-byte number is little-endian, nothing is
// padded or aligned. The value types of parameter records are the callers'
// LOG_TYPE_* codes of KUVLog/KUVLog.h.
#ifndef KUVLOG_FORMAT_KUV_FORMAT_H
#define KUVLOG_FORMAT_KUV_FORMAT_H

#include <stdint.h>

#include "KUVLog/KUVLog.h"

// ---------------------------------------------------------------------------
// The block: header byte (kind in bits 7-4, size class of the first number in
// bits 3-2, of the payload length in bits 1-0), 16-bit id, the first number,
// the payload length, then exactly that many payload bytes.
// ---------------------------------------------------------------------------

#define BLOCK_CONTROL 0
#define BLOCK_STRING 1
#define BLOCK_SUBSTRING 2
#define BLOCK_ENTER 3
#define BLOCK_OUTPUT 4
#define BLOCK_LEAVE 5
#define LOG_LAST_KIND BLOCK_LEAVE  // kinds 6 to 15 are never written

#define LOG_HEAD_MIN_SIZE 3   // header byte and id: both numbers of class 0
#define LOG_HEAD_MAX_SIZE 11  // both numbers of class 3

// Size classes of the two numbers of a head: class 0 is the number 0 and
// takes no byte, 1 takes its low byte (every negative number too), 2 its low
// two bytes, 3 all four.
#define LOG_SIZE_CLASS_WHOLE 3
inline constexpr int32_t LOG_CLASS_BYTES[4] = {0, 1, 2, 4};

// The header byte of a block of `kind` whose numbers have the size classes
// given. REQUIRES: kind <= LOG_LAST_KIND, classes 0 to 3.
constexpr uint8_t logHeaderByte(int32_t kind, int32_t firstClass, int32_t lengthClass) {
  return static_cast<uint8_t>((kind << 4) | (firstClass << 2) | lengthClass);
}

// ---------------------------------------------------------------------------
// Control blocks (kind 0): the id says which, the form is fixed, no first
// number.
// ---------------------------------------------------------------------------

#define CTRL_CYCLE_MARK 1
#define CTRL_LABEL 2
#define CTRL_KEY_INFO 3

// The cycle mark: a head alone, 00 01 00.
#define LOG_CYCLE_MARK_SIZE LOG_HEAD_MIN_SIZE

// The label block, at offset 0 of every file: head 01 02 00 18, then the
// payload, whose fields stand at these offsets inside it.
#define LOG_LABEL_HEAD_SIZE 4
#define LOG_LABEL_PAYLOAD_SIZE 24
#define LOG_LABEL_SIZE (LOG_LABEL_HEAD_SIZE + LOG_LABEL_PAYLOAD_SIZE)
#define LOG_LABEL_LOCAL_AT 0        // 8 bytes: local ms times LOG_LABEL_TIME_UNITS, signed
#define LOG_LABEL_TIMER_AT 8        // 4 bytes: low 32 bits of timer ms
#define LOG_LABEL_PROCESS_AT 12     // 4 bytes: process id
#define LOG_LABEL_THREAD_AT 16      // 4 bytes: low 32 bits of the thread identifier
#define LOG_LABEL_SIGNATURE_AT 20   // 4 bytes: LOG_LABEL_SIGNATURE
#define LOG_LABEL_TIME_UNITS 10000  // the local time counts 100-nanosecond units
inline constexpr uint8_t LOG_LABEL_SIGNATURE[4] = {0x06, 0x71, 0x38, 0x72};
static_assert(LOG_LABEL_SIGNATURE_AT + sizeof LOG_LABEL_SIGNATURE == LOG_LABEL_PAYLOAD_SIZE,
              "the signature ends the label");

// The key-info block: head 02 03 00 10 01, the trace key wrapped with the RSA
// public key, then the initial counter block of the protected values behind
// it. Unwrapped, the key is the AES-192 key itself.
#define LOG_KEY_INFO_HEAD_SIZE 5
#define LOG_WRAPPED_KEY_SIZE 256
#define LOG_COUNTER_BLOCK_SIZE 16
#define LOG_KEY_INFO_PAYLOAD_SIZE (LOG_WRAPPED_KEY_SIZE + LOG_COUNTER_BLOCK_SIZE)
#define LOG_KEY_INFO_SIZE (LOG_KEY_INFO_HEAD_SIZE + LOG_KEY_INFO_PAYLOAD_SIZE)
#define LOG_TRACE_KEY_SIZE 24

// ---------------------------------------------------------------------------
// String ids: definitions (kinds 1 and 2) carry the new id in the block id,
// enter, message and leave blocks the id of their name.
// ---------------------------------------------------------------------------

// Never names a string: an enter or leave block of a call started before the
// latest cycle mark.
#define STALE_ID 0xFFFF
#define LOG_MAX_STRING_ID 0xFFFE

// The mapped writer (KUVLog/log_map.cc) keeps its file longer than its
// content: behind the last block one cover, a definition of LOG_COVER_ID
// with a 4-byte payload length of at least LOG_COVER_LEAST, runs to the end
// of the space reserved ahead. Only as the last block is such a definition a
// cover.
#define LOG_COVER_ID LOG_MAX_STRING_ID
#define LOG_COVER_LEAST 65536
inline constexpr uint8_t LOG_COVER_HEADER = logHeaderByte(BLOCK_STRING, 0, LOG_SIZE_CLASS_WHOLE);

// The rewrite's (KUVLog/log_rewrite.cc) placeholder for a call that was open
// at the cycle mark: an enter block of STALE_ID without time delta or
// records, 30 FF FF.
#define LOG_PLACEHOLDER_SIZE LOG_HEAD_MIN_SIZE
inline constexpr uint8_t LOG_PLACEHOLDER[LOG_PLACEHOLDER_SIZE] = {logHeaderByte(BLOCK_ENTER, 0, 0),
                                                                  STALE_ID & 0xFF, STALE_ID >> 8};

// ---------------------------------------------------------------------------
// Parameter records, the payload of enter, message and leave blocks: header
// byte (value type in bits 7-4, length class in bits 3-0), 16-bit name id,
// 0 to 2 length bytes, the value bytes.
// ---------------------------------------------------------------------------

// A record head holds the low 4 bits of a value type; its rules follow them.
#define LOG_RECORD_TYPE_MASK 0x0Fu
#define LOG_RECORD_HEAD_MIN_SIZE 3  // header byte and name id
#define LOG_RECORD_HEAD_MAX_SIZE 5
// Length classes 0 to 13 are the value length itself; these two put it in
// length bytes behind the name id.
#define LOG_LENGTH_CLASS_BYTE 14  // 14 to 255 bytes: one length byte
#define LOG_LENGTH_CLASS_WORD 15  // 256 bytes or more: two, low byte first
#define LOG_MAX_VALUE_LENGTH 65535
// The value of a sealed record (LOG_TYPE_SEALED_CHARS, LOG_TYPE_SEALED_BYTES)
// begins with the 32-bit block counter of its first enciphered byte.
#define LOG_SEAL_COUNTER_SIZE 4

#endif  // KUVLOG_FORMAT_KUV_FORMAT_H
