// tools/kuvtrace/reader_zone.cc: which zone a file's times are in, as the
// outputs say it. The decoder makes the choice (the writer's local time, or
// UTC with --utc where the label gives the offset); this only names it.
#include "reader.h"
#include "trc_time.h"

std::string readerStamp(const ReaderFile &f, int64_t ms) {
  std::string s = trcFormatStamp(ms);
  if (f.decoder && f.decoder->timesUtc()) s += 'Z';
  return s;
}

std::string readerStamp(const std::vector<std::unique_ptr<ReaderFile>> &files, int64_t ms) {
  std::string s = trcFormatStamp(ms);
  bool utc = false;
  for (const auto &f : files) {
    if (!f->decoder || !f->decoder->label().seen) continue;
    if (!f->decoder->timesUtc()) return s;
    utc = true;
  }
  if (utc) s += 'Z';
  return s;
}

void readerAppendZone(std::string &out, const ReaderFile &f) {
  int64_t offset = 0;
  if (!f.decoder || !f.decoder->label().seen) return;
  if (f.decoder->timesUtc())
    out += 'Z';
  else if (f.decoder->utcOffset(&offset))
    trcFormatOffset(out, offset);
  else
    out += " (local time; the file was rewritten, so its UTC offset is not known)";
}

std::string readerOffsetText(const ReaderFile &f) {
  int64_t offset = 0;
  std::string s;
  if (f.decoder && f.decoder->utcOffset(&offset)) trcFormatOffset(s, offset);
  return s;
}
