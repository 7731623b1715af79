// tools/kuvtrace/trc_files.h: trace file names and the files under a folder.
//
// A thread's file is named "<process> D<epoch s, 8 hex> P<pid> T<thread>.trc"
// inside a run folder. Copies often gain a suffix before ".trc" ("... (1).trc",
// "...-old.trc"), and the process name may hold spaces, so the name is read
// from its end and anything after the thread number is kept as the suffix.
#ifndef KUVTRACE_TRC_FILES_H
#define KUVTRACE_TRC_FILES_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct TrcFileName {
  bool parsed = false;   // the name follows the pattern
  std::string process;   // the process's short name
  uint32_t created = 0;  // epoch seconds (UTC) when the file was made
  int64_t pid = 0;
  int64_t tid = 0;     // as the name spells it: signed 32-bit decimal
  std::string suffix;  // anything between the thread number and ".trc"
};

// Reads the last path component of `path`.
TrcFileName trcParseFileName(std::string_view path);

// The files named by `paths`: a file as given, a folder as every file ending
// in ".trc" below it (sorted by path). False with `error` set when a path
// does not exist or a folder cannot be read.
bool trcExpandPaths(const std::vector<std::string> &paths, std::vector<std::string> &files,
                    std::string &error);

#endif  // KUVTRACE_TRC_FILES_H
