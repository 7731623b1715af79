// tests/reliability/strace_run.cc: the fault fixture under strace.
#include "tests/reliability/strace_run.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace reliability {

// Runs the fixture under strace and turns the log into figures a test can compare with the file
// left behind. Each run gets a fresh folder from startFixture and must be reaped with waitStatus
// before its log is complete. The log is parsed into finished calls, which replay folds into an
// expected file state and reach counts. removeRun comes last, because it deletes the log too.
const char *const kTracedCalls = "trace=pwritev,pwrite64,pread64,ftruncate,linkat,fallocate";

// The leading number of `text` (with its sign), or false.
bool leadingNumber(const std::string &text, int64_t *value) {
  size_t digits = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // Checked before the conversion, since stoll throws on text without a number. "-1 ENOENT" yields
  // -1, while "?" is refused.
  if (digits >= text.size() || !isdigit(static_cast<unsigned char>(text[digits]))) return false;
  *value = std::stoll(text);
  return true;
}

std::vector<Call> readStraceLog(const std::string &path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  // "name(arguments)   = result ...": unfinished and killed calls have no result.
  for (std::string text; std::getline(in, text);) {
    const size_t open = text.find('(');
    const size_t equals = text.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos || equals < open) continue;
    // The search starts at the space before the equals sign and steps back over strace's padding
    // to the closing parenthesis.
    size_t close = text.find_last_not_of(' ', equals);
    if (text[close] != ')') continue;
    Call call;
    call.name = text.substr(0, open);
    if (!leadingNumber(text.substr(equals + 3), &call.result)) continue;
    const std::string arguments = text.substr(open + 1, close - open - 1);
    const size_t comma = arguments.rfind(", ");
    // For "3, 832, 64" this keeps 64; a last argument that is not a number, such as a symbolic
    // flag, becomes 0.
    if (comma == std::string::npos || !leadingNumber(arguments.substr(comma + 2), &call.last))
      call.last = 0;
    calls.push_back(call);
  }
  return calls;
}

Replay replay(const std::vector<Call> &calls) {
  Replay r;
  for (const Call &call : calls) {
    if (call.result < 0) continue;
    if (call.name == "pwritev" || call.name == "pwrite64") {
      // The result counts the bytes really written, so 100 bytes at offset 4000 reach 4100. The
      // maximum keeps a write inside the file from shrinking it.
      r.size = std::max(r.size, call.last + call.result);
    } else if (call.name == "ftruncate") {
      r.size = call.last;
    } else if (call.name == "linkat") {
      r.named = true;
    }
  }
  return r;
}

Traced startFixture(const std::string &inject) {
  Traced run;
  run.what = inject.empty() ? "no fault" : inject;
  const char *base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/kuvlog-fault-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return run;
  run.folder = pattern;
  // Log and output sit beside the folder, not in it, so removeRun has to delete them separately.
  run.log = run.folder + ".strace";
  run.output = run.folder + ".out";
  std::vector<std::string> arguments = {KUVLOG_STRACE, "-qq", "-o", run.log,
                                        "-s",          "0",   "-e", kTracedCalls};
  if (!inject.empty()) {
    arguments.push_back("-e");
    arguments.push_back("inject=" + inject);
  }
  arguments.push_back(FAULT_FIXTURE);
  arguments.push_back(run.folder);
  run.pid = spawnInto(arguments, run.output);
  return run;
}

void removeRun(const Traced &run) {
  std::error_code ignored;
  std::filesystem::remove_all(run.folder, ignored);
  std::filesystem::remove(run.log, ignored);
  std::filesystem::remove(run.output, ignored);
}

bool straceWorks() {
  Traced probe = startFixture("");
  if (probe.pid < 0) return false;
  const int status = waitStatus(probe.pid);
  removeRun(probe);
  // strace exits with the traced program's own status, so zero needs both to succeed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Reach reach(const std::string &name) {
  Reach r;
  Traced reference = startFixture("");
  if (reference.pid < 0) return r;
  waitStatus(reference.pid);
  bool named = false;
  for (const Call &call : readStraceLog(reference.log)) {
    if (call.name == "linkat") named = true;
    if (call.name != name) continue;
    r.last++;
    // With two such calls before the linkat and five in all, first ends at 3 and last at 5. For
    // linkat itself first stays 1.
    if (!named && name != "linkat") r.first = r.last + 1;
  }
  removeRun(reference);
  return r;
}

}  // namespace reliability
