// tools/kuvtrace/admin/admin_apply.cc: the edit that `enable` and `disable`
// share: machine file in, edited section, notes, dry run or atomic write.
//
// Which values to write is the commands' business; how the bytes change is
// the section editor's.
#include <iostream>

#include "tools/kuvtrace/admin/admin_internal.h"

// Reads the machine file, edits its text in memory and replaces the file only after the edit has
// succeeded and the notes are printed. Each failure returns ADMIN_EXIT_FAILED with the reason on
// stderr. A return of 0 also covers a dry run and a file that needed no change, so `written`,
// cleared on entry, is what tells a caller that the file was replaced.
int adminApply(const std::vector<AdminAssignment> &assignments, bool dryRun, bool *written) {
  if (written != nullptr) *written = false;
  std::string path = adminSettingsMachinePath();
  std::string text, error;
  int found = adminFileRead(path, &text, &error);
  if (found < 0) {
    std::cerr << "kuvtrace: " << error << "\n";
    return ADMIN_EXIT_FAILED;
  }
  std::string edited = adminSectionEdit(text, assignments, &error);
  if (!error.empty()) {
    std::cerr << "kuvtrace: " << path << ": " << error << "; it is unchanged\n";
    return ADMIN_EXIT_FAILED;
  }

  // Loads the settings with the edited text passed in, so that the notes concern the result even
  // in a dry run.
  AdminSettings settings;
  adminSettingsLoad(&settings, &edited);
  for (const std::string &note : adminSettingsNotes(settings))
    std::cout << "note: " << note << "\n";
  for (const std::string &note : adminSectionIgnored(edited))
    std::cout << "note: " << path << " " << note << "\n";

  if (dryRun) {
    std::cout << "--- " << path << " would read:\n" << edited;
    if (!edited.empty() && edited.back() != '\n') std::cout << "\n";
    std::cout << "--- (dry run: nothing written)\n";
    return 0;
  }
  // Equal text alone is not enough: without an existing file the replace must still run to create
  // it.
  if (found == 1 && edited == text) {
    std::cout << path << " already says so: nothing written\n";
    return 0;
  }
  error = adminFileReplace(path, edited);
  if (!error.empty()) {
    std::cerr << "kuvtrace: " << error << "; " << path << " is unchanged\n";
    return ADMIN_EXIT_FAILED;
  }
  if (written != nullptr) *written = true;
  std::cout << (found == 1 ? "updated " : "created ") << path << ":";
  for (const AdminAssignment &assignment : assignments)
    std::cout << " " << cfgKeyNames[assignment.key] << "="
              << static_cast<uint32_t>(assignment.value);
  std::cout << "\n";
  return 0;
}
