// tools/kuvtrace/admin/admin_settings.cc: the settings as the library reads
// them, through the library's own cfgParseFileEx and in start-up's order.
//
// Nothing here interprets a settings line itself; it only asks the reader and
// notes which file decided each key.
#include <sys/mman.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"
#include "tools/kuvtrace/admin/admin_internal.h"

const char *const adminKeyNames[ADMIN_KEY_COUNT] = {"Level", "MaxFileSize", "Enabled", "Days",
                                                    "Mapped"};

namespace {

// Start-up's values before any file is read.
constexpr int32_t kDefaults[ADMIN_KEY_COUNT] = {LOG_LEVEL_INFO, LOG_MIN_FILE_SIZE, 0, 1, 0};

void parseInto(const char *path, int32_t values[ADMIN_KEY_COUNT]) {
  cfgParseFileEx(path, &values[ADMIN_LEVEL], &values[ADMIN_MAX_FILE_SIZE], &values[ADMIN_ENABLED],
                 &values[ADMIN_DAYS], &values[ADMIN_MAPPED]);
}

// Runs `use` with a path under which `text` can be read, an in-memory file.
template <typename Use>
bool withTextPath(const std::string &text, Use use) {
  int fd = memfd_create("kuvtrace-settings", MFD_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  use(path.c_str());
  close(fd);
  return true;
}

}  // namespace

void adminSettingsReadFile(const char *path, AdminFileKeys *keys) {
  // A target is written only by a valid key line, and then with the line's
  // value whatever it held: two runs from different values agree on exactly
  // the keys that the file sets.
  int32_t first[ADMIN_KEY_COUNT], second[ADMIN_KEY_COUNT];
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
    first[k] = 0;
    second[k] = 1;
  }
  parseInto(path, first);
  parseInto(path, second);
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
    keys->set[k] = first[k] == second[k];
    keys->value[k] = keys->set[k] ? first[k] : 0;
  }
}

bool adminSettingsReadText(const std::string &text, AdminFileKeys *keys) {
  *keys = AdminFileKeys{};
  return withTextPath(text, [&](const char *path) { adminSettingsReadFile(path, keys); });
}

std::string adminSettingsCommonPath(void) {
  return std::string(kuvSettingsDir) + "/Vandor.common.conf";
}

std::string adminSettingsMachinePath(void) {
  return std::string(kuvSettingsDir) + "/Vandor.conf";
}

void adminSettingsLoad(AdminSettings *settings, const std::string *machineText) {
  settings->commonPath = adminSettingsCommonPath();
  settings->machinePath = adminSettingsMachinePath();
  adminSettingsReadFile(settings->commonPath.c_str(), &settings->common);
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) settings->read[k] = kDefaults[k];
  parseInto(settings->commonPath.c_str(), settings->read);
  if (machineText == nullptr) {
    adminSettingsReadFile(settings->machinePath.c_str(), &settings->machine);
    parseInto(settings->machinePath.c_str(), settings->read);
  } else {
    adminSettingsReadText(*machineText, &settings->machine);
    withTextPath(*machineText, [&](const char *path) { parseInto(path, settings->read); });
  }
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
    settings->source[k] = settings->machine.set[k]  ? ADMIN_FROM_MACHINE
                          : settings->common.set[k] ? ADMIN_FROM_COMMON
                                                    : ADMIN_FROM_DEFAULT;
  }
  settings->level = settings->read[ADMIN_LEVEL];
  settings->enabled = settings->read[ADMIN_ENABLED];
  settings->mapped = settings->read[ADMIN_MAPPED];
  // Start-up's clamp, in its order and with its signed comparisons.
  int32_t size = settings->read[ADMIN_MAX_FILE_SIZE];
  if (size > LOG_MAX_FILE_SIZE) size = LOG_MAX_FILE_SIZE;
  if (size < LOG_MIN_FILE_SIZE) size = LOG_MIN_FILE_SIZE;
  settings->maxFileSize = size;
  settings->days = logEnableWindow(settings->enabled, settings->read[ADMIN_DAYS], 0, 0, 0).days;
}

std::vector<std::string> adminSettingsNotes(const AdminSettings &settings) {
  std::vector<std::string> notes;
  int32_t size = settings.read[ADMIN_MAX_FILE_SIZE];
  if (size != settings.maxFileSize) {
    std::string digits = std::to_string(static_cast<uint32_t>(size));
    std::string why = size < 0 ? " reads as " + std::to_string(size) + " in 32 bits, below "
                      : size < LOG_MIN_FILE_SIZE ? " is below "
                                                 : " is above ";
    notes.push_back("MaxFileSize " + digits + why + "the range " +
                    std::to_string(LOG_MIN_FILE_SIZE) + ".." + std::to_string(LOG_MAX_FILE_SIZE) +
                    ": the library uses " + std::to_string(settings.maxFileSize));
  }
  if (settings.read[ADMIN_DAYS] == 0) {
    notes.push_back("Days 0 takes the value of Enabled: " + std::to_string(settings.days) +
                    " day(s)");
  }
  if (settings.level < LOG_LEVEL_VERB || settings.level > LOG_LEVEL_ERR) {
    notes.push_back("Level " + std::to_string(settings.level) +
                    (settings.level > LOG_LEVEL_ERR
                         ? " is above the error level 2: calls and messages of the levels -1..2 "
                           "are not traced"
                         : " is below the verbose level -1: it traces what -1 traces"));
  }
  return notes;
}
