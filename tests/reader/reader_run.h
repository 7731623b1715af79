// tests/reader/reader_run.h: running kuvtrace's commands in-process on
// fixture files in a temporary folder, and the kuvtrace program itself.
#ifndef TESTS_READER_READER_RUN_H
#define TESTS_READER_READER_RUN_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "reader.h"
#include "trc_bytes.h"

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs a command of reader.h with its output captured.
inline RunResult runCommand(int (*command)(const ReaderOptions &, FILE *, FILE *),
                            const ReaderOptions &options) {
  char *outBuf = nullptr, *errBuf = nullptr;
  size_t outSize = 0, errSize = 0;
  FILE *out = open_memstream(&outBuf, &outSize);
  FILE *err = open_memstream(&errBuf, &errSize);
  RunResult r;
  r.status = command(options, out, err);
  fclose(out);
  fclose(err);
  r.out.assign(outBuf, outSize);
  r.err.assign(errBuf, errSize);
  free(outBuf);
  free(errBuf);
  return r;
}

// Runs the kuvtrace program with `args` (already quoted for the shell).
inline RunResult runProgram(const std::string &args) {
  std::string cmd = std::string(KUVTRACE_PROGRAM) + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  RunResult r{-1, {}, {}};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A fresh temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/kuvtrace-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }
  std::string write(const std::string &name, const Bytes &data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return p;
  }

 private:
  std::string path_;
};

#endif  // TESTS_READER_READER_RUN_H
