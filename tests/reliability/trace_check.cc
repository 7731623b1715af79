// tests/reliability/trace_check.cc: reading trace files back for the fault tests.
#include "tests/reliability/trace_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "KUVLog/format/kuv_format.h"
#include "trc_decode.h"

namespace reliability {

// Turns trace files into values the tests can compare. summarize walks one file once: the first
// damage, the message texts and the counters are gathered event by event, and the totals are taken
// from the decoder after the loop has ended. The other functions find files or read their raw
// bytes, without the decoder.
TraceSummary summarize(const std::string &path) {
  TraceSummary summary;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    summary.damage = "cannot open " + path;
    return summary;
  }
  TrcWalker walker(fd);
  TrcDecoder decoder(walker, nullptr);
  TrcEvent event;
  while (decoder.next(event) == TrcNext::Event) {
    if (event.kind == TrcEventKind::Damage) {
      // A damage event does not end the loop, so texts and counters the decoder still delivers
      // after it are gathered too.
      if (summary.damage.empty())
        summary.damage = "offset " + std::to_string(event.damage.offset) + ": " +
                         trcDamageName(event.damage.kind) + ": " + std::string(event.damage.reason);
    } else if (event.kind == TrcEventKind::Message) {
      summary.messages.emplace_back(event.text);
    } else if (event.kind == TrcEventKind::KeyInfo) {
      uint8_t counter[LOG_COUNTER_BLOCK_SIZE];
      const uint64_t at = event.offset + LOG_KEY_INFO_HEAD_SIZE + LOG_WRAPPED_KEY_SIZE;
      // When fewer bytes than a whole counter can be read there, no entry is added, so there can
      // be fewer counters than key-info events.
      if (walker.peek(at, counter, sizeof counter) == sizeof counter)
        summary.initialCounters.emplace_back(counter, counter + sizeof counter);
    }
  }
  summary.blocks = decoder.blocks();
  summary.cutEnd = decoder.cutEnd().cut;
  summary.cover = decoder.cover().seen;
  summary.cycleMarks = decoder.cycleMarks();
  summary.labelPid = decoder.label().pid;
  summary.labelTid = decoder.label().tid;
  close(fd);
  return summary;
}

std::vector<std::string> traceFilesBelow(const std::string &folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code error;
  // An iterator error ends the walk without an exception, so a missing folder gives an empty list.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == ".trc") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileContains(const std::string &path, const std::string &needle) {
  // An empty needle is found at position 0, even when the file cannot be read.
  return fileBytes(path).find(needle) != std::string::npos;
}

}  // namespace reliability
