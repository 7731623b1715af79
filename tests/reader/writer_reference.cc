// tests/reader/writer_reference.cc: the JSON and Chrome writers as they were
// when every event was built as an nlohmann::json value and dumped: the
// oracle that the streaming writers must match byte for byte.
#include "writer_reference.h"

#include <errno.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "KUVLog/KUVLog.h"
#include "fmt/format.h"
#include "reader.h"
#include "trc_result.h"
#include "trc_time.h"

using nlohmann::json;

namespace refjson {

// The version of the field layout, in every label event.
constexpr int kSchemaVersion = 2;
// The largest integer that every JSON reader (a double) holds exactly.
constexpr int64_t kExactInJson = int64_t{1} << 53;

const char *kindName(TrcEventKind k) {
  switch (k) {
    case TrcEventKind::Label:
      return "label";
    case TrcEventKind::CycleMark:
      return "cycle_mark";
    case TrcEventKind::KeyInfo:
      return "key_info";
    case TrcEventKind::String:
      return "string";
    case TrcEventKind::Enter:
      return "enter";
    case TrcEventKind::Leave:
      return "leave";
    case TrcEventKind::Message:
      return "message";
    case TrcEventKind::Unfinished:
      return "unfinished";
    case TrcEventKind::Damage:
      return "damage";
    case TrcEventKind::Skipped:
      return "skipped";
  }
  return "?";
}

std::string hex(const uint8_t *p, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (uint32_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// How many of n bytes to show. It also marks j as truncated when that is fewer than n: 8 bytes
// under a limit of 4 give 4 and the mark, exactly 4 bytes give 4 without it.
uint32_t shownBytes(uint32_t n, const TrcValueStyle &style, json &j) {
  if (style.whole || n <= style.maxBytes) return n;
  j["truncated"] = true;
  return style.maxBytes;
}

// A case that can express the record returns; one that cannot breaks out of the switch to the hex
// dump at the end, as a DEC record of three bytes does. The length field stays the full one even
// when the value is cut short.
json value(const TrcRecord &r, const TrcValueStyle &style) {
  json j;
  j["type"] = trcTypeName(r.type);
  j["length"] = r.length;
  int64_t s;
  uint64_t u;
  const char *text = reinterpret_cast<const char *>(r.value);
  switch (r.type) {
    case LOG_TYPE_NONE:
      if (r.length == 0) {
        j["value"] = nullptr;
        return j;
      }
      break;
    case LOG_TYPE_DEC:
      if (trcRecordInteger(r, &s, &u)) {
        // Beyond 2^53 a double skips integers: 9007199254740993 would read back as
        // 9007199254740992, so it goes out as a string.
        if (s >= -kExactInJson && s <= kExactInJson)
          j["value"] = s;
        else
          j["value"] = std::to_string(s);
        return j;
      }
      break;
    case LOG_TYPE_HEX:
      if (trcRecordInteger(r, &s, &u)) {
        std::string h = "0x";
        trcAppendHex(h, u);
        j["value"] = std::move(h);
        return j;
      }
      break;
    case LOG_TYPE_CHARS:
      // The bytes go in unchecked; dump() later replaces what is not UTF-8, including a sequence
      // cut in half by the limit.
      j["value"] = std::string(text, shownBytes(r.length, style, j));
      return j;
    case LOG_TYPE_WCHARS: {
      std::string utf8;
      trcUtf16ToUtf8(utf8, r.value, shownBytes(r.length, style, j) / 2, false);
      j["value"] = utf8;
      return j;
    }
    case LOG_TYPE_ULONGS: {
      json units = json::array();
      const uint32_t n = shownBytes(r.length, style, j) / 4;
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t *p = r.value + 4 * i;
        // Little-endian. The top byte is widened to unsigned before the shift, because 0x80 << 24
        // does not fit an int, and it makes the whole value unsigned so that no unit turns
        // negative.
        units.push_back(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
      }
      j["value"] = units;
      return j;
    }
    case LOG_TYPE_SEALED_CHARS:
    case LOG_TYPE_SEALED_BYTES:
      j["sealed"] = true;
      // The first four bytes are the counter, so 21 bytes hold 17 of data. A shorter record keeps
      // its raw length and gets no counter.
      if (r.length >= 4) {
        j["length"] = r.length - 4;
        j["counter"] = r.counter;
      }
      if (r.seal == TrcSeal::Unsealed && style.showUnsealed) {
        j["unsealed"] = true;
        // The deciphered value in the form of the type its bytes hold.
        json plain = value(trcUnsealedValue(r), style);
        if (r.sealedAs != 0) j["sealed_type"] = plain["type"];
        // Only these fields move up from the plain value: its type and length must not replace
        // those of the sealed record.
        for (const char *field : {"value", "hex", "truncated"})
          if (plain.contains(field)) j[field] = std::move(plain[field]);
      }
      return j;
    default:
      break;
  }
  j["hex"] = hex(r.value, shownBytes(r.length, style, j));
  return j;
}

json params(std::span<const TrcRecord> records, TrcStrings &strings, const TrcValueStyle &style) {
  // A stack of member lists: structures nest.
  std::vector<json> lists(1, json::array());
  for (const TrcRecord &r : records) {
    // The size test keeps the outermost list in place: an end without a begin falls through and is
    // listed as struct_end.
    if (r.type == LOG_TYPE_STRUCT_END && lists.size() > 1) {
      json members = std::move(lists.back());
      lists.pop_back();
      // The list below still ends with the object of the matching begin, since nothing is added to
      // it while a deeper list is open.
      lists.back().back()["members"] = std::move(members);
      continue;
    }
    json j;
    if (r.type == LOG_TYPE_STRUCT_BEGIN || r.type == LOG_TYPE_STRUCT_END) {
      j["type"] = r.type == LOG_TYPE_STRUCT_BEGIN ? "struct" : "struct_end";
    } else {
      j = value(r, style);
    }
    if (r.nameId) j["name"] = std::string(strings.name(r.nameId));
    lists.back().push_back(std::move(j));
    if (r.type == LOG_TYPE_STRUCT_BEGIN) lists.emplace_back(json::array());
  }
  // Structures that were never closed get their members here, innermost first.
  while (lists.size() > 1) {
    json members = std::move(lists.back());
    lists.pop_back();
    lists.back().back()["members"] = std::move(members);
  }
  return std::move(lists[0]);
}

// Appends one event to line as a single line of JSON: the common fields first, then those of its
// kind. The json type keeps object keys sorted, so the output is alphabetical and does not follow
// the order of assignment below.
void jsonEvent(std::string &line, const TrcValueStyle &style_, ReaderFile &f, const TrcEvent &e) {
  TrcStrings &strings = f.decoder->strings();
  json j;
  j["file"] = f.alias;
  j["kind"] = kindName(e.kind);
  j["offset"] = e.offset;
  j["time"] = readerStamp(f, e.localMs);
  j["ms"] = e.localMs;
  j["depth"] = e.depth;
  switch (e.kind) {
    case TrcEventKind::Label: {
      const TrcLabel &l = f.decoder->label();
      j["schema"] = kSchemaVersion;
      j["path"] = f.path;
      j["pid"] = l.pid;
      j["thread"] = static_cast<int32_t>(l.tid);
      if (f.name.parsed) j["process"] = f.name.process;
      if (std::string z = readerOffsetText(f); !z.empty()) j["utc_offset"] = z;
      break;
    }
    case TrcEventKind::KeyInfo:
      j["unsealed"] = e.unsealed;
      break;
    case TrcEventKind::String: {
      j["id"] = e.id;
      j["stored"] = std::string(e.text);
      if (const TrcString *s = strings.find(e.id)) {
        j["text"] = s->text;
        if (s->substring) j["parent"] = s->parent;
        if (s->tag) j["tag"] = s->tag;
      }
      break;
    }
    case TrcEventKind::Enter:
      j["id"] = e.id;
      j["name"] = std::string(e.text);
      if (e.placeholder) j["placeholder"] = true;
      j["params"] = params(e.records, strings, style_);
      break;
    case TrcEventKind::Leave:
      j["id"] = e.id;
      j["name"] = std::string(e.text);
      j["result"] = e.hasResult ? e.result : 0;
      if (e.hasResult)
        if (const char *n = trcResultName(e.result, e.frame ? e.frame->tag : 0))
          j["result_name"] = n;
      j["paired"] = e.paired;
      if (e.paired) j["duration_ms"] = e.durationMs;
      if (e.frame && e.frame->lost) j["enter_lost"] = true;
      j["params"] = params(e.records, strings, style_);
      break;
    case TrcEventKind::Message:
      j["id"] = e.id;
      j["text"] = std::string(e.text);
      j["params"] = params(e.records, strings, style_);
      break;
    case TrcEventKind::Unfinished:
      j["name"] = std::string(e.text);
      j["duration_ms"] = e.durationMs;
      break;
    case TrcEventKind::Damage:
      j["damage"] = trcDamageName(e.damage.kind);
      j["reason"] = e.damage.reason;
      j["fatal"] = e.damage.fatal;
      break;
    case TrcEventKind::Skipped:
      j["bytes"] = e.skipped;
      break;
    case TrcEventKind::CycleMark:
      break;
  }
  // Compact, with UTF-8 left as it is. The replace handler puts U+FFFD for invalid bytes; the
  // default handler would throw on them.
  line += j.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
}

}  // namespace refjson

namespace refchrome {

// A call seen at its enter and not yet written: a complete event needs start and duration
// together, so this waits for the leave.
struct Open {
  double startUs;
  json args;
};

// The events that take a timestamp of their own.
bool stamped(TrcEventKind k) {
  return k == TrcEventKind::Enter || k == TrcEventKind::Leave || k == TrcEventKind::Message;
}

// The first pass: how many stamped events each run of one millisecond holds,
// in file order. The decoder starts again at the file's beginning afterwards.
std::vector<uint32_t> millisecondRuns(ReaderFile &f) {
  std::vector<uint32_t> runs;
  int64_t last = 0;
  TrcEvent e;
  while (f.decoder->next(e) == TrcNext::Event) {
    if (!stamped(e.kind)) continue;
    // A run is a stretch of neighbours: times 5, 5, 6, 5 give 2, 1, 1. The empty test is needed
    // because the first time may equal the initial 0.
    if (runs.empty() || e.localMs != last) {
      runs.push_back(0);
      last = e.localMs;
    }
    runs.back()++;
  }
  f.decoder->restart();
  // The label again, for the metadata.
  f.hasEvent = f.decoder->next(f.event) == TrcNext::Event;
  f.finished = !f.hasEvent;
  return runs;
}

// Writes the elements of one trace array for several files; the caller writes the text around
// them. For each file metadata() comes first, then event() for its events in file order, hidden
// ones too, because stamp() counts along with the runs of the first pass.
class ChromeFile {
 public:
  ChromeFile(FILE *out, const TrcValueStyle &style, int64_t zeroMs)
      : out_(out), style_(style), zeroMs_(zeroMs) {}

  void metadata(ReaderFile &f, int tid, std::vector<uint32_t> runs) {
    runs_ = std::move(runs);
    run_ = SIZE_MAX;
    const TrcLabel &l = f.decoder->label();
    pid_ = l.pid;
    tid_ = tid;
    std::string process = f.name.parsed ? f.name.process : std::string("process");
    emit({{"ph", "M"},
          {"name", "process_name"},
          {"pid", pid_},
          {"tid", tid_},
          {"args", {{"name", process + " (pid " + std::to_string(l.pid) + ")"}}}});
    emit(
        {{"ph", "M"},
         {"name", "thread_name"},
         {"pid", pid_},
         {"tid", tid_},
         {"args", {{"name", f.alias + " thread " + std::to_string(static_cast<int32_t>(l.tid))}}}});
    lastMs_ = f.decoder->labelMs();
    lastUs_ = static_cast<double>(lastMs_ - zeroMs_) * 1000;
    seq_ = 0;
  }

  void event(ReaderFile &f, const TrcEvent &e, ReaderFilter &filter) {
    const bool shown = filter.show(f.index, e);
    switch (e.kind) {
      case TrcEventKind::Enter: {
        // Taken before the test of shown, since the first pass counted hidden events too;
        // otherwise the later ones of the run would get the wrong share.
        const double us = stamp(e.localMs);
        if (!shown) return;
        Open o{us, args(f, e)};
        open_[e.frame->serial] = std::move(o);
        return;
      }
      case TrcEventKind::Leave:
      case TrcEventKind::Unfinished: {
        // A call that never returned ends at the last time given out, or at the label's if there
        // was none.
        const double us = e.kind == TrcEventKind::Leave ? stamp(e.localMs) : lastUs_;
        Open o{us, json::object()};
        // With a frame, the stored enter decides whether the call is written, whatever the filter
        // says of the leave. Without one the leave stands alone: it starts at its own time and
        // lasts 0.
        if (e.frame) {
          auto it = open_.find(e.frame->serial);
          if (it == open_.end()) return;  // its enter was filtered out
          o = std::move(it->second);
          open_.erase(it);
        } else if (!shown) {
          return;
        } else {
          o.args["enter"] = "not found";
        }
        json out = args(f, e);
        // On equal names the leave's value replaces the enter's, so arg1 of the leave hides arg1
        // of the enter.
        for (auto &[k, v] : out.items()) o.args[k] = v;
        if (e.kind == TrcEventKind::Leave) {
          std::string r = e.hasResult ? fmt::format("0x{:x}", e.result) : "0";
          if (const char *n =
                  e.hasResult ? trcResultName(e.result, e.frame ? e.frame->tag : 0) : nullptr)
            r += std::string(" ") + n;
          o.args["result"] = r;
        } else {
          o.args["left"] = "never";
        }
        if (e.frame && e.frame->lost) o.args["enter"] = "lost to a rewrite of the file";
        // If the time went backwards between enter and leave, the duration stays at 0.
        emit({{"ph", "X"},
              {"name", std::string(e.text)},
              {"cat", "call"},
              {"pid", pid_},
              {"tid", tid_},
              {"ts", o.startUs},
              {"dur", us > o.startUs ? us - o.startUs : 0},
              {"args", std::move(o.args)}});
        return;
      }
      case TrcEventKind::Message: {
        const double us = stamp(e.localMs);
        if (!shown) return;
        emit({{"ph", "i"},
              {"s", "t"},
              {"name", std::string(e.text)},
              {"cat", "message"},
              {"pid", pid_},
              {"tid", tid_},
              {"ts", us},
              {"args", args(f, e)}});
        return;
      }
      // Written whatever the filter says, at the last time known, since damage has no share in the
      // runs.
      case TrcEventKind::Damage:
        emit({{"ph", "i"},
              {"s", "t"},
              {"name", "damage"},
              {"cat", "damage"},
              {"pid", pid_},
              {"tid", tid_},
              {"ts", lastUs_},
              {"args", {{"offset", e.damage.offset}, {"reason", e.damage.reason}}}});
        return;
      case TrcEventKind::Skipped:
        emit({{"ph", "i"},
              {"s", "t"},
              {"name", "skipped"},
              {"cat", "damage"},
              {"pid", pid_},
              {"tid", tid_},
              {"ts", lastUs_},
              {"args", {{"offset", e.offset}, {"bytes", e.skipped}}}});
        return;
      default:
        return;
    }
  }

  uint64_t count() const { return count_; }
  bool failed() const { return ferror(out_) != 0; }

 private:
  // The timestamp of a block at `ms`: the n-th of the c blocks of its run
  // of one millisecond gets n/c of the millisecond on top. Blocks that the
  // first pass did not see (the file grew since) share the rest of theirs.
  double stamp(int64_t ms) {
    // A run ends where the time changes, as in millisecondRuns(). SIZE_MAX marks the start of a
    // file, whose first block may share the label's millisecond; adding 1 wraps it to run 0.
    if (run_ == SIZE_MAX || ms != lastMs_) {
      run_++;
      lastMs_ = ms;
      seq_ = 0;
    } else {
      seq_++;
    }
    const double count = run_ < runs_.size() && seq_ < runs_[run_] ? runs_[run_] : seq_ + 1.0;
    // A counted run of 4 gets 0, 0.25, 0.5, 0.75. Past the count the fraction is 1 - 1/(seq_ + 2):
    // after a run of 2 with 0 and 0.5 the third block gets 0.75 and the fourth 0.8, so times keep
    // rising and stay below the next millisecond.
    const double fraction =
        run_ < runs_.size() && seq_ < runs_[run_] ? seq_ / count : 1 - 1 / (seq_ + 2.0);
    lastUs_ = (static_cast<double>(ms - zeroMs_) + fraction) * 1000;
    return lastUs_;
  }

  // A name that occurs twice keeps its last value, and values without a name are numbered arg1,
  // arg2 and so on, not counting the named ones between them.
  json args(ReaderFile &f, const TrcEvent &e) {
    json a = json::object();
    int unnamed = 0;
    TrcStrings &strings = f.decoder->strings();
    for (size_t i = 0; i < e.records.size(); i++) {
      const TrcRecord &r = e.records[i];
      std::string key =
          r.nameId ? std::string(strings.name(r.nameId)) : "arg" + std::to_string(++unnamed);
      std::string text;
      if (r.type == LOG_TYPE_STRUCT_BEGIN) {
        // The members up to the matching end go into the structure's text.
        size_t j = i + 1;
        for (int depth = 1; j < e.records.size(); j++) {
          if (e.records[j].type == LOG_TYPE_STRUCT_BEGIN) depth++;
          if (e.records[j].type == LOG_TYPE_STRUCT_END && --depth == 0) break;
        }
        text = "{";
        // Here i is the begin and j its end, or the number of records if that is missing. With a
        // begin at 0 and the end at 2, the span is record 1, and i = j makes the loop go on at 3.
        trcFormatRecords(text, e.records.subspan(i + 1, j - i - 1), strings, style_);
        text += "}";
        i = j;
      } else {
        trcFormatValue(text, r, style_);
      }
      a[key] = std::move(text);
    }
    return a;
  }

  // The comma goes before each element but the first, because JSON allows none after the last. The
  // count includes the metadata events.
  void emit(const json &j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    if (count_++) fputs(",\n", out_);
    fwrite(s.data(), 1, s.size(), out_);
  }

  FILE *out_;
  TrcValueStyle style_;
  int64_t zeroMs_;
  uint32_t pid_ = 0;
  int tid_ = 0;
  std::vector<uint32_t> runs_;
  size_t run_ = SIZE_MAX;
  int64_t lastMs_ = 0;
  double lastUs_ = 0;
  uint64_t seq_ = 0;
  uint64_t count_ = 0;
  std::unordered_map<uint64_t, Open> open_;
};

}  // namespace refchrome

// Opens the inputs, then for each file counts the runs, writes the metadata and feeds the events
// through the filter. Returns readerOpen()'s status if that is not 0, 2 if the output fails or an
// input was lost, otherwise 0.
static int referenceChromeRun(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderInput input;
  // The file is written to disk: protected values stay sealed in it, so no
  // key is even loaded.
  ReaderOptions sealed = options;
  sealed.keyFiles.clear();
  ReaderFilter filter;
  if (int status = readerOpen(sealed, input, &filter, err)) return status;
  const bool toStdout = options.chrome == "-";
  FILE *file = toStdout ? out : fopen(options.chrome.c_str(), "w");
  if (!file) {
    fprintf(err, "kuvtrace: %s: %s\n", options.chrome.c_str(), strerror(errno));
    return 2;
  }
  TrcValueStyle style = readerValueStyle(options);
  style.showUnsealed = false;
  // Times count from the midnight that starts the first day: an event at 09:07:00 that day gets
  // 32820000000 microseconds.
  const int64_t zeroMs = trcDay(readerFirstTime(input.files())) * 86400000;
  fprintf(file,
          "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"time_zero\":\"%s\"},\"traceEvents\":[\n",
          readerStamp(input.files(), zeroMs).c_str());
  refchrome::ChromeFile chrome(file, style, zeroMs);
  int tid = 0;
  for (auto &f : input.files()) {
    chrome.metadata(*f, ++tid, refchrome::millisecondRuns(*f));
    for (;;) {
      if (!f->hasEvent) {
        if (f->finished || f->decoder->next(f->event) != TrcNext::Event) break;
      }
      // Cleared before the label is skipped, or the loop would meet the same event again.
      f->hasEvent = false;
      if (f->event.kind == TrcEventKind::Label && f->event.offset == 0) continue;
      chrome.event(*f, f->event, filter);
    }
    input.fds().release(*f);  // one file at a time
  }
  fputs("\n]}\n", file);
  // Read before fclose(), after which the stream must not be used.
  const bool failed = chrome.failed();
  // The close comes first in the condition, so it happens even after an earlier failure, and it
  // reports data that could not be flushed. Standard output belongs to the caller and is just
  // flushed.
  if ((toStdout ? fflush(file) : fclose(file)) != 0 || failed) {
    fprintf(err, "kuvtrace: %s: could not be written\n", options.chrome.c_str());
    return 2;
  }
  // On standard output the trace stands alone: the count goes to the errors' stream.
  fprintf(toStdout ? err : out, "%s: %llu events\n",
          toStdout ? "standard output" : options.chrome.c_str(),
          static_cast<unsigned long long>(chrome.count()));
  return input.reportLost(err) ? 2 : 0;
}

// The JSON lines as one string, empty if the inputs do not open. Messages for the error stream go
// to memory and are dropped; the outcome is in *status.
std::string referenceJson(const ReaderOptions &options, int *status) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *err = open_memstream(&buf, &size);
  ReaderInput input;
  ReaderFilter filter;
  std::string out;
  *status = readerOpen(options, input, &filter, err);
  if (*status == 0) {
    TrcValueStyle style = readerValueStyle(options);
    ReaderMerge merge(input.files());
    bool damaged = false;
    while (ReaderFile *f = merge.next()) {
      // Noted before the filter, so damage that is not shown still reaches the status.
      damaged |= f->event.kind == TrcEventKind::Damage;
      if (filter.show(f->index, f->event)) refjson::jsonEvent(out, style, *f, f->event);
    }
    *status = readerStatus(input, err, damaged);
  }
  fclose(err);
  free(buf);
  return out;
}

std::string referenceChrome(const ReaderOptions &options, int *status) {
  char *outBuf = nullptr, *errBuf = nullptr;
  size_t outSize = 0, errSize = 0;
  FILE *out = open_memstream(&outBuf, &outSize);
  FILE *err = open_memstream(&errBuf, &errSize);
  ReaderOptions o = options;
  // Sends the trace down the standard output path, into the memory stream, so no file is created.
  o.chrome = "-";
  *status = referenceChromeRun(o, out, err);
  // A memory stream sets its pointer and size on a flush or close, so it is closed before they are
  // read.
  fclose(out);
  fclose(err);
  std::string s(outBuf, outSize);
  free(outBuf);
  free(errBuf);
  return s;
}
