// tools/kuvtrace/admin/admin_verdict.cc: what start-up would decide for a
// process of this user started now, worked out without touching anything.
//
// Follows start-up step by step: the settings, the cryptographic library, the
// trace root, the marker, the window, the run folder. Where start-up would
// create the root, the marker or the run folder, this only checks that it
// could.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KUVLog/log_admin.h"
#include "TOOL/Tool.h"
#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

std::string folderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

enum RootState {
  ROOT_READY,      // a real folder of an owner start-up accepts, which it can open
  ROOT_CREATABLE,  // missing; start-up creates it
  ROOT_NO_FILES,   // on without a window, but no trace file can be created
  ROOT_NOT_REAL,   // a link, a file, an over-long path or another user's folder:
                   // start-up switches off
};

std::string userText(uid_t uid) {
  struct passwd *entry = getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) + " (" + std::to_string(uid) + ")"
                          : "user " + std::to_string(uid);
}

// What start-up makes of the trace root, with *problem saying why it fails
// and *note what a root of an ordinary user means for the other users.
RootState examineRoot(const std::string &root, std::string *problem, std::string *note) {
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
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
      *problem = root + " belongs to " + userText(status.st_uid) +
                 ", neither root nor this user, who could replace what is traced below it; "
                 "remove it and run kuvtrace enable as root, which makes it owned by root";
      return ROOT_NOT_REAL;
    }
    if (status.st_uid != 0) {
      *note = "the trace root " + root + " belongs to " + userText(status.st_uid) +
              ": processes of other users refuse it and do not trace; kuvtrace enable run as "
              "root makes a root owned by root that every user's processes use";
    }
    if (access(root.c_str(), R_OK | X_OK) != 0) {
      *problem = "this user may not open " + root + ": " + strerror(errno);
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
  if (root == ROOT_READY && lstat(marker.c_str(), &entry) != 0 && errno == ENOENT &&
      access(adminMarkerRoot().c_str(), W_OK | X_OK) == 0) {
    verdict->marker = ADMIN_MARKER_CREATED;
    verdict->markerChange = verdict->now;
    return 1;
  }
  verdict->marker = ADMIN_MARKER_UNUSABLE;
  verdict->markerProblem =
      marker + " can be neither opened nor created by this user (" + strerror(openError) + ")";
  return 0;
}

// This boot's run folder in a root that start-up can open: refused unless it
// is a real folder with the sticky bit (whoever made it); trace files need a
// folder this user may open and create files in.
RootState examineRunFolder(const std::string &root, std::string *problem) {
  char name[64];
  logRunFolderName(name, sizeof name);
  const std::string run = root + "/" + name;
  struct stat status;
  if (lstat(run.c_str(), &status) != 0) {
    if (access(root.c_str(), W_OK | X_OK) == 0) return ROOT_READY;
    *problem = "this user may not create the run folder in " + root + ": " + strerror(errno);
    return ROOT_NO_FILES;
  }
  if (!S_ISDIR(status.st_mode) || (status.st_mode & S_ISVTX) == 0) {
    *problem =
        "the run folder " + run +
        (S_ISDIR(status.st_mode) ? " lacks the sticky bit, so its users could remove one "
                                   "another's files"
                                 : " is not a real folder (start-up follows no link there)") +
        "; remove it, and the next traced process makes it with mode 01777";
    return ROOT_NOT_REAL;
  }
  if (access(run.c_str(), R_OK | W_OK | X_OK) != 0) {
    *problem = "this user may not create trace files in " + run + ": " + strerror(errno);
    return ROOT_NO_FILES;
  }
  return ROOT_READY;
}

}  // namespace

void adminVerdictDecide(AdminVerdict *verdict) {
  verdict->now = std_time();
  verdict->marker = ADMIN_MARKER_NOT_USED;
  verdict->markerChange = 0;
  verdict->markerPrivate = false;
  verdict->markerProblem.clear();
  verdict->rootProblem.clear();
  verdict->rootNote.clear();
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
  RootState root = examineRoot(adminMarkerRoot(), &verdict->rootProblem, &verdict->rootNote);
  if (root == ROOT_NOT_REAL) {
    verdict->reason = ADMIN_OFF_ROOT_UNUSABLE;
    return;
  }
  int hasMarker = examineMarker(verdict, root);
  LogWindow window = logEnableWindow(verdict->settings.enabled, verdict->settings.read[ADMIN_DAYS],
                                     hasMarker, verdict->markerChange, verdict->now);
  verdict->deadLine = window.deadLine;
  if (root == ROOT_READY) root = examineRunFolder(adminMarkerRoot(), &verdict->rootProblem);
  if (window.enabled == 0)
    verdict->reason = ADMIN_OFF_WINDOW_PASSED;
  else if (root == ROOT_NO_FILES || root == ROOT_NOT_REAL)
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
