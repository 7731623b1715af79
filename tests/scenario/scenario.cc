// tests/scenario/scenario.cc: the fork, folder and report plumbing of scenarios.
//
// The child tells the parent its folder and its reports through a pipe, one
// line each: "@folder", "!failed check", "key=value". Nothing here knows what
// a scenario checks.
#include "tests/scenario/scenario.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace scenario {

namespace {

// Doubles as the sign of being inside a scenario: while it is negative, sendLine writes to stderr
// and fail aborts instead of exiting with status 1.
int reportPipe = -1;      // the child's end of the pipe to the parent; -1 in the parent
// Set only in the child that calls becomeUser, so the parent and later children start again with
// the build tree's library.
std::string libraryCopy;  // the sandbox library copied by becomeUser, "" before

// Sends one record to the parent. A newline inside the text would start a second record there, so
// "a\nb" travels as "a b".
void sendLine(std::string line) {
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  if (reportPipe < 0) {
    // Reports outside a scenario have no parent to go to.
    fputs(line.c_str(), stderr);
    return;
  }
  const char *p = line.data();
  size_t left = line.size();
  // A pipe may take only part of a long line, so the rest is written again from where the last
  // write stopped.
  while (left > 0) {
    ssize_t n = write(reportPipe, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// An empty TMPDIR counts as unset; otherwise the folder pattern would begin at the file system
// root.
std::string temporaryBase() {
  const char *base = getenv("TMPDIR");
  return (base != nullptr && base[0] != '\0') ? base : "/tmp";
}

// Runs in the child after chdir, because every path here is relative to the scenario's folder. A
// failure ends the child with status 1 before the body starts.
void prepare(const Settings &settings) {
  if (settings.common || settings.machine) {
    if (mkdir("etc", 0755) != 0) fail("cannot create etc/");
    if (settings.common) writeFile("etc/Vandor.common.conf", *settings.common);
    if (settings.machine) writeFile("etc/Vandor.conf", *settings.machine);
  }
  if (settings.marker) {
    // The umask of 022 cuts the mode given to mkdir down to 0755, so chmod has to set 01777
    // afterwards.
    if (mkdir("trace", 0777) != 0 || chmod("trace", 01777) != 0) fail("cannot create trace/");
    writeFile("trace/timestamp.log", "");
  }
}

// The child's whole life. It leaves through _exit on every path, so exit handlers and static
// destructors inherited from the test process do not run a second time here.
[[noreturn]] void childMain(const fs::path &folder, const Settings *settings,
                            const std::function<void()> &body) {
  umask(022);
  std::string where = folder.string();
  if (where.empty()) {
    std::string pattern = temporaryBase() + "/kuvlog-scenario-XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards the pattern itself holds the
    // folder's real name.
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    where = pattern;
    // Sent before anything else can fail, so that the parent learns of the folder and removes it
    // even when chdir, prepare or the body ends the child early. A run in an earlier folder sends
    // no such line and so never owns it.
    sendLine("@" + where);
  }
  if (chdir(where.c_str()) != 0) fail("cannot enter " + where);
  if (settings != nullptr) prepare(*settings);
  try {
    body();
  } catch (const std::exception &e) {
    sendLine(std::string("!exception: ") + e.what());
    _exit(2);
  } catch (...) {
    sendLine("!unknown exception");
    _exit(2);
  }
  // _exit does not flush stdio, so output the body has printed would be lost without this.
  fflush(nullptr);
  _exit(0);
}

}  // namespace

namespace detail {

// Forks the child, collects its lines until the pipe closes, then reaps it and sorts the lines
// into a Result. Null settings mean that the folder is used as it stands.
Result runIn(const fs::path &folder, const Settings *settings, const std::function<void()> &body) {
  Result result;
  int ends[2];
  // Close-on-exec keeps a program started by the body from holding the write end, which would
  // delay the end of file the parent reads for.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    result.failure = "pipe2 failed";
    return result;
  }
  // Buffered output copied into the child would be written twice.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    reportPipe = ends[1];
    childMain(folder, settings, body);
  }
  // The parent must drop its own copy of the write end; otherwise the read loop below would never
  // see the end of file.
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    result.failure = "fork failed";
    return result;
  }

  std::string text;
  char buffer[4096];
  // Reading comes before waitpid: a child with more reports than the pipe holds would block in
  // write while the parent waited for its exit.
  for (;;) {
    ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A body that aborts is killed by signal 6 and gives 134, apart from the statuses 0, 1 and 2
  // that childMain and fail use.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // The folder of a repeated run; a first run passes an empty path and gets the real one from its
  // "@" line.
  result.folder = folder;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] == '@') {
      result.folder = line.substr(1);
      result.ownsFolder_ = true;
    } else if (line[0] == '!') {
      result.failure += line.substr(1) + "\n";
    } else {
      // Only the first "=" separates, so "a=b=c" stores "b=c" under "a". A line without one
      // becomes a key with an empty value, and a repeated key keeps its last value.
      size_t equals = line.find('=');
      result.values[line.substr(0, equals)] =
          equals == std::string::npos ? "" : line.substr(equals + 1);
    }
  }
  return result;
}

}  // namespace detail

Result run(const Settings &settings, const std::function<void()> &body) {
  return detail::runIn(fs::path(), &settings, body);
}

// Passing no settings skips prepare, whose mkdir calls would fail on the folders that the earlier
// run left.
Result runAgain(const Result &earlier, const std::function<void()> &body) {
  return detail::runIn(earlier.folder, nullptr, body);
}

// ---- Result ----------------------------------------------------------------

std::string Result::value(const std::string &key) const {
  auto found = values.find(key);
  return found == values.end() ? "" : found->second;
}

// Text that does not start with a number makes stoll throw; only a missing or empty value reads as
// 0.
int64_t Result::number(const std::string &key) const {
  std::string text = value(key);
  return text.empty() ? 0 : std::stoll(text);
}

std::vector<fs::path> Result::runFolders() const {
  std::vector<fs::path> folders;
  std::error_code error;
  // With the error code, a missing trace root gives an empty list instead of an exception.
  for (const fs::directory_entry &entry : fs::directory_iterator(root(), error)) {
    // The status of the entry itself is used, so a link to a folder is not counted as a run
    // folder.
    if (fs::is_directory(entry.symlink_status())) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::vector<fs::path> Result::traceFiles() const {
  std::vector<fs::path> files;
  for (const fs::path &run : runFolders()) {
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(run, error)) {
      if (fs::is_regular_file(entry.symlink_status()) && entry.path().extension() == ".trc") {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Result::bytes(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result::Result(Result &&other) noexcept
    : status(other.status),
      failure(std::move(other.failure)),
      values(std::move(other.values)),
      folder(std::move(other.folder)),
      ownsFolder_(other.ownsFolder_) {
  // Ownership moves with the path, so that just one of the two destructors removes the folder.
  other.ownsFolder_ = false;
}

Result &Result::operator=(Result &&other) noexcept {
  if (this != &other) {
    // Destroying the old value first removes a folder it owned; the object is then built anew in
    // the same storage.
    this->~Result();
    new (this) Result(std::move(other));
  }
  return *this;
}

Result::~Result() {
  if (!ownsFolder_ || folder.empty()) return;
  // A scenario may have closed folders to itself; open them to their owner
  // again so that they can be emptied.
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  // The iterator enters a folder only on the increment after visiting it, so the permissions added
  // in the body are in place before its contents are listed.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    // Links are left out because fs::permissions follows them and would change a folder outside
    // the scenario.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(folder, error);
}

// ---- Inside a scenario -------------------------------------------------------

void report(const std::string &key, const std::string &value) {
  sendLine(key + "=" + value);
}

void report(const std::string &key, int64_t value) {
  report(key, std::to_string(value));
}

void fail(const std::string &what) {
  sendLine("!" + what);
  if (reportPipe < 0) abort();
  _exit(1);
}

void writeFile(const fs::path &file, const std::string &text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check brings out errors that appear only when the buffered text is written;
  // a file that could not be opened fails the same check.
  out.close();
  if (!out) fail("cannot write " + file.string());
}

void becomeUser(uid_t uid, gid_t gid) {
  // A second call in the same process keeps the existing copy and only changes the ids.
  if (libraryCopy.empty()) {
    const fs::path folder = fs::absolute(".sandbox-library");
    std::error_code error;
    fs::create_directory(folder, error);
    // Set explicitly so that the result does not depend on the umask; the new user needs to enter
    // the folder and read the library.
    if (!error) fs::permissions(folder, fs::perms(0755), error);
    if (!error) fs::copy_file(KUVLOG_SANDBOX_LIBRARY, folder / "libKUVLog.so", error);
    if (!error) fs::permissions(folder / "libKUVLog.so", fs::perms(0755), error);
    if (error) fail("cannot copy the sandbox library: " + error.message());
    libraryCopy = (folder / "libKUVLog.so").string();
  }
  // The user id goes last: once it is given up, the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
    fail("cannot become user " + std::to_string(uid) + ": " + strerror(errno));
}

std::string makeMountsPrivate() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  if (errno == EINVAL) return "\"/\" is not a mount point (a chroot?): no private mounts";
  return std::string("cannot make the mounts private: ") + strerror(errno);
}

// ---- Library -------------------------------------------------------------------

const char *Library::path() {
  return libraryCopy.empty() ? KUVLOG_SANDBOX_LIBRARY : libraryCopy.c_str();
}

// Either every pointer in api is bound or the process has ended, since fail does not return; a
// body can therefore call through api without checking for null.
Library::Library(int flags) {
  handle_ = dlopen(path(), flags);
  if (handle_ == nullptr) {
    const char *why = dlerror();
    fail(std::string("cannot load the sandbox library: ") + (why != nullptr ? why : "?"));
  }
// The name serves both as the string looked up and as the member, whose type comes from the
// library's own header.
#define SCENARIO_BIND(name)                                               \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle_, #name)); \
  if (api.name == nullptr) fail("the sandbox library lacks " #name)
  SCENARIO_BIND(vdLogEnterFunction_Prepare);
  SCENARIO_BIND(vdLogEnterFunction_PrepareEx);
  SCENARIO_BIND(vdLogEnterFunction_Execute);
  SCENARIO_BIND(vdLogLeaveFunction_Prepare);
  SCENARIO_BIND(vdLogLeaveFunction_Execute);
  SCENARIO_BIND(vdLogOutput_Prepare);
  SCENARIO_BIND(vdLogOutput_PrepareEx);
  SCENARIO_BIND(vdLogOutput_Execute);
  SCENARIO_BIND(vdLogLevel);
  SCENARIO_BIND(vdLogEnable);
  SCENARIO_BIND(vdLogNumber);
  SCENARIO_BIND(vdLogNumber64);
  SCENARIO_BIND(vdLogStruct);
  SCENARIO_BIND(vdLogBuffer);
#undef SCENARIO_BIND
}

Library::~Library() {
  unload();
}

// Clearing the handle makes a second call harmless, as when the destructor follows an explicit
// unload. Clearing api leaves null pointers instead of addresses into unmapped code.
void Library::unload() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
  api = Api{};
}

void *Library::symbol(const char *name) const {
  // The check matters because dlsym with a null handle searches the whole process on Linux and
  // could find a symbol of another library.
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace scenario
