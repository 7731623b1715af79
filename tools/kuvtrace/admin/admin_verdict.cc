// tools/kuvtrace/admin/admin_verdict.cc: what start-up would decide for a
// process of this user started now, worked out without touching anything.
//
// Follows start-up step by step: the settings, the cryptographic library, the
// trace root, the marker, the window. Where start-up would create the root or
// the marker, this only checks that it could.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

std::string folderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

enum RootState {
  ROOT_READY,      // a real folder in which this user may create the run folder
  ROOT_CREATABLE,  // missing; start-up creates it
  ROOT_NO_FILES,   // on without a window, but no trace file can be created
  ROOT_NOT_REAL,   // a link, a file or an over-long path: start-up switches off
};

// What start-up makes of the trace root, with *problem saying why it fails.
RootState examineRoot(const std::string &root, std::string *problem) {
  std::string absolute = root;
  char cwd[LOG_PATH_SIZE];
  if (root[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
    absolute = std::string(cwd) + "/" + root;
  if (absolute.size() >= LOG_PATH_SIZE) {
    *problem = "the path of " + root + " is too long";
    return ROOT_NOT_REAL;
  }
  struct stat status;
  if (lstat(root.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) {
      *problem = root + " is not a real folder (start-up follows no link there)";
      return ROOT_NOT_REAL;
    }
    if (access(root.c_str(), W_OK | X_OK) != 0) {
      *problem = "this user may not create the run folder in " + root + ": " + strerror(errno);
      return ROOT_NO_FILES;
    }
    return ROOT_READY;
  }
  if (errno == ENOTDIR) {
    *problem = "a file stands in the path of " + root;
    return ROOT_NOT_REAL;
  }
  std::string parent = folderOf(root);
  if (access(parent.c_str(), W_OK | X_OK) != 0) {
    bool notFolder = errno == ENOTDIR;
    *problem = root + " is missing and cannot be created: " + strerror(errno);
    return notFolder ? ROOT_NOT_REAL : ROOT_NO_FILES;
  }
  return ROOT_CREATABLE;
}

// Start-up opens the marker read-only and, failing that, creates it
// exclusively; neither follows a link. Sets the marker fields and returns 1
// when start-up gets a marker (its change time then starts the window).
int examineMarker(AdminVerdict *verdict, RootState root) {
  if (root == ROOT_CREATABLE) {
    verdict->marker = ADMIN_MARKER_CREATED;
    verdict->markerChange = verdict->now;
    return 1;
  }
  std::string marker = adminMarkerPath();
  int fd = open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int openError = errno;
  if (fd == 0) {
    // Start-up counts descriptor 0 as no file.
    close(fd);
    fd = -1;
  }
  if (fd > 0) {
    struct stat status;
    // A failed status query counts as a change in 1970: the window has passed.
    bool known = fstat(fd, &status) == 0;
    verdict->marker = ADMIN_MARKER_EXISTS;
    verdict->markerChange = known ? status.st_ctim.tv_sec : 0;
    verdict->markerPrivate = known && (status.st_mode & 0444) != 0444;
    close(fd);
    return 1;
  }
  // The exclusive creation fails on any entry of that name (a link too) and
  // wherever the root takes no new files.
  struct stat entry;
  if (root == ROOT_READY && lstat(marker.c_str(), &entry) != 0 && errno == ENOENT) {
    verdict->marker = ADMIN_MARKER_CREATED;
    verdict->markerChange = verdict->now;
    return 1;
  }
  verdict->marker = ADMIN_MARKER_UNUSABLE;
  verdict->markerProblem =
      marker + " can be neither opened nor created by this user (" + strerror(openError) + ")";
  return 0;
}

}  // namespace

void adminVerdictDecide(AdminVerdict *verdict) {
  verdict->now = std_time();
  verdict->marker = ADMIN_MARKER_NOT_USED;
  verdict->markerChange = 0;
  verdict->markerPrivate = false;
  verdict->markerProblem.clear();
  verdict->rootProblem.clear();
  verdict->deadLine = -1;
  verdict->crypto = init_openssl_crypto() != 0;
  adminSettingsLoad(&verdict->settings);
  // Start-up reads the settings first and looks for libcrypto only when they
  // switch tracing on.
  if (verdict->settings.enabled == 0) {
    verdict->reason = ADMIN_OFF_DISABLED;
    return;
  }
  if (!verdict->crypto) {
    verdict->reason = ADMIN_OFF_NO_CRYPTO;
    return;
  }
  RootState root = examineRoot(adminMarkerRoot(), &verdict->rootProblem);
  if (root == ROOT_NOT_REAL) {
    verdict->reason = ADMIN_OFF_ROOT_UNUSABLE;
    return;
  }
  int hasMarker = examineMarker(verdict, root);
  LogWindow window = logEnableWindow(verdict->settings.enabled, verdict->settings.read[ADMIN_DAYS],
                                     hasMarker, verdict->markerChange, verdict->now);
  verdict->deadLine = window.deadLine;
  if (window.enabled == 0)
    verdict->reason = ADMIN_OFF_WINDOW_PASSED;
  else if (root == ROOT_NO_FILES)
    verdict->reason = ADMIN_OFF_ROOT_UNUSABLE;
  else
    verdict->reason = window.deadLine == -1 ? ADMIN_ON_NO_WINDOW : ADMIN_ON;
}

std::string adminVerdictLine(const AdminVerdict &verdict) {
  const AdminSettings &settings = verdict.settings;
  switch (verdict.reason) {
    case ADMIN_ON:
      return "on: a process started now traces, until " + adminTimeText(verdict.deadLine);
    case ADMIN_ON_NO_WINDOW:
      return "on: a process started now traces, without a time limit (" + verdict.markerProblem +
             ")";
    case ADMIN_OFF_NO_CRYPTO:
      return "off: the cryptographic library (libcrypto) cannot be loaded, so the library "
             "reads no settings";
    case ADMIN_OFF_DISABLED:
      return std::string("off: disabled (Enabled is 0") +
             (settings.source[ADMIN_ENABLED] == ADMIN_FROM_DEFAULT
                  ? ", set by neither settings file)"
                  : " in " +
                        (settings.source[ADMIN_ENABLED] == ADMIN_FROM_MACHINE
                             ? settings.machinePath
                             : settings.commonPath) +
                        ")");
    case ADMIN_OFF_WINDOW_PASSED:
      return "off: the window ended " + adminTimeText(verdict.deadLine) +
             " (kuvtrace enable starts a new one)";
    case ADMIN_OFF_ROOT_UNUSABLE:
      return "off: trace root unusable: " + verdict.rootProblem;
  }
  return "";
}
