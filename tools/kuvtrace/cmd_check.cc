// tools/kuvtrace/cmd_check.cc: `kuvtrace check`, walks every block of every
// file: status 0 when all are sound, 1 with the offset and reason of each
// file's first damage. A last block cut by the end of the file, all that a
// process killed while writing leaves, is noted, not damage; so is the cover
// that ends a file of the mapped writer still open or left by a crash. The fast check
// (trc_check) judges; nothing is decoded.
#include "fmt/format.h"
#include "reader.h"
#include "trc_check.h"

int runCheck(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderOptions plain = options;
  plain.keyFiles.clear();  // soundness does not depend on keys
  plain.threads.clear();
  ReaderInput input;
  if (int status = readerOpen(plain, input, nullptr, err, "check")) return status;
  int status = 0;
  ReaderOut w(out);
  for (auto &f : input.files()) {
    const int fd = f->descriptor();
    if (fd < 0) continue;  // reported below
    const TrcVerdict v = trcCheckFile(fd);
    input.fds().release(*f);  // one file at a time
    if (v.sound) {
      fmt::format_to(std::back_inserter(w.line()), "{}: sound, {} blocks{}{}{}\n", f->shown,
                     v.blocks, v.cutEnd.cut || v.cover.seen ? ", " : "",
                     v.cutEnd.cut ? kTrcCutEndNote : "",
                     v.cover.seen ? trcCoverNote(v.cover) : std::string());
    } else {
      fmt::format_to(std::back_inserter(w.line()), "{}: damaged at offset {}: {}: {}\n", f->shown,
                     v.damage.offset, trcDamageName(v.damage.kind), v.damage.reason);
      status = 1;
    }
    w.done();
  }
  w.flush();
  return input.reportLost(err) ? 2 : status;
}
