// tests/scenario/startup_helpers.h: what the start-up scenarios share.
//
// The names the run folder may carry, computed from the kernel's own boot
// time (/proc/stat), and a way for a scenario to run as an unprivileged user.
#ifndef KUVLOG_TESTS_STARTUP_HELPERS_H
#define KUVLOG_TESTS_STARTUP_HELPERS_H

#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/scenario/scenario.h"

namespace startup {

// Run folder names for the boot moment seen in a zone `offsetSeconds` east of
// UTC. The kernel's boot second and the library's may differ by one, so the
// names of the seconds around it are all accepted.
inline std::set<std::string> bootFolderNames(int64_t offsetSeconds) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::ifstream stat("/proc/stat");
  int64_t boot = -1;
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoll(line.substr(6));
  }
  std::set<std::string> names;
  if (boot < 0) return names;
  for (int64_t shift = -1; shift <= 1; shift++) {
    time_t moment = static_cast<time_t>(boot + shift + offsetSeconds);
    struct tm fields;
    gmtime_r(&moment, &fields);
    char name[64];
    snprintf(name, sizeof name, "%s_%02d_[%02d-%02d]", months[fields.tm_mon], fields.tm_mday,
             fields.tm_hour, fields.tm_min);
    names.insert(name);
  }
  return names;
}

// In a scenario: go on as user and group "nobody" when running as root, so
// that files of mode 0 cannot be read. The folder is given `folderMode`
// first (everyone may write into it by default).
inline void becomeUnprivileged(mode_t folderMode = 0777) {
  SCENARIO_CHECK(chmod(".", folderMode) == 0);
  if (geteuid() == 0) scenario::becomeUser(65534, 65534);
}

}  // namespace startup

#endif  // KUVLOG_TESTS_STARTUP_HELPERS_H
