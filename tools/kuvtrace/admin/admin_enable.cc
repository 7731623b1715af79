// tools/kuvtrace/admin/admin_enable.cc: `kuvtrace enable`, tracing on for the
// processes started from now on, for a new window of "Days" days.
//
// Writes "Enabled=1" and the given keys into the machine file's "[Log]"
// section, then makes the marker anew so that the window starts now.
#include <strings.h>

#include <iostream>
#include <memory>

#include "KUVLog/KUVLog.h"
#include "tools/kuvtrace/admin/admin.h"
#include "tools/kuvtrace/admin/admin_internal.h"

namespace {

// Turns the command line into a list of assignments, has adminApply write them, then renews the
// marker and prints the verdict for processes started now. Option values are checked while CLI11
// parses, and the callback then passes the filled EnableOptions to run(), which relies on those
// checks when it narrows the numbers. A value not given stays empty or -1 and adds no assignment.
// The settings come before the marker, so a refused edit starts no new window.
struct EnableOptions {
  std::string level;
  int64_t days = -1;     // -1: not given
  int64_t maxSize = -1;  // -1: not given
  int64_t mapped = -1;   // -1: not given; --mapped alone is 1
  bool dryRun = false;
};

// A level by number (-1..2) or by name.
bool parseLevel(const std::string &text, int32_t *level) {
  static const struct {
    const char *name;
    int32_t level;
  } names[] = {{"verbose", LOG_LEVEL_VERB}, {"verb", LOG_LEVEL_VERB}, {"info", LOG_LEVEL_INFO},
               {"warning", LOG_LEVEL_WARN}, {"warn", LOG_LEVEL_WARN}, {"error", LOG_LEVEL_ERR},
               {"err", LOG_LEVEL_ERR},      {"-1", LOG_LEVEL_VERB},   {"0", LOG_LEVEL_INFO},
               {"1", LOG_LEVEL_WARN},       {"2", LOG_LEVEL_ERR}};
  for (const auto &entry : names) {
    if (strcasecmp(text.c_str(), entry.name) == 0) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}

void run(const EnableOptions &options) {
  std::vector<AdminAssignment> assignments{{ADMIN_ENABLED, 1}};
  if (!options.level.empty()) {
    // The result of parseLevel needs no test here: the option's validator has already turned away
    // text that it does not know.
    int32_t level = 0;
    parseLevel(options.level, &level);
    assignments.push_back({ADMIN_LEVEL, level});
    if (level < 0)
      std::cout << "note: Level " << level << " is written as " << static_cast<uint32_t>(level)
                << ": the file takes no sign\n";
  }
  if (options.days >= 0) assignments.push_back({ADMIN_DAYS, static_cast<int32_t>(options.days)});
  // The range check allows up to UINT32_MAX, so the value passes through uint32_t to keep its
  // bits: 3000000000 is stored as -1294967296, and adminApply's cast back to uint32_t prints
  // 3000000000 again.
  if (options.maxSize >= 0)
    assignments.push_back(
        {ADMIN_MAX_FILE_SIZE, static_cast<int32_t>(static_cast<uint32_t>(options.maxSize))});

  if (options.mapped >= 0)
    assignments.push_back({ADMIN_MAPPED, static_cast<int32_t>(options.mapped)});

  // Left unset because adminApply assigns it before its first return. It only picks the wording
  // below: the marker is renewed even when the file already said so, so repeating the command
  // starts a new window.
  bool written;
  int code = adminApply(assignments, options.dryRun, &written);
  if (code != 0) throw CLI::RuntimeError(code);
  if (options.dryRun) {
    std::cout << "(would make the marker " << adminMarkerPath() << " anew: the window starts)\n";
    return;
  }
  int64_t changeTime = 0;
  std::string error = adminMarkerRenew(&changeTime);
  if (!error.empty()) {
    std::cerr << "kuvtrace: " << error << "; "
              << (written ? "the settings are written" : "the settings said so already")
              << " but the window was not renewed\n";
    throw CLI::RuntimeError(ADMIN_EXIT_FAILED);
  }
  std::cout << "made the marker " << adminMarkerPath() << " anew at " << adminTimeText(changeTime)
            << "\n";
  // Decided after both changes, so that the line printed reflects the new settings and marker.
  AdminVerdict verdict;
  adminVerdictDecide(&verdict);
  std::cout << "tracing " << adminVerdictLine(verdict) << "\n";
  if (!verdict.rootNote.empty()) std::cout << "note: " << verdict.rootNote << "\n";
  std::cout << "processes already running keep the settings they started with\n";
}

}  // namespace

void adminAddEnable(CLI::App &app) {
  CLI::App *command = app.add_subcommand(
      "enable",
      "switch tracing on for processes started from now on, for a new window of Days days");
  // Shared because the options bind to these fields and the callback runs during parsing, after
  // this function has returned; the callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<EnableOptions>();
  command
      ->add_option("--level", options->level,
                   "lowest level traced: verbose (-1), info (0), warning (1), error (2)")
      ->check(CLI::Validator(
          [](std::string &text) {
            // CLI11 takes an empty string as acceptance and other text as the error message; the
            // parsed level is dropped here and worked out again in run().
            int32_t level;
            return parseLevel(text, &level) ? std::string()
                                            : "not a level: " + text + " (-1..2 or a name)";
          },
          "LEVEL"));
  command
      ->add_option("--days", options->days,
                   "length of the window in days (0 takes the value of Enabled, that is 1)")
      ->check(CLI::Range(int64_t{0}, int64_t{INT32_MAX}));
  command
      ->add_option("--max-size", options->maxSize,
                   "maximum bytes per trace file (the library keeps it within 20000000..200000000)")
      ->check(CLI::Range(int64_t{0}, int64_t{UINT32_MAX}));
  // With zero values allowed, a bare --mapped takes the default string and becomes 1, while
  // leaving the option out keeps -1 and writes no key.
  command
      ->add_option("--mapped", options->mapped,
                   "1: write trace files through a shared mapping (disk space reserved ahead), "
                   "0: a write per block")
      ->expected(0, 1)
      ->default_str("1")
      ->check(CLI::Range(int64_t{0}, int64_t{1}));
  command->add_flag("--dry-run", options->dryRun,
                    "show the resulting settings file, write nothing");
  command->callback([options]() { run(*options); });
}
