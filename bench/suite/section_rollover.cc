// bench/suite/section_rollover.cc: rolling a trace file over, beside cp.
//
// The file is filled with large records to just below its maximum, copied
// once with cp, then small traced calls are timed across the rewrite (a
// window of calls around each of three rollovers) and in a window of the same
// length behind it (steady state). Runs on the loading thread; one maximum
// per process, since the library reads it at load.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/suite/sections.h"
#include "bench/suite/sides.h"

extern char **environ;

namespace {

// Peak resident memory of this process so far (VmHWM), in KiB.
long peakKiB() {
  FILE *status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != nullptr)
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  fclose(status);
  return kib;
}

// Wall time of `cp source target`, or -1.
double timeCp(const std::string &source, const std::string &target) {
  const char *argv[] = {"cp", source.c_str(), target.c_str(), nullptr};
  pid_t child;
  const int64_t start = harnessNowNs();
  if (posix_spawnp(&child, "cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
    return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return double(harnessNowNs() - start);
}

int64_t fdSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

}  // namespace

int sectionRollover(const HarnessOptions &options, int maxFileSize) {
  const std::string section = "rollover " + std::to_string(maxFileSize / 1000000) + " MB";
  if (maxFileSize < 20000000 || maxFileSize > 200000000) {
    sectionFailed(section, "the maximum must be 20000000 to 200000000");
    return 1;
  }
  TraceApi api;
  SandboxSettings settings;
  settings.maxFileSize = maxFileSize;
  if (!sectionLoad(section, settings, &api)) return 1;
  std::vector<uint8_t> big(60000, 0x5a);
  TracedSide small, filler;
  small.api = filler.api = &api;
  filler.buffer = big.data();
  filler.bufferCount = int32_t(big.size());
  filler.bufferType = LOG_TYPE_BYTES;

  small.call(0, 0);
  const std::string file = sandboxThreadFile();
  const int fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    sectionFailed(section, "the traced call made no trace file");
    sandboxRemove();
    return 1;
  }
  const int window = options.callsPerBatch;
  int64_t before = fdSize(fd);
  for (int i = 0; i < 1000; i++) small.call(0, i);
  const double smallBytes = double(fdSize(fd) - before) / 1000;
  const int64_t margin = int64_t(smallBytes * window / 2);

  Comparison c;  // ours: calls around a rollover; beside: steady state
  c.ours.threads = c.beside.threads = 1;
  c.ours.callsPerRound = c.beside.callsPerRound = window;
  std::vector<double> rewrites, copies, moved;
  const int rollovers = 3;
  // The samples' memory is taken and touched now, so that the peak memory
  // measured across the rewrites is the library's, not the benchmark's.
  for (SideResult *side : {&c.ours, &c.beside}) {
    side->samples.assign(size_t(rollovers) * window, 0.0);
    side->samples.clear();
    side->roundNs.reserve(rollovers);
    side->roundWallNs.reserve(rollovers);
  }
  rewrites.reserve(rollovers * 2);
  copies.reserve(rollovers);
  moved.reserve(rollovers * 2);
  filler.call(0, 0);  // the pending bytes of a large record, before the peak is taken
  const long peakStart = peakKiB();
  int missed = 0;
  for (int r = 0; r < rollovers; r++) {
    int i = 0;
    while (fdSize(fd) < maxFileSize - margin) filler.call(0, i++);
    copies.push_back(timeCp(file, file + ".copy"));
    unlink((file + ".copy").c_str());
    for (int pass = 0; pass < 2; pass++) {
      SideResult &side = pass == 0 ? c.ours : c.beside;
      int64_t last = fdSize(fd), busy = 0;
      bool rewrote = false;
      for (int k = 0; k < window; k++) {
        const int64_t start = harnessNowNs();
        small.call(0, k);
        const int64_t took = harnessNowNs() - start;
        side.samples.push_back(double(took));
        busy += took;
        const int64_t now = fdSize(fd);
        if (now < last && pass == 0) {
          rewrites.push_back(double(took));
          moved.push_back(double(now));
          rewrote = true;
        }
        last = now;
      }
      side.roundNs.push_back(double(busy) / window);
      side.roundWallNs.push_back(double(busy));
      if (pass == 0 && !rewrote) missed++;
    }
  }
  const long peakEnd = peakKiB();
  close(fd);

  if (missed > 0 || rewrites.empty()) {
    sectionFailed(section, std::to_string(missed) + " of the windows saw no rewrite");
  } else {
    const double rewrite = harnessMedian(rewrites), cp = harnessMedian(copies);
    const double ratio = cp > 0 ? rewrite / cp : 0;
    harnessPrintText(
        HarnessRow{section, "one rewrite beside cp of the same file", "the call start that rewrote",
                   "cp FILE COPY", "≤ 2.0", ratio <= 2.0,
                   "the rewrite kept " + harnessFixed(harnessMedian(moved) / 1e6, 1) +
                       " MB; cp copied " + harnessFixed(maxFileSize / 1e6, 0) + " MB; median of 3"},
        harnessFixed(ratio, 3), harnessTime(rewrite), harnessTime(cp));
    const long growth = peakEnd - peakStart;
    harnessPrintText(HarnessRow{section, "peak memory across three rewrites", "VmHWM growth", "",
                                "independent of the file size", growth < 1024,
                                "peak resident " + std::to_string(peakEnd) + " KiB"},
                     "", std::to_string(growth) + " KiB", "");
  }
  harnessPrint(HarnessRow{section, "calls across three rollovers beside steady state",
                          "window of calls holding a rewrite", "window behind it", "", -1,
                          "max " + harnessTime(harnessQuantile(c.ours.samples, 1.0)) + " beside " +
                              harnessTime(harnessQuantile(c.beside.samples, 1.0)) +
                              "; p99.9 ratio " + harnessFixed(harnessQuantileRatio(c, 0.999), 3)},
               c);
  sandboxRemove();
  return 0;
}
