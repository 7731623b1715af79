// tools/kuvtrace/admin/admin_file.cc: reads a settings file whole and replaces
// it atomically, keeping its owner and mode.
//
// The replacement is a temporary file in the same folder, synced, renamed over
// the old one and the folder synced: a reader sees the old file or the new
// one, never a part. Which bytes to write is the section editor's business.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

// A new settings file must be readable by every user: the library reads it in
// the processes of every user.
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewFolderMode = 0755;

std::string folderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string because(const std::string &what, int error) {
  return what + ": " + strerror(error);
}

bool writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file that an edit of `path` must replace: a symbolic link is followed,
// so that the link stays and its target changes.
std::string resolveTarget(const std::string &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

int adminFileRead(const std::string &path, std::string *text, std::string *error) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    *error = because("cannot read " + path, errno);
    return -1;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = because("cannot read " + path, errno);
      close(fd);
      return -1;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return 1;
}

int adminFileReadable(const std::string &path, mode_t *mode, std::string *why) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return 0;
    *why = because("cannot be examined by this user", errno);
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "exists but this user cannot read it (" + std::string(strerror(errno)) + ")";
    return -1;
  }
  close(fd);
  *mode = status.st_mode & 07777;
  return 1;
}

std::string adminFileReplace(const std::string &path, const std::string &text) {
  std::string target = resolveTarget(path);
  std::string folder = folderOf(target);

  struct stat status;
  bool exists = stat(target.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) return because("cannot examine " + target, errno);
  if (exists && !S_ISREG(status.st_mode)) return target + " is not a regular file";
  // Renaming would succeed in a writable folder even over a read-only file;
  // the file's own permission is what says whether this user may change it.
  if (exists && access(target.c_str(), W_OK) != 0)
    return because("may not write " + target, errno) + " (run as its owner or as root)";
  if (!exists && mkdir(folder.c_str(), kNewFolderMode) != 0 && errno != EEXIST)
    return because("cannot create the folder " + folder, errno);
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return because("may not create files in " + folder, errno) + " (run as root)";

  std::string temporary = folder + "/." + target.substr(target.rfind('/') + 1) + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return because("cannot create a temporary file in " + folder, errno);

  std::string failure;
  if (!writeAll(fd, text)) {
    failure = because("cannot write " + temporary, errno);
  } else if (exists && (status.st_uid != geteuid() || status.st_gid != getegid()) &&
             fchown(fd, status.st_uid, status.st_gid) != 0) {
    failure = because("cannot keep the owner of " + target, errno) + " (run as root)";
  } else if (fchmod(fd, exists ? status.st_mode & 07777 : kNewFileMode) != 0) {
    failure = because("cannot keep the mode of " + target, errno);
  } else if (fsync(fd) != 0) {
    failure = because("cannot sync " + temporary, errno);
  }
  if (close(fd) != 0 && failure.empty()) failure = because("cannot write " + temporary, errno);
  if (failure.empty() && rename(temporary.c_str(), target.c_str()) != 0)
    failure = because("cannot replace " + target, errno);
  if (!failure.empty()) {
    unlink(temporary.c_str());
    return failure;
  }
  int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return "";
}
