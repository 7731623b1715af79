// bench/reader/reader_bench.cc: kuvtrace's `check`, text, JSON and Chrome
// output on a 100,000,000-byte trace, beside `cat FILE > /dev/null` of the
// same file, and
// on a folder of 10,000 small files beside `cat` of them, with the peak
// memory of each. Beside them, in this process, the reading ahead of a large
// file's outputs alone (TrcDecoder::skipSpan over the whole file, a chunk
// at a time, the blocks' times kept as for the Chrome trace): the part that
// stays on one thread while others format, so the least those outputs take.
//
// The trace is generated here from the file format (a label, string
// definitions, then nested calls with numbers, text and byte buffers, results
// and messages), so the figures do not depend on the library's speed. Each
// command runs three times on a warm page cache; the best time counts.
//   bench_reader [FILE]    (default: a file in $TMPDIR, removed afterwards; a
//                          FILE that does not exist is generated and kept)
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trc_decode.h"

namespace {

const uint64_t kSize = 100000000;

using Bytes = std::vector<uint8_t>;

void number(Bytes &b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int sizeClass(uint32_t v) {
  return v == 0 ? 0 : v < 256 ? 1 : v < 65536 ? 2 : 3;
}

void block(Bytes &b, int kind, uint16_t id, uint32_t first, const Bytes &payload) {
  const int bytes[] = {0, 1, 2, 4};
  const int fc = sizeClass(first), lc = sizeClass(static_cast<uint32_t>(payload.size()));
  b.push_back(static_cast<uint8_t>((kind << 4) | (fc << 2) | lc));
  number(b, id, 2);
  number(b, first, bytes[fc]);
  number(b, static_cast<uint32_t>(payload.size()), bytes[lc]);
  b.insert(b.end(), payload.begin(), payload.end());
}

void record(Bytes &p, int type, uint16_t name, const uint8_t *value, size_t n) {
  p.push_back(static_cast<uint8_t>((type << 4) | (n < 14 ? n : 14)));
  number(p, name, 2);
  if (n >= 14) p.push_back(static_cast<uint8_t>(n));
  p.insert(p.end(), value, value + n);
}

void text(Bytes &b, int kind, uint16_t id, uint16_t parent, const std::string &s) {
  block(b, kind, id, parent, Bytes(s.begin(), s.end()));
}

void label(Bytes &b, int64_t localMs, uint32_t tid) {
  const uint8_t labelHead[] = {0x01, 0x02, 0x00, 0x18};
  b.insert(b.end(), labelHead, labelHead + 4);
  number(b, static_cast<uint32_t>(localMs * 10000), 4);
  number(b, static_cast<uint32_t>((localMs * 10000) >> 32), 4);
  number(b, static_cast<uint32_t>(localMs), 4);
  number(b, static_cast<uint32_t>(getpid()), 4);
  number(b, tid, 4);
  const uint8_t signature[] = {0x06, 0x71, 0x38, 0x72};
  b.insert(b.end(), signature, signature + 4);
}

int64_t nowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000;
}

bool generate(const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  Bytes b;
  const int64_t localMs = nowMs();
  label(b, localMs, 12345);
  text(b, 1, 1, 0, "benchmod");
  for (uint16_t i = 0; i < 40; i++) text(b, 2, 2 + i, 1, "$0001$01C_Function" + std::to_string(i));
  text(b, 1, 50, 0, "hSession");
  text(b, 1, 51, 0, "ulCount");
  text(b, 1, 52, 0, "label");
  text(b, 1, 53, 0, "pData");
  text(b, 1, 54, 0, "a message about the state of the card");
  uint64_t written = 0;
  uint32_t n = 0;
  const uint8_t label[] = "Demo token label";
  uint8_t data[24];
  for (int i = 0; i < 24; i++) data[i] = static_cast<uint8_t>(i * 11);
  while (written + b.size() < kSize - 4096) {
    const uint16_t outer = static_cast<uint16_t>(2 + n % 40),
                   inner = static_cast<uint16_t>(2 + (n * 7) % 40);
    Bytes p;
    uint8_t v[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0};
    record(p, 3, 50, v, 2);
    record(p, 1, 51, v, 1);
    record(p, 8, 52, label, 16);
    block(b, 3, outer, n % 3, p);
    p.clear();
    record(p, 9, 53, data, 24);
    block(b, 3, inner, 0, p);
    block(b, 4, 54, 1, Bytes());
    block(b, 5, inner, 1, Bytes());
    p.clear();
    if (n % 5 == 0) {
      uint8_t r[4] = {0xA0, 0, 0, 0};
      record(p, 3, 0, r, 4);
    }
    block(b, 5, outer, 2, p);
    n++;
    if (b.size() > (1 << 20)) {
      fwrite(b.data(), 1, b.size(), f);
      written += b.size();
      b.clear();
    }
  }
  // One message whose payload makes the file exactly kSize bytes long.
  const uint64_t rest = kSize - written - b.size();
  Bytes filler;
  record(filler, 9, 53, data, 0);
  filler.resize(rest - 5, 0);
  filler[0] = 0x90 | 15;
  const uint32_t len = static_cast<uint32_t>(filler.size() - 5);
  filler[3] = static_cast<uint8_t>(len);
  filler[4] = static_cast<uint8_t>(len >> 8);
  block(b, 4, 54, 0, filler);
  fwrite(b.data(), 1, b.size(), f);
  return fclose(f) == 0;
}

// A trace root after a busy week: kFolderFiles small files, each one thread's
// short session (about 4 KB: 40 calls with a number and a text each), the
// sessions overlapping in time so that the merge interleaves them.
const int kFolderFiles = 10000;

bool generateFolder(const std::string &folder, std::vector<std::string> &paths) {
  if (mkdir(folder.c_str(), 0700) != 0) return false;
  const int64_t start = nowMs();
  for (int i = 0; i < kFolderFiles; i++) {
    char name[96];
    snprintf(name, sizeof name, "/bench D%08X P%d T%d.trc", static_cast<unsigned>(start / 1000),
             100 + i / 50, 100000 + i);
    paths.push_back(folder + name);
    Bytes b;
    label(b, start + i, static_cast<uint32_t>(100000 + i));
    text(b, 1, 1, 0, "benchmod");
    text(b, 2, 2, 1, "$0001$01C_GetAttributeValue");
    text(b, 2, 3, 1, "$0001$01C_Sign");
    text(b, 1, 4, 0, "hSession");
    text(b, 1, 5, 0, "label");
    const uint8_t tokenLabel[] = "Demo token label";
    for (uint32_t n = 0; n < 40; n++) {
      const uint16_t id = static_cast<uint16_t>(2 + n % 2);
      Bytes p;
      uint8_t v[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0};
      record(p, 3, 4, v, 2);
      record(p, 8, 5, tokenLabel, 16);
      block(b, 3, id, 5 + (i + n) % 7, p);
      p.clear();
      if (n % 5 == 0) {
        uint8_t r[4] = {0xA0, 0, 0, 0};
        record(p, 3, 0, r, 4);
      }
      block(b, 5, id, 1 + n % 3, p);
    }
    FILE *f = fopen(paths.back().c_str(), "wb");
    if (!f) return false;
    fwrite(b.data(), 1, b.size(), f);
    if (fclose(f) != 0) return false;
  }
  return true;
}

struct Run {
  double seconds;
  long peakKiB;
  int status;
};

Run run(const std::vector<std::string> &argv) {
  struct timespec a, z;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> args;
    for (const std::string &s : argv) args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  clock_gettime(CLOCK_MONOTONIC, &z);
  return Run{(z.tv_sec - a.tv_sec) + (z.tv_nsec - a.tv_nsec) / 1e9, ru.ru_maxrss,
             WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The reading ahead alone, as the outputs do it: every block decoded for the
// decoder's state, no event made.
Run readAhead(const std::string &path) {
  struct timespec a, z;
  clock_gettime(CLOCK_MONOTONIC, &a);
  const int fd = open(path.c_str(), O_RDONLY);
  int status = 2;
  if (fd >= 0) {
    TrcWalker walker(fd);
    TrcDecoder decoder(walker, nullptr);
    int64_t ms[512];
    size_t timed;
    while (decoder.skipSpan(decoder.offset(), 128 * 1024, ms, 512, &timed) >= 0) {
    }
    status = decoder.sawDamage() ? 1 : 0;
    close(fd);
  }
  clock_gettime(CLOCK_MONOTONIC, &z);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return Run{(z.tv_sec - a.tv_sec) + (z.tv_nsec - a.tv_nsec) / 1e9, ru.ru_maxrss, status};
}

Run best(const std::vector<std::string> &argv) {
  Run b = run(argv);
  for (int i = 0; i < 2; i++) {
    Run r = run(argv);
    if (r.seconds < b.seconds) b = r;
  }
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  std::string path;
  bool own = argc < 2;
  if (own) {
    const char *tmp = getenv("TMPDIR");
    path = std::string(tmp ? tmp : "/tmp") + "/kuvtrace-bench-" + std::to_string(getpid()) + ".trc";
    if (!generate(path.c_str())) {
      fprintf(stderr, "bench_reader: cannot write %s\n", path.c_str());
      return 1;
    }
  } else {
    path = argv[1];
  }
  struct stat st;
  if (!own && stat(path.c_str(), &st) != 0 && !generate(path.c_str())) {
    fprintf(stderr, "bench_reader: cannot write %s\n", path.c_str());
    return 1;
  }
  if (stat(path.c_str(), &st) != 0) return 1;
  const double mb = st.st_size / 1e6;
  printf("trace: %s, %.0f MB\n", path.c_str(), mb);
  run({"/bin/cat", path});  // warms the page cache
  struct Row {
    const char *what;
    std::vector<std::string> argv;
  } rows[] = {
      {"cat FILE > /dev/null", {"/bin/cat", path}},
      {"kuvtrace check FILE", {KUVTRACE_PROGRAM, "check", path}},
      {"kuvtrace FILE > /dev/null", {KUVTRACE_PROGRAM, path}},
      {"kuvtrace --json FILE", {KUVTRACE_PROGRAM, "--json", path}},
      {"kuvtrace --chrome /dev/null", {KUVTRACE_PROGRAM, "--chrome", "/dev/null", path}},
  };
  printf("%-28s %10s %10s %12s %7s\n", "command", "seconds", "MB/s", "peak memory", "status");
  for (const Row &r : rows) {
    Run x = best(r.argv);
    printf("%-28s %10.3f %10.1f %9.1f MiB %7d\n", r.what, x.seconds, mb / x.seconds,
           x.peakKiB / 1024.0, x.status);
  }
  {
    Run x = readAhead(path);
    for (int i = 0; i < 2; i++) {
      Run r = readAhead(path);
      if (r.seconds < x.seconds) x = r;
    }
    printf("%-28s %10.3f %10.1f %9.1f MiB %7d\n", "reading ahead alone", x.seconds, mb / x.seconds,
           x.peakKiB / 1024.0, x.status);
  }
  if (own) unlink(path.c_str());

  // The folder of small files, read with the shell's usual soft limit of
  // 1024 descriptors (kuvtrace raises it to the hard limit if it can).
  const char *tmp = getenv("TMPDIR");
  const std::string folder =
      std::string(tmp ? tmp : "/tmp") + "/kuvtrace-bench-folder-" + std::to_string(getpid());
  std::vector<std::string> paths;
  if (!generateFolder(folder, paths)) {
    fprintf(stderr, "bench_reader: cannot write %s\n", folder.c_str());
    return 1;
  }
  uint64_t bytes = 0;
  for (const std::string &p : paths)
    if (stat(p.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
  const double folderMb = bytes / 1e6;
  printf("folder: %s, %d files, %.1f MB\n", folder.c_str(), kFolderFiles, folderMb);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max >= 1024) {
    rl.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<std::string> cat{"/bin/cat"};
  cat.insert(cat.end(), paths.begin(), paths.end());
  run(cat);  // warms the page cache
  Row folderRows[] = {
      {"cat FILES > /dev/null", cat},
      {"kuvtrace check FOLDER", {KUVTRACE_PROGRAM, "check", folder}},
      {"kuvtrace FOLDER > /dev/null", {KUVTRACE_PROGRAM, folder}},
  };
  for (const Row &r : folderRows) {
    Run x = best(r.argv);
    printf("%-28s %10.3f %10.1f %9.1f MiB %7d\n", r.what, x.seconds, folderMb / x.seconds,
           x.peakKiB / 1024.0, x.status);
  }
  for (const std::string &p : paths) unlink(p.c_str());
  rmdir(folder.c_str());
  return 0;
}
