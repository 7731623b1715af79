// tools/kuvtrace/decode/trc_value.h: the text form of parameter values.
//
// Numbers in their type's form, text and byte buffers bounded (with a flag
// for the whole value), UTF-16 text, 32-bit unit arrays, structures with
// their members, protected values sealed or unsealed. Used by the text
// output, the Chrome trace's arguments and the JSON output's text fields.
#ifndef KUVTRACE_TRC_VALUE_H
#define KUVTRACE_TRC_VALUE_H

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>

#include "trc_record.h"
#include "trc_strings.h"

struct TrcValueStyle {
  uint32_t maxBytes = 64;    // bytes of a buffer shown when `whole` is false
  bool whole = false;        // show buffers whole
  bool showUnsealed = true;  // false: unsealed values are shown sealed all the same
};

// "none", "dec", "hex", "struct_begin", "struct_end", "chars", "bytes",
// "wchars", "ulongs", "sealed_chars", "sealed_bytes", or "type2" and so on for
// the codes without a layout.
const char *trcTypeName(uint8_t type);

// The integer of a decimal or hexadecimal record with 0, 1, 2, 4 or 8 value
// bytes (signed for decimal); false for any other record.
bool trcRecordInteger(const TrcRecord &r, int64_t *asSigned, uint64_t *asUnsigned);

// The deciphered value of an unsealed record as a plain record of the type
// its bytes hold (LOG_TYPE_CHARS, LOG_TYPE_BYTES, or the `sealedAs` type).
// REQUIRES: r.seal == TrcSeal::Unsealed.
TrcRecord trcUnsealedValue(const TrcRecord &r);

// Appends the text form of one record's value (a structure marker appends
// nothing).
void trcFormatValue(std::string &out, const TrcRecord &r, const TrcValueStyle &style);

// Appends "name=value, name={member=value, ...}, value" for a block's
// records; names come from `strings`.
void trcFormatRecords(std::string &out, std::span<const TrcRecord> records, TrcStrings &strings,
                      const TrcValueStyle &style);

// Appends 8-bit text quoted, with C escapes for control bytes (C1 controls
// written in UTF-8 too), quotes, backslashes and bytes that are not UTF-8.
void trcQuoteText(std::string &out, std::string_view text);
// The same escapes but for quotes, without quotes around: a name or message
// text from a file stays on its line and no byte of it drives a terminal.
void trcEscapeText(std::string &out, std::string_view text);

// Appends a number in decimal, or in lower-case hexadecimal without "0x"
// (the text output's hot path, faster than formatted printing).
void trcAppendUnsigned(std::string &out, uint64_t v);
void trcAppendSigned(std::string &out, int64_t v);
void trcAppendHex(std::string &out, uint64_t v);

// Appends UTF-16LE units as UTF-8 (unpaired surrogates as \uXXXX escapes).
void trcUtf16ToUtf8(std::string &out, const uint8_t *units, uint32_t count, bool escape);

#endif  // KUVTRACE_TRC_VALUE_H
