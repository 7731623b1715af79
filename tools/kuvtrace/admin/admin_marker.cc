// tools/kuvtrace/admin/admin_marker.cc: renews the enable window by making the
// marker file anew, the way start-up makes a missing one.
//
// The trace root is created by the library's own getRootLogFolder; the window
// itself is computed by start-up from the marker's change time.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KUVLog/log_admin.h"
#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

const char kMarkerName[] = "timestamp.log";

}  // namespace

std::string adminMarkerRoot(void) {
  return kuvTraceRoot;
}

std::string adminMarkerPath(void) {
  return adminMarkerRoot() + "/" + kMarkerName;
}

std::string adminMarkerRenew(int64_t *changeTime) {
  char rootPath[LOG_PATH_SIZE];
  int32_t state = getRootLogFolder(rootPath);
  if (state == -2)
    return "the trace root " + adminMarkerRoot() +
           " belongs to a user other than root and this user, so the library refuses it (that "
           "user could replace what is traced below it); remove it and run kuvtrace enable as "
           "root, which makes it owned by root with mode 01777";
  if (state < 0)
    return "the trace root " + adminMarkerRoot() +
           " is not a real folder (a link or a file stands there), so the library does not trace";
  if (state == 0) return "cannot create the trace root " + adminMarkerRoot();
  int root = open(rootPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0)
    return "cannot open the trace root " + std::string(rootPath) + ": " + strerror(errno);
  std::string failure;
  if (unlinkat(root, kMarkerName, 0) != 0 && errno != ENOENT) {
    failure = "cannot delete the marker " + adminMarkerPath() + ": " + strerror(errno);
  } else {
    // As start-up creates a missing marker: exclusively, 0666 under the umask.
    int fd = openat(root, kMarkerName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    struct stat status;
    if (fd < 0) {
      failure = "cannot create the marker " + adminMarkerPath() + ": " + strerror(errno);
    } else {
      // Start-up in another user's process opens the marker read-only; one
      // that user cannot read gives that process no window, so its tracing
      // would never end.
      if (fstat(fd, &status) == 0 && (status.st_mode & 0444) != 0444)
        fchmod(fd, (status.st_mode & 07777) | 0444);
      if (fstat(fd, &status) != 0)
        failure = "cannot examine the marker " + adminMarkerPath() + ": " + strerror(errno);
      else
        *changeTime = status.st_ctim.tv_sec;
      close(fd);
    }
  }
  close(root);
  return failure;
}
