// tools/kuvtrace/admin/admin_settings.cc: the settings as the library reads
// them, through the library's own reader and in start-up's order.
//
// Nothing here interprets a settings line itself; it only asks the reader and
// notes which file decided each key.
#include "KUVLog/KUVLog.h"
#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

// Start-up's values before any file is read.
constexpr int32_t kDefaults[ADMIN_KEY_COUNT] = {LOG_LEVEL_INFO, LOG_MIN_FILE_SIZE, 0, 1, 0};

// The reader's values and mask of keys set, as one file's keys.
void takeKeys(const int32_t values[ADMIN_KEY_COUNT], uint32_t set, AdminFileKeys *keys) {
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
    keys->set[k] = (set & CFG_KEY_BIT(k)) != 0;
    keys->value[k] = keys->set[k] ? values[k] : 0;
  }
}

}  // namespace

void adminSettingsReadFile(const char *path, AdminFileKeys *keys) {
  int32_t values[ADMIN_KEY_COUNT] = {};
  uint32_t set = 0;
  cfgReadFile(path, values, &set);
  takeKeys(values, set, keys);
}

void adminSettingsReadText(const std::string &text, AdminFileKeys *keys) {
  int32_t values[ADMIN_KEY_COUNT] = {};
  uint32_t set = 0;
  cfgParseText(text.data(), text.size(), values, &set);
  takeKeys(values, set, keys);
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
  if (machineText == nullptr) {
    adminSettingsReadFile(settings->machinePath.c_str(), &settings->machine);
  } else {
    adminSettingsReadText(*machineText, &settings->machine);
  }
  // Start-up reads both files into the same targets, so each key holds the
  // machine file's value if it sets one, else the shared file's, else its
  // value before any file.
  for (int k = 0; k < ADMIN_KEY_COUNT; k++) {
    settings->source[k] = settings->machine.set[k]  ? ADMIN_FROM_MACHINE
                          : settings->common.set[k] ? ADMIN_FROM_COMMON
                                                    : ADMIN_FROM_DEFAULT;
    settings->read[k] = settings->machine.set[k]  ? settings->machine.value[k]
                        : settings->common.set[k] ? settings->common.value[k]
                                                  : kDefaults[k];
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
