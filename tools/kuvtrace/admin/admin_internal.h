// tools/kuvtrace/admin/admin_internal.h: what the administrator commands share.
//
// Reading the settings with the library's own reader, editing the "[Log]"
// section of the machine file, replacing files atomically and renewing the
// marker. Printing and command-line parsing live in the command files.
#ifndef KUVTRACE_ADMIN_INTERNAL_H
#define KUVTRACE_ADMIN_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "KUVLog/log_admin.h"

// The keys of the "[Log]" section, as the library's reader numbers them
// (their names: cfgKeyNames).
enum AdminKey {
  ADMIN_LEVEL = CFG_LEVEL,
  ADMIN_MAX_FILE_SIZE = CFG_MAX_FILE_SIZE,
  ADMIN_ENABLED = CFG_ENABLED,
  ADMIN_DAYS = CFG_DAYS,
  ADMIN_MAPPED = CFG_MAPPED,
  ADMIN_KEY_COUNT = CFG_KEY_COUNT
};

// One key line to make: `value` goes into the file as the unsigned decimal
// digits of its 32 bits (the file takes no sign, so -1 is 4294967295).
struct AdminAssignment {
  AdminKey key;
  int32_t value;
};

// ---------------------------------------------------------------------------
// Settings as the library reads them
// ---------------------------------------------------------------------------

// What one settings file sets: set[k] when a valid key line for k is in it,
// value[k] the last such line's value.
struct AdminFileKeys {
  int32_t value[ADMIN_KEY_COUNT];
  bool set[ADMIN_KEY_COUNT];
};

// Reads one file with the library's reader. A missing or unreadable file sets
// nothing.
void adminSettingsReadFile(const char *path, AdminFileKeys *keys);
// The same for a text that is not on disk.
void adminSettingsReadText(const std::string &text, AdminFileKeys *keys);

enum AdminSource { ADMIN_FROM_DEFAULT, ADMIN_FROM_COMMON, ADMIN_FROM_MACHINE };

// The settings in force after both files, as start-up resolves them.
struct AdminSettings {
  std::string commonPath;
  std::string machinePath;
  AdminFileKeys common;
  AdminFileKeys machine;
  int32_t read[ADMIN_KEY_COUNT];  // after both files, before clamp and replacement
  AdminSource source[ADMIN_KEY_COUNT];
  int32_t level;
  int32_t maxFileSize;  // clamped
  int32_t enabled;
  int32_t days;    // a zero "Days" replaced by "Enabled"
  int32_t mapped;  // non-zero: trace files written through a shared mapping
};

// The paths of the shared and the machine file of this build.
std::string adminSettingsCommonPath(void);
std::string adminSettingsMachinePath(void);
// Reads both files of this build. When `machineText` is given, it stands for
// the machine file's content (to show what an edit would lead to).
void adminSettingsLoad(AdminSettings *settings, const std::string *machineText = nullptr);
// Sentences on values that the library changes or that do nothing useful: a
// clamped "MaxFileSize", a zero "Days", a "Level" outside -1..2.
std::vector<std::string> adminSettingsNotes(const AdminSettings &settings);

// ---------------------------------------------------------------------------
// The "[Log]" section editor
// ---------------------------------------------------------------------------

// `text` with every assignment made so that the library reads it: the digits
// of the key line that decides the key are replaced, or a key line is added
// at the end of the last "[Log]" section, or a "[Log]" section is appended.
// All other bytes are kept. Sets *error and returns "" when no edit reads back
// as intended (checked with the library's reader).
std::string adminSectionEdit(const std::string &text,
                             const std::vector<AdminAssignment> &assignments, std::string *error);

// Lines of `text` that look meant for the "[Log]" section but that the
// library ignores: a "[Log]" with something before or behind it (a carriage
// return too), a key line inside the section with anything but digits after
// its "=". One sentence each, with the line's number.
std::vector<std::string> adminSectionIgnored(const std::string &text);

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// Reads a whole file into *text. 1 when read, 0 when it does not exist, -1
// with *error set otherwise.
int adminFileRead(const std::string &path, std::string *text, std::string *error);
// Whether this user can read the file: 1 yes (*mode gets its permission
// bits), 0 it does not exist, -1 it exists but cannot be read or cannot be
// examined, with *why saying which and why ("exists but this user cannot
// read it (Permission denied)").
int adminFileReadable(const std::string &path, mode_t *mode, std::string *why);
// Replaces the file at `path` (a symbolic link: its target) by `text` through
// a temporary file in the same folder, synced and renamed over it, with the
// old file's owner and mode (a new file: 0644). Creates a missing folder.
// Returns "" on success, else a sentence saying why, with the file unchanged.
std::string adminFileReplace(const std::string &path, const std::string &text);

// ---------------------------------------------------------------------------
// The marker and the trace root
// ---------------------------------------------------------------------------

// The trace root of this build and the marker in it.
std::string adminMarkerRoot(void);
std::string adminMarkerPath(void);
// Starts a new enable window: creates the trace root as start-up does (run as
// root: owned by root, mode 01777), deletes the marker and creates it anew.
// *changeTime gets its change time. Returns "" on success, else a sentence
// saying why (a root that start-up refuses is left alone).
std::string adminMarkerRenew(int64_t *changeTime);

// ---------------------------------------------------------------------------
// What start-up would decide now
// ---------------------------------------------------------------------------

enum AdminReason {
  ADMIN_ON,                 // traces, until the window's end
  ADMIN_ON_NO_WINDOW,       // traces without a time limit: the marker cannot be used
  ADMIN_OFF_NO_CRYPTO,      // the cryptographic library cannot be loaded
  ADMIN_OFF_DISABLED,       // "Enabled" is 0
  ADMIN_OFF_WINDOW_PASSED,  // the window has ended
  ADMIN_OFF_ROOT_UNUSABLE,  // on, but no trace file can be created
};

enum AdminMarkerState {
  ADMIN_MARKER_NOT_USED,  // start-up stops before it looks at the marker
  ADMIN_MARKER_EXISTS,    // opened; markerChange is its change time
  ADMIN_MARKER_CREATED,   // missing: start-up creates it, the window starts now
  ADMIN_MARKER_UNUSABLE,  // can be neither opened nor created: no window
};

struct AdminVerdict {
  AdminSettings settings;
  bool crypto;  // the cryptographic library loads
  AdminReason reason;
  int64_t now;  // epoch seconds at the decision
  AdminMarkerState marker;
  int64_t markerChange;       // epoch seconds, for EXISTS and CREATED
  bool markerPrivate;         // exists but is not readable by every user
  std::string markerProblem;  // why it cannot be used, for UNUSABLE
  int64_t deadLine;           // end of the window, -1 for none
  std::string rootProblem;    // why the trace root cannot take trace files, or ""
  std::string rootNote;       // a root of an ordinary user: other users' processes refuse it
};

// Decides, for a process of this user started now, what start-up would do;
// creates and changes nothing.
void adminVerdictDecide(AdminVerdict *verdict);
// One sentence: whether a process started now traces, and why not.
std::string adminVerdictLine(const AdminVerdict &verdict);

// ---------------------------------------------------------------------------
// The commands
// ---------------------------------------------------------------------------

namespace CLI {
class App;
}

// Exit status of `status` when a process started now would not trace.
#define ADMIN_EXIT_OFF 3
// Exit status of a command that refused or failed (kuvtrace's "could not run").
#define ADMIN_EXIT_FAILED 2

void adminAddStatus(CLI::App &app);
void adminAddEnable(CLI::App &app);
void adminAddDisable(CLI::App &app);

// Makes the assignments in the machine file and prints what the library will
// make of the result (with `dryRun`, the resulting file instead of writing
// it). Returns 0, or ADMIN_EXIT_FAILED with the file unchanged. *written (when
// given) says whether the file was written: not when it said so already.
int adminApply(const std::vector<AdminAssignment> &assignments, bool dryRun,
               bool *written = nullptr);

// A moment as local time with its UTC offset, "2024-03-05 09:07:12 +0100".
std::string adminTimeText(int64_t epochSeconds);

#endif  // KUVTRACE_ADMIN_INTERNAL_H
