// KUVLog/log_init.cc: the trace engine's start-up and shutdown.
//
// Reads the settings once, decides whether and until when tracing runs, and
// only then loads libcrypto and prepares the trace root, the marker file and
// the run folder. The hooks that the loader calls are in dll_unix.cc; the
// kernel's queries behind them in the platform file (log_platform.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "KUVLog/platform/log_platform.h"

namespace {

constexpr mode_t kSharedFolderMode = 01777;  // every user writes, none removes another's files

const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Opens a folder without following a symbolic link in its place; -1 on failure.
int openFolder(int at, const char *path) {
  return openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Creates a folder shared by every user's processes and opens it. The mode is
// set after creation because the process's file-creation mask, which start-up
// must not change under the host's other threads, applies to mkdir. A folder
// that already exists keeps its owner's mode. Returns the open folder, or -1
// with errno from the open: ELOOP or ENOTDIR when something that is not a
// real directory stands there.
int makeSharedFolder(int at, const char *path) {
  bool created = mkdirat(at, path, kSharedFolderMode) == 0;
  int folder = openFolder(at, path);
  if (folder >= 0 && created) fchmod(folder, kSharedFolderMode);
  return folder;
}

bool isNotRealFolder(int error) {
  return error == ELOOP || error == ENOTDIR;
}

// The owner rule of the trace root: whoever owns it can rename, remove or
// replace everything below it, so it must be root or this process's own
// effective user.
bool isTrustedRoot(int root) {
  struct stat status;
  return fstat(root, &status) == 0 && (status.st_uid == 0 || status.st_uid == geteuid());
}

// Opens (creating when missing) the run folder `name` in the open root. A run
// folder may belong to any user, but only a real folder with the sticky bit
// keeps one user from removing or replacing another's files in it. Returns
// the folder, or -1: *refused is true when something else stands there (a
// link, a file, a folder without the sticky bit), false when it could not be
// opened at all (no permission, no descriptor left).
int openRunFolder(int root, const char *name, bool *refused) {
  *refused = false;
  int run = makeSharedFolder(root, name);
  if (run < 0) {
    *refused = isNotRealFolder(errno);
    return -1;
  }
  struct stat status;
  if (fstat(run, &status) != 0 || (status.st_mode & S_ISVTX) == 0) {
    close(run);
    *refused = true;
    return -1;
  }
  return run;
}

// The trace root's absolute path, so that a later change of the working
// directory does not move the traces of a build with a relative root.
bool formRootPath(char *path) {
  int32_t length;
  char cwd[LOG_PATH_SIZE];
  if (kuvTraceRoot[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) {
    length = std_sprintfn(path, LOG_PATH_SIZE, "%s/%s", cwd, kuvTraceRoot);
  } else {
    length = std_sprintfn(path, LOG_PATH_SIZE, "%s", kuvTraceRoot);
  }
  return length >= 0 && length < LOG_PATH_SIZE;
}

// getRootLogFolder's work, keeping the root open for the caller (or -1).
int32_t openRootFolder(char *path, int *root) {
  *root = -1;
  if (!formRootPath(path)) return -1;
  *root = makeSharedFolder(AT_FDCWD, path);
  if (*root < 0) return isNotRealFolder(errno) ? -1 : 0;
  if (!isTrustedRoot(*root)) {
    close(*root);
    *root = -1;
    return -2;
  }
  return 1;
}

// Opens the marker "timestamp.log" in the root if it is there; -1 when it is
// not. Descriptor 0 counts as no file.
int openExistingMarker(int root) {
  // Non-blocking, so that a FIFO planted as the marker cannot stall start-up.
  int marker = openat(root, "timestamp.log", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (marker == 0) {
    close(marker);
    marker = -1;
  }
  return marker;
}

// Opens the marker "timestamp.log" in the root, creating it when missing;
// -1 when neither works. Descriptor 0 counts as no file.
int openMarker(int root) {
  int marker = openExistingMarker(root);
  if (marker < 0) {
    marker =
        openat(root, "timestamp.log", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (marker == 0) {
      close(marker);
      marker = -1;
    }
  }
  return marker;
}

}  // namespace

extern "C" {

// The boot moment does not depend on the process, so every process of one
// boot shares the folder.
void logRunFolderName(char *name, int32_t size) {
  int64_t bootSeconds = (std_timer_ms() - std_since_boot_ms()) / 1000;
  int32_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  time_to_date(&year, &month, &day, &hour, &minute, &second, bootSeconds);
  if (month < 1 || month > 12) month = 1;
  std_sprintfn(name, size, "%s_%02d_[%02d-%02d]", months[month - 1], day, hour, minute);
}

}  // extern "C"

namespace {

// The marker's status change time, 0 when its status cannot be read (the
// window then lies in 1970); closes the marker.
int64_t takeChangeTime(int marker) {
  struct stat status;
  int64_t changeTime = fstat(marker, &status) == 0 ? status.st_ctim.tv_sec : 0;
  close(marker);
  return changeTime;
}

// True when a marker that is already there shows that the window has passed,
// found without creating anything; *window is then the passed window. Such a
// start-up needs nothing that only tracing uses, the cryptographic library
// included.
bool windowHasPassed(int32_t enabled, int32_t days, LogWindow *window) {
  char rootPath[LOG_PATH_SIZE];
  if (!formRootPath(rootPath)) return false;
  int root = openFolder(AT_FDCWD, rootPath);
  if (root < 0) return false;
  int marker = openExistingMarker(root);
  close(root);
  if (marker < 0) return false;
  *window = logEnableWindow(enabled, days, 1, takeChangeTime(marker), std_time());
  return window->enabled == 0;
}

// Reads both settings files; the machine file's keys win.
void readSettings(int32_t *enabled, int32_t *days) {
  static const char *const files[] = {"Vandor.common.conf", "Vandor.conf"};
  for (const char *file : files) {
    char path[LOG_PATH_SIZE];
    int32_t length = std_sprintfn(path, sizeof path, "%s/%s", kuvSettingsDir, file);
    if (length < 0 || length >= LOG_PATH_SIZE) continue;
    cfgParseFileEx(path, &logLevel, &logMaxFileSize, enabled, days, &logMapped);
  }
}

}  // namespace

extern "C" {

int32_t getRootLogFolder(char *path) {
  int root;
  int32_t state = openRootFolder(path, &root);
  if (root >= 0) close(root);
  return state;
}

// The name becomes part of trace file names, so a '/' in it must not name a
// folder.
void getCurrentProcessName(char *name) {
  if (logPlatformProcessName(name, LOG_PATH_SIZE) <= 0) {
    strcpy(name, "unknown");
    return;
  }
  for (char *c = name; *c != '\0'; c++) {
    if (*c == '/') *c = '_';
  }
}

int isProcessName(const char *name) {
  if (name == nullptr) return 0;
  char own[LOG_PATH_SIZE];
  getCurrentProcessName(own);
  return strcasecmp(own, name) == 0 ? 1 : 0;
}

void log_Init(void) {
  // The settings come first: libcrypto serves tracing alone, so a process
  // with tracing off never maps it. Without it tracing stays off and the
  // settings count as never read, as if it had been tried first.
  const int32_t levelAtLoad = logLevel, maxFileSizeAtLoad = logMaxFileSize,
                mappedAtLoad = logMapped;
  int32_t enabled = 0, days = 1;
  readSettings(&enabled, &days);
  if (logMaxFileSize > LOG_MAX_FILE_SIZE) logMaxFileSize = LOG_MAX_FILE_SIZE;
  if (logMaxFileSize < LOG_MIN_FILE_SIZE) logMaxFileSize = LOG_MIN_FILE_SIZE;
  logEnabled.store(enabled, std::memory_order_relaxed);
  if (enabled == 0) return;
  LogWindow passed;
  if (windowHasPassed(enabled, days, &passed)) {
    logDeadLine = passed.deadLine;
    logEnabled.store(0, std::memory_order_relaxed);
    return;
  }
  // Before anything is made on disk: a start-up without the library leaves
  // no trace root and no marker behind.
  if (init_openssl_crypto() == 0) {
    logLevel = levelAtLoad;
    logMaxFileSize = maxFileSizeAtLoad;
    logMapped = mappedAtLoad;
    logEnabled.store(0, std::memory_order_relaxed);
    return;
  }

  // Every path below is opened without following a symbolic link: the root
  // and the run folders are shared by all users of the machine.
  char rootPath[LOG_PATH_SIZE];
  int root;
  if (openRootFolder(rootPath, &root) < 0) {
    logEnabled.store(0, std::memory_order_relaxed);
    return;
  }

  // A root that could not be created gives no marker: tracing without a
  // window, whose files then fail to be created.
  int marker = root >= 0 ? openMarker(root) : -1;
  int64_t changeTime = marker >= 0 ? takeChangeTime(marker) : 0;
  LogWindow window = logEnableWindow(enabled, days, marker >= 0 ? 1 : 0, changeTime, std_time());
  logDeadLine = window.deadLine;
  logEnabled.store(window.enabled, std::memory_order_relaxed);
  if (window.enabled == 0) {
    if (root >= 0) close(root);
    return;
  }

  char runName[64];
  logRunFolderName(runName, sizeof runName);
  int32_t length = std_sprintfn(logFolder, LOG_PATH_SIZE, "%s/%s", rootPath, runName);
  bool usable = length >= 0 && length < LOG_PATH_SIZE;
  if (usable && root >= 0) {
    bool refused;
    int run = openRunFolder(root, runName, &refused);
    // Trace files are made in this very folder, whatever its path leads to
    // later. Without it (no permission, no descriptor left) threads trace
    // nothing: a file is never made by path.
    if (run >= 0) logHoldRunFolder(run);
    if (refused) usable = false;
  }
  if (root >= 0) close(root);
  if (!usable) {
    // Trace files would land wherever that path leads.
    logFolder[0] = '\0';
    logEnabled.store(0, std::memory_order_relaxed);
    return;
  }
  getCurrentProcessName(logProcessName);
}

void logHoldRunFolder(int folder) {
  const int held = logFolderFd.load(std::memory_order_relaxed);
  if (held >= 0 && folder >= 0) {
    // Another thread may be making its file through the held number this
    // very moment: the number is made to name the new folder in one step,
    // never closed and handed out again by the kernel in between.
    (void)logPlatformReplaceDescriptor(folder, held);
    close(folder);
    return;
  }
  // Held for the life of the library, so out of the host's way.
  if (folder >= 0) folder = logDescriptorPlace(folder);
  const int previous = logFolderFd.exchange(folder > 0 ? folder : -1, std::memory_order_relaxed);
  if (previous >= 0) logDescriptorClose(previous);
}

int logRunFolder(void) {
  const int held = logFolderFd.load(std::memory_order_relaxed);
  struct stat status;
  if (held < 0 || fstat(held, &status) != 0 || status.st_nlink != 0) return held;

  // The folder held was removed (an administrator or a cleaner of /tmp): the
  // run folder under its name now, checked as start-up checks it. The root is
  // not made again here; the run folder is, as start-up would make it.
  char rootPath[LOG_PATH_SIZE];
  const char *slash = strrchr(logFolder, '/');
  if (slash == nullptr || slash == logFolder) return -1;
  std_sprintfn(rootPath, LOG_PATH_SIZE, "%.*s", static_cast<int>(slash - logFolder), logFolder);
  const int root = openFolder(AT_FDCWD, rootPath);
  if (root < 0) return -1;
  bool refused;
  const int run = isTrustedRoot(root) ? openRunFolder(root, slash + 1, &refused) : -1;
  close(root);
  if (run < 0) return -1;
  logHoldRunFolder(run);
  return held;
}

int dll_Init(void) {
  log_Init();
  // Tracing off at start-up stays off: no thread will ever have a context to
  // keep or release, so the thread-storage key and the fork handler are not
  // taken from the host.
  if (logEnabled.load(std::memory_order_relaxed) == 0) return 0;
  return registerTls(thread_Final);
}

void dll_Final(void) {
  logEnabled.store(0, std::memory_order_relaxed);
}

}  // extern "C"
