// tools/kuvtrace/admin/admin_section.cc: edits the "[Log]" section of a
// settings file in place, keeping every other byte.
//
// Lines are seen as the library's reader sees them (pieces of at most 255
// bytes); key lines are recognised by the library's own cfgParse, and every
// result is read back with the library's reader before it is accepted.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

// The reader takes a line into a 256-byte buffer, so a longer line arrives as
// pieces of 255 bytes, each handled as a line of its own.
constexpr size_t kPieceBytes = 255;

enum PieceKind { PIECE_OTHER, PIECE_LOG_OPEN, PIECE_SECTION, PIECE_KEY };

struct Piece {
  int line;              // number of the text line it belongs to, from 1
  size_t begin;          // first byte in the text
  size_t end;            // one past the last byte (after its line feed, if any)
  size_t contentEnd;     // where the line ends for the reader (NUL or line feed)
  size_t firstNonBlank;  // first non-blank byte, or contentEnd
  bool endsLine;         // ends with a line feed, or at the end of the text
  bool blank;            // nothing but blanks
  PieceKind kind;
  AdminKey key;  // for PIECE_KEY
};

bool isBlank(char c) {
  return static_cast<signed char>(c) < 0x21;
}

// Whether cfgParse sets `key` from `line`.
bool isKeyLine(const std::string &line, AdminKey key) {
  int32_t value = 0;
  return cfgParse(line.c_str(), cfgKeyNames[key], &value) != 0;
}

std::vector<Piece> splitPieces(const std::string &text) {
  std::vector<Piece> pieces;
  bool inLog = false;
  int line = 1;
  size_t at = 0;
  while (at < text.size()) {
    Piece piece{};
    piece.line = line;
    piece.begin = at;
    size_t limit = std::min(text.size(), at + kPieceBytes);
    size_t end = at;
    while (end < limit) {
      if (text[end++] == '\n') break;
    }
    piece.end = end;
    piece.endsLine = text[end - 1] == '\n' || end == text.size();
    if (text[end - 1] == '\n') line++;
    size_t contentEnd = at;
    while (contentEnd < end && text[contentEnd] != '\0') contentEnd++;
    while (contentEnd > at && text[contentEnd - 1] == '\n') contentEnd--;
    piece.contentEnd = contentEnd;
    size_t first = at;
    while (first < contentEnd && isBlank(text[first])) first++;
    piece.firstNonBlank = first;
    piece.blank = first == contentEnd;
    piece.kind = PIECE_OTHER;
    if (!piece.blank && text[first] == '[') {
      // The whole line, leading blanks included, must be "[Log]".
      inLog = contentEnd - at == 5 && strncasecmp(text.data() + at, "[Log]", 5) == 0;
      piece.kind = inLog ? PIECE_LOG_OPEN : PIECE_SECTION;
    } else if (inLog && !piece.blank) {
      std::string line = text.substr(first, contentEnd - first);
      for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
        if (isKeyLine(line, static_cast<AdminKey>(k))) {
          piece.kind = PIECE_KEY;
          piece.key = static_cast<AdminKey>(k);
          break;
        }
      }
    }
    pieces.push_back(piece);
    at = end;
  }
  return pieces;
}

std::string keyLine(const AdminAssignment &assignment) {
  return std::string(cfgKeyNames[assignment.key]) + "=" +
         std::to_string(static_cast<uint32_t>(assignment.value)) + "\n";
}

// Appends a new "[Log]" section with the assignments, after a blank line.
std::string appendSection(const std::string &text,
                          const std::vector<AdminAssignment> &assignments) {
  std::string out = text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
  out += "[Log]\n";
  for (const AdminAssignment &assignment : assignments) out += keyLine(assignment);
  return out;
}

// The edit in place: replaces the digits of each key's deciding line, adds
// the keys without one at the end of the last "[Log]" section. Returns "" when
// the text has no "[Log]" section or no safe place for the new lines.
std::string editInPlace(const std::string &text, const std::vector<AdminAssignment> &assignments) {
  std::vector<Piece> pieces = splitPieces(text);
  int deciding[ADMIN_KEY_COUNT];
  for (int &line : deciding) line = -1;
  int lastOpen = -1;
  for (size_t i = 0; i < pieces.size(); i++) {
    if (pieces[i].kind == PIECE_KEY) deciding[pieces[i].key] = static_cast<int>(i);
    if (pieces[i].kind == PIECE_LOG_OPEN) lastOpen = static_cast<int>(i);
  }
  if (lastOpen < 0) return "";

  // Replacements, by piece; a piece cut at 255 bytes would move the pieces
  // behind it when its length changed, so its key gets a new line instead.
  std::vector<std::string> replacement(pieces.size());
  std::vector<bool> replaced(pieces.size(), false);
  std::vector<AdminAssignment> added;
  for (const AdminAssignment &assignment : assignments) {
    int at = deciding[assignment.key];
    if (at < 0 || !pieces[at].endsLine) {
      added.push_back(assignment);
      continue;
    }
    const Piece &piece = pieces[at];
    size_t digits = piece.contentEnd;
    while (digits > piece.firstNonBlank && text[digits - 1] >= '0' && text[digits - 1] <= '9')
      digits--;
    replacement[at] = text.substr(piece.begin, digits - piece.begin) +
                      std::to_string(static_cast<uint32_t>(assignment.value)) +
                      text.substr(piece.contentEnd, piece.end - piece.contentEnd);
    replaced[at] = true;
  }

  // New lines go behind the last non-blank line of the last "[Log]" section,
  // at the end of a whole line.
  size_t sectionEnd = pieces.size();
  for (size_t i = lastOpen + 1; i < pieces.size(); i++) {
    if (pieces[i].kind == PIECE_SECTION) {
      sectionEnd = i;
      break;
    }
  }
  size_t insertAfter = lastOpen;
  for (size_t i = lastOpen + 1; i < sectionEnd; i++) {
    if (!pieces[i].blank) insertAfter = i;
  }
  while (insertAfter < sectionEnd && !pieces[insertAfter].endsLine) insertAfter++;
  if (!added.empty() && insertAfter >= sectionEnd) return "";

  std::string out;
  for (size_t i = 0; i < pieces.size(); i++) {
    out += replaced[i] ? replacement[i]
                       : text.substr(pieces[i].begin, pieces[i].end - pieces[i].begin);
    if (i == insertAfter && !added.empty()) {
      if (out.back() != '\n') out += '\n';
      for (const AdminAssignment &assignment : added) out += keyLine(assignment);
    }
  }
  return out;
}

// The edit reads back right when the assigned keys have their new values and
// every other key reads as it did before.
bool readsAsIntended(const std::string &before, const std::string &after,
                     const std::vector<AdminAssignment> &assignments) {
  AdminFileKeys old, now;
  adminSettingsReadText(before, &old);
  adminSettingsReadText(after, &now);
  AdminFileKeys want = old;
  for (const AdminAssignment &assignment : assignments) {
    want.set[assignment.key] = true;
    want.value[assignment.key] = assignment.value;
  }
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
    if (want.set[k] != now.set[k]) return false;
    if (want.set[k] && want.value[k] != now.value[k]) return false;
  }
  return true;
}

// The line as it can be shown: controls and bytes from 0x80 as escapes.
std::string shown(const std::string &text, const Piece &piece) {
  std::string out;
  for (size_t i = piece.begin; i < piece.contentEnd; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether the line from its first non-blank byte reads as `name` and "="
// with blanks between, the way a key line starts.
bool startsLikeKey(const std::string &text, const Piece &piece, const char *name) {
  size_t length = strlen(name);
  size_t at = piece.firstNonBlank;
  if (piece.contentEnd - at < length || strncasecmp(text.data() + at, name, length) != 0)
    return false;
  at += length;
  while (at < piece.contentEnd && isBlank(text[at])) at++;
  return at < piece.contentEnd && text[at] == '=';
}

}  // namespace

std::vector<std::string> adminSectionIgnored(const std::string &text) {
  std::vector<std::string> notes;
  bool inLog = false;
  for (const Piece &piece : splitPieces(text)) {
    std::string where = "line " + std::to_string(piece.line) + " \"" + shown(text, piece) + "\"";
    if (piece.kind == PIECE_LOG_OPEN || piece.kind == PIECE_SECTION) {
      inLog = piece.kind == PIECE_LOG_OPEN;
      if (!inLog && piece.contentEnd - piece.firstNonBlank >= 5 &&
          strncasecmp(text.data() + piece.firstNonBlank, "[Log]", 5) == 0)
        notes.push_back(where +
                        " opens no [Log] section: nothing may stand before or behind "
                        "[Log] on its line");
      continue;
    }
    if (!inLog || piece.kind == PIECE_KEY) continue;
    for (const char *name : cfgKeyNames) {
      if (startsLikeKey(text, piece, name)) {
        notes.push_back(where + " sets nothing: only digits may follow the \"=\"");
        break;
      }
    }
  }
  return notes;
}

std::string adminSectionEdit(const std::string &text,
                             const std::vector<AdminAssignment> &assignments, std::string *error) {
  std::string edited = editInPlace(text, assignments);
  if (!edited.empty() && readsAsIntended(text, edited, assignments)) return edited;
  // A section of its own at the end decides every key it holds, since the
  // last key line of a file wins.
  edited = appendSection(text, assignments);
  if (readsAsIntended(text, edited, assignments)) return edited;
  *error = "the edited file would not read back as intended; edit it by hand";
  return "";
}
