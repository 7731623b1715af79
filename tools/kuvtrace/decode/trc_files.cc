// tools/kuvtrace/decode/trc_files.cc: parsing trace file names, listing run folders.
#include "trc_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

bool endsWithTrc(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  return ext == ".trc" || ext == ".TRC";
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads an optionally signed decimal number at s[*at]; false when none.
bool signedNumber(std::string_view s, size_t *at, int64_t *value) {
  size_t i = *at;
  bool negative = i < s.size() && s[i] == '-';
  if (negative) i++;
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && isDigit(s[i]) && i - start < 11) v = v * 10 + (s[i++] - '0');
  if (i == start) return false;
  *value = negative ? -v : v;
  *at = i;
  return true;
}

// Tries to read " D%08X P%d T%d" at `at`; fills the numbers and the end.
bool pattern(std::string_view s, size_t at, TrcFileName &out, size_t *end) {
  if (at + 11 > s.size() || s[at] != ' ' || s[at + 1] != 'D') return false;
  uint32_t created = 0;
  for (size_t k = 0; k < 8; k++) {
    char c = s[at + 2 + k];
    if (!isHex(c)) return false;
    created = created * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  size_t i = at + 10;
  if (i + 2 > s.size() || s[i] != ' ' || s[i + 1] != 'P') return false;
  i += 2;
  int64_t pid, tid;
  if (!signedNumber(s, &i, &pid)) return false;
  if (i + 2 > s.size() || s[i] != ' ' || s[i + 1] != 'T') return false;
  i += 2;
  if (!signedNumber(s, &i, &tid)) return false;
  out.created = created;
  out.pid = pid;
  out.tid = tid;
  *end = i;
  return true;
}

}  // namespace

TrcFileName trcParseFileName(std::string_view path) {
  TrcFileName out;
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!endsWithTrc(name)) return out;
  name.remove_suffix(4);
  // The last " D" that starts the whole pattern: a process name may itself
  // hold " D".
  for (size_t at = name.rfind(" D"); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : name.rfind(" D", at - 1)) {
    size_t end;
    if (pattern(name, at, out, &end)) {
      out.parsed = true;
      out.process.assign(name.substr(0, at));
      out.suffix.assign(name.substr(end));
      return out;
    }
  }
  return out;
}

bool trcFindFiles(const std::vector<std::string> &paths, std::vector<TrcFoundFile> &files,
                  std::string &error) {
  namespace fs = std::filesystem;
  for (const std::string &p : paths) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
      error = p + ": no such file or folder";
      return false;
    }
    if (!fs::is_directory(st)) {
      files.push_back(TrcFoundFile{p});
      continue;
    }
    std::vector<TrcFoundFile> found;
    fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
      error = p + ": cannot be read (" + ec.message() + ")";
      return false;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (!endsWithTrc(it->path().filename().string())) continue;
      struct stat listed;
      if (lstat(it->path().c_str(), &listed) != 0 || !S_ISREG(listed.st_mode)) continue;
      found.push_back(TrcFoundFile{it->path().string(), false, listed.st_dev, listed.st_ino});
    }
    std::sort(found.begin(), found.end(),
              [](const TrcFoundFile &a, const TrcFoundFile &b) { return a.path < b.path; });
    files.insert(files.end(), found.begin(), found.end());
  }
  return true;
}

bool trcExpandPaths(const std::vector<std::string> &paths, std::vector<std::string> &files,
                    std::string &error) {
  std::vector<TrcFoundFile> found;
  if (!trcFindFiles(paths, found, error)) return false;
  for (TrcFoundFile &f : found) files.push_back(std::move(f.path));
  return true;
}

int trcOpenTraceFile(const std::string &path, bool followLinks) {
  const int fd = open(path.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}
