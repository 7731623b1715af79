// tools/kuvtrace/decode/trc_files.h: trace file names and the files under a folder.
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

// A file to read: one the caller named, or one found below a folder the
// caller named, with the identity it had when the folder was listed.
struct TrcFoundFile {
  std::string path;
  bool given = true;  // named by the caller
  uint64_t dev = 0;   // found files: st_dev and st_ino as listed
  uint64_t ino = 0;
};

// The files named by `paths`: a file as given, a folder as every regular file
// ending in ".trc" below it (sorted by path). Below a folder, links are not
// followed: a trace root is a folder where any user may put names, so a link
// there could make whoever reads it read a file only they may read. False
// with `error` set when a path does not exist or a folder cannot be read.
bool trcFindFiles(const std::vector<std::string> &paths, std::vector<TrcFoundFile> &files,
                  std::string &error);
// The same, the paths alone.
bool trcExpandPaths(const std::vector<std::string> &paths, std::vector<std::string> &files,
                    std::string &error);

// Opens `path` to read it as a trace file: never blocking (a FIFO put in a
// file's place), only a regular file, and with `followLinks` false never
// through a link in place of the file. The descriptor, or -1 with errno set
// (ELOOP for a link, EINVAL for what is not a regular file).
int trcOpenTraceFile(const std::string &path, bool followLinks);

#endif  // KUVTRACE_TRC_FILES_H
