// tools/kuvtrace/json_text.h: the pieces of a JSON text, appended to a string
// without building a document: strings, integers and doubles.
//
// The bytes are those that nlohmann::json's dump(-1, ' ', false,
// error_handler_t::replace) writes for the same values, so that the JSON and
// Chrome outputs keep their form: UTF-8 passed through, bytes that are not
// UTF-8 replaced by U+FFFD, \b \f \n \r \t \" \\ and \u00XX escapes.
#ifndef KUVTRACE_JSON_TEXT_H
#define KUVTRACE_JSON_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>

// Appends `text` as a quoted JSON string.
void jsonString(std::string &out, std::string_view text);
// Appends a number in decimal.
void jsonUnsigned(std::string &out, uint64_t v);
void jsonSigned(std::string &out, int64_t v);
// Appends the shortest text that reads back as `v` ("0.0", "1.5", "1e+16"),
// "null" for a value that is not finite.
void jsonDouble(std::string &out, double v);

// Appends `"key":`. REQUIRES: key needs no escape.
inline void jsonKey(std::string &out, std::string_view key) {
  out += '"';
  out.append(key);
  out += "\":";
}

#endif  // KUVTRACE_JSON_TEXT_H
