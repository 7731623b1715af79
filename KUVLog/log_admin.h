// KUVLog/log_admin.h: the part of the engine that kuvtrace's administrator
// commands share with it: the build's folders, the settings reader, the
// enable window and start-up's checks of the trace root.
//
// The engine's own header includes this one; the commands include this one
// alone, so they cannot come to depend on the trace context or the file
// format. Nothing here is exported from libKUVLog.so.
#ifndef KUVLOG_LOG_ADMIN_H
#define KUVLOG_LOG_ADMIN_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define LOG_PATH_SIZE 1024
#define LOG_MIN_FILE_SIZE 20000000
#define LOG_MAX_FILE_SIZE 200000000

// Build settings: folders of the settings files and of the traces.
extern const char kuvSettingsDir[];
extern const char kuvTraceRoot[];

// ---------------------------------------------------------------------------
// The settings reader
// ---------------------------------------------------------------------------

// The keys of the "[Log]" section, in the order the reader tries them; a set
// of keys is a mask of CFG_KEY_BIT(key).
enum CfgKey { CFG_LEVEL, CFG_MAX_FILE_SIZE, CFG_ENABLED, CFG_DAYS, CFG_MAPPED, CFG_KEY_COUNT };
#define CFG_KEY_BIT(key) (1u << (key))
// "Level", "MaxFileSize", "Enabled", "Days", "Mapped".
extern const char *const cfgKeyNames[CFG_KEY_COUNT];

// Reads the "[Log]" section of the `length` bytes at `text` as the file
// reader reads a file of them: values[key] is written only by a valid line
// for the key (the last one wins), and *keysSet (NULL: not wanted) gets the
// mask of the keys written. The text needs no final line feed and may hold
// NUL bytes (each ends its line). Cannot fail.
void cfgParseText(const char *text, size_t length, int32_t values[CFG_KEY_COUNT],
                  uint32_t *keysSet);
// Reads the whole settings file at `path` and parses it with cfgParseText. A
// file that cannot be opened, or read to its end into memory, sets nothing
// (*keysSet 0).
void cfgReadFile(const char *path, int32_t values[CFG_KEY_COUNT], uint32_t *keysSet);
// Writes `value` when `line` (from its first non-blank) is a valid line for
// the key `name`: the name in any case, blanks, "=", blanks, digits only.
// Returns 1 when it wrote, else 0.
int32_t cfgParse(const char *line, const char *name, int32_t *value);

// ---------------------------------------------------------------------------
// The enable window and the trace root
// ---------------------------------------------------------------------------

// The enable window that the settings and the marker file give.
typedef struct LogWindow {
  int32_t enabled;   // 1 when tracing runs at `now`, else 0
  int32_t days;      // the window's length: "Days", or "Enabled" when "Days" is 0
  int64_t deadLine;  // end of the window, UTC epoch seconds; -1: no window
} LogWindow;
// The window for the settings "Enabled" and "Days" as read from the files,
// at `now` (UTC epoch seconds). hasMarker: 1 when the marker file could be
// opened or created, and then changeTime is its status change time (0 when
// its status could not be read); 0 gives no window, so tracing runs without
// an end. deadLine is changeTime + days * 86400 in 64 bits, and tracing runs
// while now < deadLine. "Enabled" 0: off, deadLine -1, the marker not used.
LogWindow logEnableWindow(int32_t enabledSetting, int32_t daysSetting, int32_t hasMarker,
                          int64_t changeTime, int64_t now);

// Loads libcrypto and binds every entry point of libCrypto; 1, or 0 with
// nothing bound.
int init_openssl_crypto(void);
// Writes the trace root's absolute path into `path` (LOG_PATH_SIZE bytes) and
// creates the folder, mode 01777, when it is missing. Returns 1 when the root
// is a real directory, 0 when it is missing (it could not be created) or
// cannot be opened, -1 when its path does not fit or something else (a
// symbolic link, a file) stands in its place, -2 when it belongs to a user
// other than root and this process's effective user (the library then does
// not trace).
int32_t getRootLogFolder(char *path);
// The run folder's name for this boot: "Mar_05_[09-07]" for a boot at 09:07
// local time on 5 March, into `name` (`size` bytes).
void logRunFolderName(char *name, int32_t size);
// The free descriptor numbers a host keeps under a soft RLIMIT_NOFILE of
// `limit`: the larger of 64 and limit / 8. No trace file is made while that
// would leave fewer free.
int64_t logDescriptorReserve(int64_t limit);

}  // extern "C"

#endif  // KUVLOG_LOG_ADMIN_H
