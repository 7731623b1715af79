// tools/kuvtrace/out_text.cc: the text output, one line per block: local
// time to the millisecond, the file's alias, indentation by nesting depth,
// then the call, its end, or the message with their parameters.
//
// Several files are merged by time. A date line stands before the first line
// of every new day.
#include <climits>

#include "fmt/format.h"
#include "reader.h"
#include "reader_chunks.h"
#include "trc_result.h"
#include "trc_time.h"

using namespace std::string_view_literals;

namespace {

const int kMaxIndent = 60;

void resultText(std::string &out, const TrcEvent &e) {
  if (!e.hasResult) {
    out += '0';
    return;
  }
  out += "0x"sv;
  trcAppendHex(out, e.result);
  if (const char *name = trcResultName(e.result, e.frame ? e.frame->tag : 0)) {
    out += ' ';
    out += name;
  }
}

void durationText(std::string &out, const TrcEvent &e) {
  if (!e.paired)
    out += " [enter not found]"sv;
  else if (e.frame && e.frame->lost)
    fmt::format_to(std::back_inserter(out), " [>= {} ms, entered before the kept part]",
                   e.durationMs);
  else {
    out += " ["sv;
    trcAppendSigned(out, e.durationMs);
    out += " ms]"sv;
  }
}

struct TextPart : ReaderChunkPart {
  bool dated = false;  // a date line stands before the first line
  size_t dateAt = 0, dateSize = 0;
  int64_t firstDay = 0, lastDay = INT64_MIN;
  bool damaged = false;
};

// The text of a large file in chunks. Each chunk's printer starts without a
// day, so its first line has a date line; the writer drops it where the
// chunk before ended on the same day.
class TextChunks : public ReaderChunkOutput {
 public:
  TextChunks(ReaderOut &out, const TrcValueStyle &style, int64_t day)
      : out_(out), style_(style), day_(day) {}
  void format(ReaderChunk &chunk) override {
    auto part = std::make_unique<TextPart>();
    TextPart &p = *part;
    p.damaged = readerPrintChunk<TextPrinter>(chunk, style_, 6, [&](TextPrinter &t) {
      p.dated = t.firstDate(&p.dateAt, &p.dateSize, &p.firstDay);
      p.lastDay = t.day();
    });
    chunk.part = std::move(part);
  }
  void write(ReaderChunk &chunk) override {
    const TextPart &p = static_cast<const TextPart &>(*chunk.part);
    std::string_view text = chunk.text;
    if (p.dated && p.firstDay == day_) {
      out_.write(text.substr(0, p.dateAt));
      text.remove_prefix(p.dateAt + p.dateSize);
    }
    out_.write(text);
    if (p.lastDay != INT64_MIN) day_ = p.lastDay;
    damaged_ |= p.damaged;
  }
  bool damaged() const { return damaged_; }

 private:
  ReaderOut &out_;
  const TrcValueStyle &style_;
  int64_t day_;
  bool damaged_ = false;
};

}  // namespace

void TextPrinter::legend(ReaderFile &f) {
  std::string &o = out_.line();
  const TrcLabel &l = f.decoder->label();
  o += "# "sv;
  o += f.alias;
  o += ' ';
  o += f.shown;
  if (f.name.parsed) {
    o += ": process "sv;
    trcEscapeText(o, f.name.process);
  }
  if (l.seen) {
    fmt::format_to(std::back_inserter(o), ", pid {}, thread {}, from {}", l.pid,
                   static_cast<int32_t>(l.tid), trcFormatStamp(f.decoder->labelMs()));
    readerAppendZone(o, f);
  }
  o += '\n';
  out_.done();
}

void TextPrinter::head(ReaderFile &f, int64_t ms, int depth) {
  std::string &o = out_.line();
  const int64_t day = trcDay(ms);
  if (day != day_) {
    day_ = day;
    const size_t at = o.size();
    o += "=== "sv;
    trcFormatDate(o, ms);
    o += " ===\n"sv;
    if (!dated_) {
      dated_ = true;
      dateAt_ = at;
      dateSize_ = o.size() - at;
      dateDay_ = day;
    }
  }
  // The time and the alias in one piece, made again for another file, its
  // time for another millisecond: the digits of the millisecond alone
  // within the same second.
  const size_t clockSize = 12;
  bool same = prefix_.size() == clockSize + 2 + f.alias.size();
  for (size_t i = 0; same && i < f.alias.size(); i++)  // a few bytes: no call
    same = prefix_[clockSize + 1 + i] == f.alias[i];
  if (!same) {
    prefix_.clear();
    trcFormatClock(prefix_, ms);
    prefix_ += ' ';
    prefix_ += f.alias;
    prefix_ += ' ';
  } else if (ms != clockMs_) {
    const int64_t milli = (ms % 1000 + 1000) % 1000, second = (ms - milli) / 1000;
    const int64_t lastMilli = (clockMs_ % 1000 + 1000) % 1000;
    if (second == (clockMs_ - lastMilli) / 1000) {
      prefix_[clockSize - 3] = static_cast<char>('0' + milli / 100);
      prefix_[clockSize - 2] = static_cast<char>('0' + milli / 10 % 10);
      prefix_[clockSize - 1] = static_cast<char>('0' + milli % 10);
    } else {
      clock_.clear();
      trcFormatClock(clock_, ms);
      prefix_.replace(0, clockSize, clock_);
    }
  }
  clockMs_ = ms;
  o += prefix_;
  o.append(2 * static_cast<size_t>(depth < kMaxIndent ? depth : kMaxIndent), ' ');
}

void TextPrinter::note(ReaderFile &f, std::string_view text) {
  head(f, f.decoder->lastMs(), 0);
  std::string &o = out_.line();
  o += "-- "sv;
  o.append(text);
  o += " --\n"sv;
  out_.done(true);
}

void TextPrinter::event(ReaderFile &f, const TrcEvent &e) {
  if (!filter_.show(f.index, e)) {
    // The duration filter shows a call at its end with its enter's
    // parameters, so those are kept while the call is open.
    if (filter_.byDuration() && e.kind == TrcEventKind::Enter && !e.records.empty()) {
      std::string params;
      trcFormatRecords(params, e.records, f.decoder->strings(), style_);
      enters_[(static_cast<uint64_t>(f.index) << 40) ^ e.frame->serial] = std::move(params);
    }
    if (filter_.byDuration() && e.frame &&
        (e.kind == TrcEventKind::Leave || e.kind == TrcEventKind::Unfinished))
      enters_.erase((static_cast<uint64_t>(f.index) << 40) ^ e.frame->serial);
    return;
  }
  std::string &o = out_.line();
  TrcStrings &strings = f.decoder->strings();
  switch (e.kind) {
    case TrcEventKind::Enter:
      head(f, e.localMs, e.depth);
      if (e.placeholder) {
        o += "? (a call entered before the kept part of the file)\n"sv;
        break;
      }
      trcEscapeText(o, e.text);
      o += '(';
      trcFormatRecords(o, e.records, strings, style_);
      o += ")\n"sv;
      break;
    case TrcEventKind::Leave: {
      if (filter_.byDuration()) {
        head(f, e.localMs - e.durationMs, e.depth);
        trcEscapeText(o, e.text);
        o += '(';
        if (e.frame) {
          auto it = enters_.find((static_cast<uint64_t>(f.index) << 40) ^ e.frame->serial);
          if (it != enters_.end()) {
            o += it->second;
            enters_.erase(it);
          }
        }
        o += ')';
      } else {
        head(f, e.localMs, e.depth);
        trcEscapeText(o, e.text);
      }
      o += " -> "sv;
      resultText(o, e);
      if (!e.records.empty()) {
        o += " ("sv;
        trcFormatRecords(o, e.records, strings, style_);
        o += ')';
      }
      durationText(o, e);
      o += '\n';
      break;
    }
    case TrcEventKind::Message:
      head(f, e.localMs, e.depth);
      o += "* "sv;
      trcEscapeText(o, e.text);
      if (!e.records.empty()) {
        o += " ("sv;
        trcFormatRecords(o, e.records, strings, style_);
        o += ')';
      }
      o += '\n';
      break;
    case TrcEventKind::Unfinished:
      head(f, e.localMs, e.depth);
      trcEscapeText(o, e.text);
      fmt::format_to(std::back_inserter(o), " was never left (open for {} ms)\n", e.durationMs);
      break;
    case TrcEventKind::CycleMark:
      head(f, e.localMs, e.depth);
      o += "-- cycle mark: string ids start again behind it --\n"sv;
      break;
    case TrcEventKind::Label:
      if (e.offset != 0) {
        head(f, e.localMs, e.depth);
        o += "-- label block: times count from here --\n"sv;
      }
      break;
    case TrcEventKind::Damage:
      if (!f.decoder->label().seen) {
        // No time to give: the file is no trace file, or empty.
        fmt::format_to(std::back_inserter(o), "!! {} {}\n", f.alias, e.damage.reason);
        break;
      }
      head(f, e.localMs, 0);
      fmt::format_to(std::back_inserter(o), "!! damage at offset {}: {}\n", e.damage.offset,
                     e.damage.reason);
      break;
    case TrcEventKind::Skipped:
      head(f, e.localMs, 0);
      fmt::format_to(std::back_inserter(o), "!! {} bytes skipped at offset {}\n", e.skipped,
                     e.offset);
      break;
    case TrcEventKind::KeyInfo:
    case TrcEventKind::String:
      break;
  }
  out_.done();
}

int runText(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderInput input;
  ReaderFilter filter;
  if (int status = readerOpen(options, input, &filter, err)) return status;
  ReaderOut w(out);
  TrcValueStyle style = readerValueStyle(options);
  TextPrinter printer(w, style, filter);
  for (auto &f : input.files()) printer.legend(*f);
  bool damaged = false;
  if (readerChunked(input, filter)) {
    ReaderFile &f = *input.files()[0];
    readerDrain(f, [&](const TrcEvent &e) {
      damaged |= e.kind == TrcEventKind::Damage;
      printer.event(f, e);
    });
    TextChunks chunks(w, style, printer.day());
    readerReadChunks(f, chunks);
    damaged |= chunks.damaged();
  }
  ReaderMerge merge(input.files());
  while (ReaderFile *f = merge.next()) {
    damaged |= f->event.kind == TrcEventKind::Damage;
    printer.event(*f, f->event);
  }
  w.flush();
  return readerStatus(input, err, damaged);
}
