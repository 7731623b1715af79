// tools/kuvtrace/cmd_check.cc: `kuvtrace check`, walks every block of every
// file: status 0 when all are sound, 1 with the offset and reason of each
// file's first damage.
#include "fmt/format.h"
#include "reader.h"

int runCheck(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderOptions plain = options;
  plain.keyFiles.clear();  // soundness does not depend on keys
  plain.threads.clear();
  ReaderInput input;
  if (int status = readerOpen(plain, input, nullptr, err, "check")) return status;
  int status = 0;
  ReaderOut w(out);
  for (auto &f : input.files()) {
    TrcEvent e;
    bool sound = true;
    while (f->decoder->next(e) == TrcNext::Event) {
      if (e.kind != TrcEventKind::Damage) continue;
      fmt::format_to(std::back_inserter(w.line()), "{}: damaged at offset {}: {}: {}\n", f->path,
                     e.damage.offset, trcDamageName(e.damage.kind), e.damage.reason);
      sound = false;
      status = 1;
      break;
    }
    if (sound)
      fmt::format_to(std::back_inserter(w.line()), "{}: sound, {} blocks\n", f->path,
                     f->decoder->blocks());
    w.done();
  }
  return status;
}
