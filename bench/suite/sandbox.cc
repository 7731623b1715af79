// bench/suite/sandbox.cc: loads the sandbox library from a fresh folder.
//
// The library's path comes from the build (KUVBENCH_SANDBOX_LIBRARY); the
// folder and its settings are the benchmark's own.
#include "bench/suite/sandbox.h"

#include <dirent.h>
#include <dlfcn.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <vector>

#include "KUVLog/format/kuv_format.h"

// Gives the process one private folder, loads the trace library from inside it, and later finds
// and measures the trace files written there. sandboxLoad has to run first: it sets this path,
// which the run-folder and thread-file searches and the removal all start from. sandboxThreadFile
// looks inside whatever sandboxRunFolder finds, while the size and write-count functions use no
// shared state.
static std::string folder;

const std::string &sandboxFolder() {
  return folder;
}

// F is deduced from the field that receives the pointer, so the cast follows the declaration in
// TraceApi; dlsym matches the name alone and cannot check the signature.
template <class F>
static bool resolve(void *library, const char *name, F *target) {
  *target = reinterpret_cast<F>(dlsym(library, name));
  return *target != nullptr;
}

std::string sandboxLoad(const SandboxSettings &settings, TraceApi *api) {
  const char *tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kuvbench.XXXXXX";
  // mkdtemp fills in the X's in place, so the path is copied to `folder` only afterwards; on
  // failure `folder` stays empty and sandboxRemove does nothing.
  if (mkdtemp(pattern.data()) == nullptr) return "cannot make a folder under " + pattern;
  folder = pattern;
  if (mkdir((folder + "/etc").c_str(), 0755) != 0) return "cannot make " + folder + "/etc";
  {
    std::ofstream conf(folder + "/etc/Vandor.conf");
    conf << "[Log]\nEnabled=" << settings.enabled << "\nLevel=" << settings.level
         << "\nDays=1\nMaxFileSize=" << settings.maxFileSize << "\nMapped=" << settings.mapped
         << "\n";
    if (!conf) return "cannot write " + folder + "/etc/Vandor.conf";
  }
  // Must come before dlopen, because the library reads ./etc while loading. A relative path in
  // KUVBENCH_LIBRARY therefore resolves against the fresh folder.
  if (chdir(folder.c_str()) != 0) return "cannot enter " + folder;
  // KUVBENCH_LIBRARY measures another build of the sandbox library.
  const char *library = getenv("KUVBENCH_LIBRARY");
  if (library == nullptr || *library == 0) library = KUVBENCH_SANDBOX_LIBRARY;
  api->library = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (api->library == nullptr) return std::string("cannot load the sandbox library: ") + dlerror();
  if (!resolve(api->library, "vdLogEnterFunction_PrepareEx", &api->enterPrepareEx) ||
      !resolve(api->library, "vdLogEnterFunction_Execute", &api->enterExecute) ||
      !resolve(api->library, "vdLogLeaveFunction_Execute", &api->leaveExecute) ||
      !resolve(api->library, "vdLogNumber", &api->number) ||
      !resolve(api->library, "vdLogBuffer", &api->buffer) ||
      !resolve(api->library, "vdLogLevel", &api->level))
    return "the sandbox library lacks a trace operation";
  return "";
}

// With several subfolders, the last one readdir returns wins, in no particular order.
std::string sandboxRunFolder() {
  const std::string root = folder + "/trace";
  DIR *dir = opendir(root.c_str());
  if (dir == nullptr) return "";
  std::string found;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    const std::string path = root + "/" + entry->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found = path;
  }
  closedir(dir);
  return found;
}

std::string sandboxThreadFile() {
  const std::string run = sandboxRunFolder();
  if (run.empty()) return "";
  // The file name ends in " P<pid> T<low 32 bits of the thread, signed>.trc".
  char suffix[64];
  // Low bits 0xFFFFFF00 print as T-256. pthread_self ties the search to the caller, so each thread
  // must ask for its own file.
  snprintf(suffix, sizeof suffix, " P%d T%d.trc", int(getpid()),
           int32_t(uint32_t(uintptr_t(pthread_self()))));
  DIR *dir = opendir(run.c_str());
  if (dir == nullptr) return "";
  std::string found;
  const size_t suffixLength = strlen(suffix);
  while (dirent *entry = readdir(dir)) {
    const size_t length = strlen(entry->d_name);
    if (length >= suffixLength && strcmp(entry->d_name + length - suffixLength, suffix) == 0)
      found = run + "/" + entry->d_name;
  }
  closedir(dir);
  return found;
}

static int removeOne(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

void sandboxRemove() {
  if (folder.empty()) return;
  // FTW_DEPTH visits contents before their directory, which remove needs empty; FTW_PHYS keeps the
  // walk from following symbolic links out of the folder. A nonzero result from removeOne ends the
  // walk.
  if (chdir("/") == 0) nftw(folder.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  folder.clear();
}

int64_t sandboxWriteCalls() {
  FILE *io = fopen("/proc/thread-self/io", "r");
  if (io == nullptr) return -1;
  char line[128];
  int64_t calls = -1;
  while (fgets(line, sizeof line, io) != nullptr)
    if (strncmp(line, "syscw:", 6) == 0) calls = strtoll(line + 6, nullptr, 10);
  fclose(io);
  return calls;
}

int64_t sandboxFileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Returns an offset in the file, not a count from `from`; -1 when the file cannot be opened.
int64_t sandboxContentSize(const std::string &path, int64_t from) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  const int64_t size = fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
  const int32_t *bytes = LOG_CLASS_BYTES;
  int64_t at = from;
  uint8_t head[LOG_HEAD_MAX_SIZE];
  while (at < size) {
    const ssize_t n = pread(fd, head, sizeof head, at);
    if (n < LOG_HEAD_MIN_SIZE) break;
    // The first byte holds two size classes: 0x06 selects bytes[1] for the field before the length
    // and bytes[2] for the length itself.
    const int headSize = LOG_HEAD_MIN_SIZE + bytes[(head[0] >> 2) & 3] + bytes[head[0] & 3];
    if (n < headSize) break;
    uint32_t length = 0;
    const int lengthAt = LOG_HEAD_MIN_SIZE + bytes[(head[0] >> 2) & 3];
    // Least significant byte first: 0x34, 0x12 gives 0x1234, or 4660.
    for (int i = 0; i < bytes[head[0] & 3]; i++) length |= uint32_t(head[lengthAt + i]) << (8 * i);
    // The cover: a definition of LOG_COVER_ID with a 4-byte length that
    // reaches the end of the file.
    if (head[0] == LOG_COVER_HEADER && (head[1] | head[2] << 8) == LOG_COVER_ID &&
        at + headSize + length >= size)
      break;
    at += headSize + int64_t(length);
  }
  close(fd);
  // A last block that claims more than the file holds carries `at` past the end, so the result is
  // capped: 115 in a 100-byte file gives 100.
  return at < size ? at : size;
}
