// tests/KUVLog/engine_fixture.cc: the engine tests' run folder and readers.
#include "engine_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

Bytes textBytes(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes le(uint64_t value, int count) {
  Bytes bytes;
  for (int i = 0; i < count; i++) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

Bytes readFile(const std::string &path) {
  Bytes bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  close(fd);
  return bytes;
}

Bytes contextBytes(const LogThread *context) {
  struct stat status;
  if (context == nullptr || fstat(context->fd, &status) != 0) return {};
  Bytes bytes(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        pread(context->fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string contextPath(const LogThread *context) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", context->fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool isOpenInProcess(const std::string &path) {
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool open = false;
  while (struct dirent *entry = readdir(fds)) {
    char link[300];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && path == std::string(target, static_cast<size_t>(n))) open = true;
  }
  closedir(fds);
  return open;
}

void EngineTest::SetUp() {
  // One storage key for the whole test program, as start-up makes one.
  static const int keyMade = registerTls(thread_Final);
  ASSERT_EQ(keyMade, 0);
  const char *tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kuvlog-engine-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  folder = name.data();
  useRunFolder(folder);
  snprintf(logProcessName, sizeof logProcessName, "engine_tests");
  logLevel = 0;
  logMaxFileSize = LOG_MIN_FILE_SIZE;
  logDeadLine = -1;
  logEnabled.store(1);
}

void EngineTest::TearDown() {
  releaseContext();
  logEnabled.store(0);
  logLevel = 0;
  logMaxFileSize = LOG_MIN_FILE_SIZE;
  logDeadLine = -1;
  logFolder[0] = '\0';
  logHoldRunFolder(-1);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void EngineTest::useRunFolder(const std::string &path) {
  snprintf(logFolder, sizeof logFolder, "%s", path.c_str());
  logHoldRunFolder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

LogThread *EngineTest::context() {
  return getLogThread();
}

void EngineTest::releaseContext() {
  log_TlsFinalize(tlsGet());
  tlsSet(nullptr);
}

std::vector<std::string> EngineTest::traceFiles() const {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".trc") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Bytes EngineTest::fileBytes() {
  return contextBytes(tlsGet());
}

Bytes EngineTest::afterLabel() {
  Bytes all = fileBytes();
  if (all.size() < LOG_LABEL_SIZE) return {};
  return Bytes(all.begin() + LOG_LABEL_SIZE, all.end());
}

uint32_t EngineTest::ageClock() {
  LogThread *c = context();
  c->timeLast = static_cast<uint32_t>(std_timer_ms()) - 1000;
  return c->timeLast;
}

void EngineTest::growTo(int32_t size) {
  static int grown = 0;
  LogThread *c = context();
  ASSERT_NE(c, nullptr);
  const int32_t remaining = size - c->fileSize;
  ASSERT_GE(remaining, 70000);
  // A string block with a 4-byte payload length: 7 head bytes, then the text.
  std::string text = "grow" + std::to_string(++grown) + ":";
  text.resize(static_cast<size_t>(remaining - 7), 'g');
  ASSERT_NE(registerString(c, 0, text.c_str(), 0), 0u);
  ASSERT_EQ(c->fileSize, size);
}
