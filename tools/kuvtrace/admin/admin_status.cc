// tools/kuvtrace/admin/admin_status.cc: `kuvtrace status`, whether a process
// started now would trace, and what the traces take on disk.
//
// Prints the settings in force with the file that set each, the marker and
// the window, the verdict, the run folders, and how many threads can trace
// under a descriptor limit. Exit status 0 when a process started now would
// trace, 3 when not. Changes nothing.
#include <dirent.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <iomanip>
#include <iostream>

#include "KUVLog/log_admin.h"
#include "tools/kuvtrace/admin/admin.h"
#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

// A run folder's name as printed: bytes other than printable ASCII, and
// backslashes, as \xNN, since any local user may make a folder in the trace
// root and name it as they like (the library's own names are ASCII).
std::string printableName(const std::string &name) {
  std::string shown;
  for (const unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    snprintf(escaped, sizeof escaped, "\\x%02x", c);
    shown += escaped;
  }
  return shown;
}

struct RunFolder {
  std::string name;  // as printed
  int64_t modified;
  int64_t files;
  int64_t bytes;
};

std::vector<RunFolder> runFolders(const std::string &root) {
  std::vector<RunFolder> folders;
  DIR *top = opendir(root.c_str());
  if (top == nullptr) return folders;
  while (struct dirent *entry = readdir(top)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = root + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    RunFolder folder{printableName(name), status.st_mtim.tv_sec, 0, 0};
    if (DIR *inner = opendir(path.c_str())) {
      while (struct dirent *file = readdir(inner)) {
        struct stat fileStatus;
        if (lstat((path + "/" + file->d_name).c_str(), &fileStatus) == 0 &&
            S_ISREG(fileStatus.st_mode)) {
          folder.files++;
          folder.bytes += fileStatus.st_size;
        }
      }
      closedir(inner);
    }
    folders.push_back(folder);
  }
  closedir(top);
  std::sort(folders.begin(), folders.end(), [](const RunFolder &a, const RunFolder &b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  return folders;
}

const char *sourceText(const AdminSettings &settings, int key, bool unreadable) {
  switch (settings.source[key]) {
    case ADMIN_FROM_MACHINE:
      return settings.machinePath.c_str();
    case ADMIN_FROM_COMMON:
      return settings.commonPath.c_str();
    case ADMIN_FROM_DEFAULT:
      break;
  }
  return unreadable ? "default (set by neither file this user can read)"
                    : "default (set by neither file)";
}

// Notes on settings files that some processes take for missing: one this
// user cannot read, or one that not every user can read (the library reads
// them in the processes of every user).
std::vector<std::string> readabilityNotes(const AdminSettings &settings, bool *unreadable) {
  std::vector<std::string> notes;
  *unreadable = false;
  for (const std::string *file : {&settings.commonPath, &settings.machinePath}) {
    mode_t mode = 0;
    std::string why;
    int readable = adminFileReadable(*file, &mode, &why);
    if (readable < 0) {
      *unreadable = true;
      notes.push_back(*file + " " + why +
                      ": the library in this user's processes takes it for missing");
    } else if (readable > 0 && (mode & S_IROTH) == 0) {
      char octal[16];
      snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      notes.push_back(*file + " is not readable by every user (mode " + octal +
                      "): processes of a user who cannot read it take it for missing");
    }
  }
  return notes;
}

void printSettings(const AdminVerdict &verdict) {
  const AdminSettings &settings = verdict.settings;
  bool unreadable;
  const std::vector<std::string> readability = readabilityNotes(settings, &unreadable);
  std::cout << "settings, as the library reads " << settings.commonPath << " then "
            << settings.machinePath << ":\n";
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
    std::cout << "  " << std::left << std::setw(12) << cfgKeyNames[k] << std::setw(12)
              << settings.read[k] << sourceText(settings, k, unreadable) << "\n";
  }
  for (const std::string &note : readability) std::cout << "note: " << note << "\n";
  std::cout << "  maximum file size " << settings.maxFileSize << " bytes, window " << settings.days
            << " day(s)\n";
  if (verdict.reason == ADMIN_OFF_NO_CRYPTO)
    std::cout << "  (not applied: without the cryptographic library tracing stays off)\n";
  for (const std::string &note : adminSettingsNotes(settings))
    std::cout << "note: " << note << "\n";
  for (const std::string *file : {&settings.commonPath, &settings.machinePath}) {
    std::string text, error;
    if (adminFileRead(*file, &text, &error) <= 0) continue;
    for (const std::string &note : adminSectionIgnored(text))
      std::cout << "note: " << *file << " " << note << "\n";
  }
}

void printMarker(const AdminVerdict &verdict) {
  std::string marker = adminMarkerPath();
  switch (verdict.marker) {
    case ADMIN_MARKER_NOT_USED:
      std::cout << "marker " << marker << ": not looked at while tracing is off\n";
      return;
    case ADMIN_MARKER_EXISTS:
      std::cout << "marker " << marker << ": changed " << adminTimeText(verdict.markerChange)
                << ", window ends " << adminTimeText(verdict.deadLine) << "\n";
      if (verdict.markerPrivate)
        std::cout << "note: the marker is not readable by every user; processes of a user who "
                     "cannot read it trace without a time limit\n";
      return;
    case ADMIN_MARKER_CREATED:
      std::cout << "marker " << marker << ": missing; a process started now creates it, window "
                << "ends " << adminTimeText(verdict.deadLine) << "\n";
      return;
    case ADMIN_MARKER_UNUSABLE:
      std::cout << "marker " << marker << ": no window, " << verdict.markerProblem << "\n";
      return;
  }
}

void printDisk(const AdminVerdict &verdict) {
  std::string root = adminMarkerRoot();
  std::vector<RunFolder> folders = runFolders(root);
  std::cout << "run folders in " << root << ":";
  if (folders.empty()) std::cout << " none";
  std::cout << "\n";
  int64_t files = 0, bytes = 0;
  for (const RunFolder &folder : folders) {
    std::cout << "  " << std::left << std::setw(20) << folder.name << std::right << std::setw(6)
              << folder.files << " files " << std::setw(14) << folder.bytes << " bytes\n";
    files += folder.files;
    bytes += folder.bytes;
  }
  // Each thread writes one file, rolled over once it passes the maximum size.
  int64_t perThread = verdict.settings.maxFileSize;
  std::cout << "disk now: " << files << " files, " << bytes << " bytes\n";
  std::cout << "worst case: threads x " << perThread
            << " bytes (each thread's file is rolled over at the maximum size); the " << files
            << " files present can reach " << files * perThread << " bytes\n";
}

// Each tracing thread holds one descriptor, and the library leaves a reserve
// free for its host: how many threads that lets trace, for the limit that
// processes started from this shell get and for the usual one.
void printDescriptors() {
  std::cout << "descriptors: each tracing thread holds one; the library leaves max(64, limit/8) "
               "free for the host\n";
  std::vector<int64_t> limits;
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
    limits.push_back(static_cast<int64_t>(nofile.rlim_cur));
  if (limits.empty() || limits[0] != 1024) limits.push_back(1024);
  for (int64_t limit : limits) {
    const int64_t room = std::max<int64_t>(0, limit - logDescriptorReserve(limit));
    const bool here = limit == limits[0] && limits.size() > 1;
    std::cout << "  soft limit " << limit << (here ? " (this shell's)" : "") << ": at most " << room
              << " threads trace at once, less the host's own descriptors\n";
  }
}

}  // namespace

void adminAddStatus(CLI::App &app) {
  CLI::App *command = app.add_subcommand(
      "status",
      "whether a process started now would trace (status 0) or not (3), and why; the run "
      "folders and their disk use");
  command->callback([]() {
    AdminVerdict verdict;
    adminVerdictDecide(&verdict);
    printSettings(verdict);
    printMarker(verdict);
    std::cout << "tracing " << adminVerdictLine(verdict) << "\n";
    if (!verdict.rootNote.empty()) std::cout << "note: " << verdict.rootNote << "\n";
    printDisk(verdict);
    printDescriptors();
    std::cout.flush();
    if (verdict.reason != ADMIN_ON && verdict.reason != ADMIN_ON_NO_WINDOW)
      throw CLI::RuntimeError(ADMIN_EXIT_OFF);
  });
}
