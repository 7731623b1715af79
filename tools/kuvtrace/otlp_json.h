// tools/kuvtrace/otlp_json.h: the few JSON pieces that the OpenTelemetry
// export writes by hand (strings, ids, attributes), without a DOM per span.
//
// Everything written is valid UTF-8 JSON whatever bytes a trace file holds;
// it knows nothing of spans or batches (otlp_export).
#ifndef KUVTRACE_OTLP_JSON_H
#define KUVTRACE_OTLP_JSON_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

// Appends `text` as a JSON string: quotes, backslashes and control bytes
// escaped, each byte that is not part of a UTF-8 sequence replaced by U+FFFD.
void otlpString(std::string &out, std::string_view text);

// Appends `n` bytes as a quoted lower-case hexadecimal string (trace and span
// ids, byte values).
void otlpHex(std::string &out, const uint8_t *bytes, size_t n);

// Appends a span id (8 bytes) or a trace id (16 bytes, `hi` first) as a
// quoted lower-case hexadecimal string.
void otlpSpanId(std::string &out, uint64_t id);
void otlpTraceId(std::string &out, uint64_t hi, uint64_t lo);

// Appends `{"key":K,"value":{"stringValue":V}}` and the integer form
// (`"intValue":"N"`: 64-bit integers are strings in OTLP JSON). `first`
// says whether a comma goes in front.
void otlpStringAttribute(std::string &out, bool &first, std::string_view key,
                         std::string_view value);
void otlpIntAttribute(std::string &out, bool &first, std::string_view key, int64_t value);

#endif  // KUVTRACE_OTLP_JSON_H
