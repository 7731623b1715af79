// tools/kuvtrace/out_chrome.cc: --chrome OUT.json, the Chrome Trace Event
// format (opens in Perfetto UI and chrome://tracing).
//
// One track per thread file; each call one complete ("X") event from its
// enter to its leave with its parameters and result as arguments; messages as
// instant events; process and thread names as metadata. Trace times are whole
// milliseconds: a second decoder runs ahead over each file and counts the
// blocks of every millisecond, so that they are spread evenly over it in
// fractions of a microsecond, and nested calls nest exactly as they did
// however many share a millisecond. Timestamps count from the first file's
// day (in "otherData"), small enough for a double to keep those fractions.
// Protected values stay sealed in this file whatever keys were given.
//
// Events are written field by field, their fields and arguments sorted by
// name as a JSON library's objects would have them. Memory: the calls open
// and their arguments, never the file's length.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "KUVLog/KUVLog.h"
#include "json_text.h"
#include "reader.h"
#include "reader_chunks.h"
#include "trc_result.h"
#include "trc_time.h"

namespace {

// The arguments of an event: names to texts, the latest text of a name
// kept, written sorted by name.
class Args {
 public:
  void set(std::string key, std::string value) {
    for (auto &kv : items_)
      if (kv.first == key) {
        kv.second = std::move(value);
        return;
      }
    items_.emplace_back(std::move(key), std::move(value));
  }
  void merge(Args &&other) {
    for (auto &kv : other.items_) set(std::move(kv.first), std::move(kv.second));
  }
  void reserve(size_t n) { items_.reserve(n); }
  void write(std::string &out) {
    // Names are unique (set), so any sort gives the one order. A few are
    // sorted by their places, so that no string moves.
    const size_t n = items_.size();
    const size_t kFew = 16;
    if (n > kFew) {
      std::sort(items_.begin(), items_.end(),
                [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    uint8_t order[kFew];
    for (size_t i = 0; i < n && i < kFew; i++) order[i] = static_cast<uint8_t>(i);
    if (n <= kFew)
      std::sort(order, order + n,
                [this](uint8_t a, uint8_t b) { return items_[a].first < items_[b].first; });
    out += '{';
    for (size_t i = 0; i < n; i++) {
      if (i) out += ',';
      const auto &kv = items_[n <= kFew ? order[i] : i];
      jsonString(out, kv.first);
      out += ':';
      jsonString(out, kv.second);
    }
    out += '}';
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Open {
  double startUs;
  Args args;
};

// The end of a call whose enter an earlier chunk holds: its complete event
// is written when the chunks are put together.
struct Pending {
  size_t at;  // where it goes in the chunk's text
  uint64_t serial;
  double us;
  Args end;
  std::string name;
};

struct ChromePart : ReaderChunkPart {
  uint64_t count = 0;  // events in the chunk's text
  std::vector<Pending> pending;
  std::unordered_map<uint64_t, Open> open;  // calls entered and not left in the chunk
};

// The events that take a timestamp of their own.
bool stamped(TrcEventKind k) {
  return k == TrcEventKind::Enter || k == TrcEventKind::Leave || k == TrcEventKind::Message;
}

// A second reading of a file ahead of the one being written: how many
// stamped events each run of one millisecond holds, one run at a time.
class RunCounter {
 public:
  explicit RunCounter(ReaderFile &f) : walker_(f), decoder_(walker_, nullptr) {
    if (f.name.parsed) decoder_.setNameSecond(f.name.created);
  }
  // The number of stamped events of the next run; 0 when the reading ahead
  // found no more (the file grew since).
  uint32_t next() {
    if (!ahead_ && !fetch()) return 0;
    const int64_t ms = event_.localMs;
    uint32_t count = 0;
    do {
      count++;
    } while (fetch() && event_.localMs == ms);
    return count;
  }

 private:
  // The next stamped event into event_; false at the end.
  bool fetch() {
    ahead_ = false;
    while (!ended_) {
      if (decoder_.next(event_) != TrcNext::Event) {
        ended_ = true;
        break;
      }
      if (stamped(event_.kind)) return ahead_ = true;
    }
    return false;
  }

  TrcWalker walker_;
  TrcDecoder decoder_;
  TrcEvent event_{};
  bool ahead_ = false;
  bool ended_ = false;
};

class ChromeFile {
 public:
  ChromeFile(FILE *out, const TrcValueStyle &style, int64_t zeroMs)
      : out_(out), style_(style), zeroMs_(zeroMs) {}

  void metadata(ReaderFile &f, int tid) {
    runs_ = std::make_unique<RunCounter>(f);
    runCount_ = 0;
    started_ = false;
    const TrcLabel &l = f.decoder->label();
    pid_ = l.pid;
    tid_ = tid;
    std::string process = f.name.parsed ? f.name.process : std::string("process");
    std::string name = process + " (pid " + std::to_string(l.pid) + ")";
    std::string &o = begin();
    o += "{\"args\":{\"name\":";
    jsonString(o, name);
    o += "},\"name\":\"process_name\",\"ph\":\"M\"";
    ids(o);
    o += '}';
    name = f.alias + " thread " + std::to_string(static_cast<int32_t>(l.tid));
    begin();
    o += "{\"args\":{\"name\":";
    jsonString(o, name);
    o += "},\"name\":\"thread_name\",\"ph\":\"M\"";
    ids(o);
    o += '}';
    lastMs_ = f.decoder->labelMs();
    lastUs_ = static_cast<double>(lastMs_ - zeroMs_) * 1000;
    seq_ = 0;
  }

  // A chunk's part of a file whose metadata the writer of the whole wrote:
  // its events go into a part, each behind a separator.
  void resume(uint32_t pid, int tid, int64_t labelMs, const ReaderRuns &runs,
              std::string &&buffer) {
    chunk_ = std::make_unique<ChromePart>();
    buf_ = std::move(buffer);
    buf_.clear();
    chunkRuns_ = &runs;
    pid_ = pid;
    tid_ = tid;
    count_ = 1;
    started_ = runs.started;
    lastMs_ = runs.started ? runs.ms : labelMs;
    seq_ = runs.seq;
    runCount_ = runs.count;
    lastUs_ = static_cast<double>(lastMs_ - zeroMs_) * 1000;
    if (runs.started) lastUs_ = at(lastMs_);
  }
  // The chunk's part, its text into `*text`.
  std::unique_ptr<ChromePart> part(std::string *text) {
    text->swap(buf_);
    chunk_->count = count_ - 1;
    chunk_->open = std::move(open_);
    return std::move(chunk_);
  }
  // Puts a chunk's part behind what was written: the calls it ends that
  // earlier chunks entered are completed now.
  void join(ChromePart &p, std::string_view text) {
    size_t from = 0;
    for (Pending &q : p.pending) {
      put(text.substr(from, q.at - from));
      from = q.at;
      auto it = open_.find(q.serial);
      if (it == open_.end()) continue;
      Open o = std::move(it->second);
      open_.erase(it);
      o.args.merge(std::move(q.end));
      call(std::move(o), q.us, q.name);
    }
    put(text.substr(from));
    count_ += p.count;
    for (auto &kv : p.open) open_.insert_or_assign(kv.first, std::move(kv.second));
  }
  std::string &buffer() { return buf_; }
  // Whether an enter, message or leave was stamped in this file.
  bool stampedAny() const { return started_; }

  void event(ReaderFile &f, const TrcEvent &e, ReaderFilter &filter) {
    const bool shown = filter.show(f.index, e);
    switch (e.kind) {
      case TrcEventKind::Enter: {
        const double us = stamp(e.localMs);
        if (!shown) return;
        Open &o = open_[e.frame->serial];
        o.startUs = us;
        o.args = args(f, e);
        return;
      }
      case TrcEventKind::Leave:
      case TrcEventKind::Unfinished: {
        const double us = e.kind == TrcEventKind::Leave ? stamp(e.localMs) : lastUs_;
        Open o{us, Args()};
        if (e.frame) {
          auto it = open_.find(e.frame->serial);
          if (it == open_.end()) {
            // Entered in an earlier chunk, or its enter was filtered out.
            if (chunk_)
              chunk_->pending.push_back(
                  Pending{buf_.size(), e.frame->serial, us, endArgs(f, e), std::string(e.text)});
            return;
          }
          o = std::move(it->second);
          open_.erase(it);
        } else if (!shown) {
          return;
        } else {
          o.args.set("enter", "not found");
        }
        o.args.merge(endArgs(f, e));
        call(std::move(o), us, e.text);
        return;
      }
      case TrcEventKind::Message: {
        const double us = stamp(e.localMs);
        if (!shown) return;
        std::string &out = begin();
        out += "{\"args\":";
        args(f, e).write(out);
        out += ",\"cat\":\"message\",\"name\":";
        jsonString(out, e.text);
        instant(out, us);
        return;
      }
      case TrcEventKind::Damage: {
        std::string &out = begin();
        out += "{\"args\":{\"offset\":";
        jsonUnsigned(out, e.damage.offset);
        out += ",\"reason\":";
        jsonString(out, e.damage.reason);
        out += "},\"cat\":\"damage\",\"name\":\"damage\"";
        instant(out, lastUs_);
        return;
      }
      case TrcEventKind::Skipped: {
        std::string &out = begin();
        out += "{\"args\":{\"bytes\":";
        jsonUnsigned(out, e.skipped);
        out += ",\"offset\":";
        jsonUnsigned(out, e.offset);
        out += "},\"cat\":\"damage\",\"name\":\"skipped\"";
        instant(out, lastUs_);
        return;
      }
      default:
        return;
    }
  }

  // What a call's end adds to the arguments of its enter.
  Args endArgs(ReaderFile &f, const TrcEvent &e) {
    Args a = args(f, e);
    if (e.kind == TrcEventKind::Leave) {
      std::string r = "0";
      if (e.hasResult) {
        r = "0x";
        trcAppendHex(r, e.result);
        if (const char *n = trcResultName(e.result, e.frame ? e.frame->tag : 0)) {
          r += ' ';
          r += n;
        }
      }
      a.set("result", std::move(r));
    } else {
      a.set("left", "never");
    }
    if (e.frame && e.frame->lost) a.set("enter", "lost to a rewrite of the file");
    return a;
  }

  // The complete event of a call that ends at `us`.
  void call(Open &&o, double us, std::string_view name) {
    std::string &out = begin();
    out += "{\"args\":";
    o.args.write(out);
    out += ",\"cat\":\"call\",\"dur\":";
    jsonDouble(out, us > o.startUs ? us - o.startUs : 0);
    out += ",\"name\":";
    jsonString(out, name);
    out += ",\"ph\":\"X\"";
    ids(out);
    out += ",\"ts\":";
    jsonDouble(out, o.startUs);
    out += '}';
  }

  // Writes what is buffered; false when the stream failed.
  bool flush() {
    if (!buf_.empty()) fwrite(buf_.data(), 1, buf_.size(), out_);
    buf_.clear();
    return ferror(out_) == 0;
  }
  uint64_t count() const { return count_; }

 private:
  // Text behind the buffer, written at once when it is large.
  void put(std::string_view text) {
    if (buf_.size() + text.size() < (1 << 16)) {
      buf_.append(text);
      return;
    }
    flush();
    fwrite(text.data(), 1, text.size(), out_);
  }
  // The buffer, with the separator before every event but the first.
  std::string &begin() {
    if (out_ && buf_.size() >= (1 << 16)) flush();
    if (count_++) buf_ += ",\n";
    return buf_;
  }
  void ids(std::string &out) {
    out += ",\"pid\":";
    jsonUnsigned(out, pid_);
    out += ",\"tid\":";
    jsonSigned(out, tid_);
  }
  // The fields of an instant event behind its name.
  void instant(std::string &out, double us) {
    out += ",\"ph\":\"i\"";
    out += ",\"pid\":";
    jsonUnsigned(out, pid_);
    out += ",\"s\":\"t\",\"tid\":";
    jsonSigned(out, tid_);
    out += ",\"ts\":";
    jsonDouble(out, us);
    out += '}';
  }

  // The timestamp of a block at `ms`: the n-th of the c blocks of its run
  // of one millisecond gets n/c of the millisecond on top. Blocks that the
  // reading ahead did not see (the file grew since) share the rest of theirs.
  double stamp(int64_t ms) {
    if (!started_ || ms != lastMs_) {
      started_ = true;
      runCount_ = nextRun();
      lastMs_ = ms;
      seq_ = 0;
    } else {
      seq_++;
    }
    lastUs_ = at(ms);
    return lastUs_;
  }
  // The timestamp of the seq_-th block of the run in hand, at `ms`.
  double at(int64_t ms) const {
    const bool counted = seq_ < runCount_;
    const double count = counted ? runCount_ : seq_ + 1.0;
    const double fraction = counted ? seq_ / count : 1 - 1 / (seq_ + 2.0);
    return (static_cast<double>(ms - zeroMs_) + fraction) * 1000;
  }
  // The number of stamped events of the next run: a chunk has them counted,
  // a file read whole counts them reading ahead.
  uint32_t nextRun() {
    if (!chunkRuns_) return runs_->next();
    return runAt_ < chunkRuns_->counts.size() ? chunkRuns_->counts[runAt_++] : 0;
  }

  Args args(ReaderFile &f, const TrcEvent &e) {
    Args a;
    a.reserve(e.records.size() + 2);  // and a call's result and note, at its end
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
        trcFormatRecords(text, e.records.subspan(i + 1, j - i - 1), strings, style_);
        text += "}";
        i = j;
      } else {
        trcFormatValue(text, r, style_);
      }
      a.set(std::move(key), std::move(text));
    }
    return a;
  }

  FILE *out_;
  std::string buf_;
  TrcValueStyle style_;
  int64_t zeroMs_;
  uint32_t pid_ = 0;
  int tid_ = 0;
  std::unique_ptr<RunCounter> runs_;
  uint32_t runCount_ = 0;  // stamped events of the run in hand
  bool started_ = false;
  int64_t lastMs_ = 0;
  double lastUs_ = 0;
  uint64_t seq_ = 0;
  uint64_t count_ = 0;
  std::unordered_map<uint64_t, Open> open_;
  std::unique_ptr<ChromePart> chunk_;      // a chunk's part being made
  const ReaderRuns *chunkRuns_ = nullptr;  // a chunk's runs
  size_t runAt_ = 0;
};

// The events of a large file in chunks, put together in order.
class ChromeChunks : public ReaderChunkOutput {
 public:
  ChromeChunks(ChromeFile &whole, const TrcValueStyle &style, int64_t zeroMs, uint32_t pid, int tid,
               int64_t labelMs)
      : whole_(whole), style_(style), zeroMs_(zeroMs), pid_(pid), tid_(tid), labelMs_(labelMs) {}
  bool countsRuns() const override { return true; }
  void format(ReaderChunk &chunk) override {
    ChromeFile part(nullptr, style_, zeroMs_);
    part.resume(pid_, tid_, labelMs_, chunk.runs, std::move(chunk.text));
    chunk.reserve(part.buffer(), 8);
    ReaderFilter all;
    TrcEvent e;
    while (chunk.next(e)) part.event(chunk.file, e, all);
    chunk.part = part.part(&chunk.text);
  }
  void write(ReaderChunk &chunk) override {
    whole_.join(static_cast<ChromePart &>(*chunk.part), chunk.text);
  }

 private:
  ChromeFile &whole_;
  const TrcValueStyle &style_;
  int64_t zeroMs_;
  uint32_t pid_;
  int tid_;
  int64_t labelMs_;
};

}  // namespace

int runChrome(const ReaderOptions &options, FILE *out, FILE *err) {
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
  const int64_t zeroMs = trcDay(readerFirstTime(input.files())) * 86400000;
  fprintf(file,
          "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"time_zero\":\"%s\"},\"traceEvents\":[\n",
          readerStamp(input.files(), zeroMs).c_str());
  ChromeFile chrome(file, style, zeroMs);
  int tid = 0;
  for (auto &f : input.files()) {
    chrome.metadata(*f, ++tid);
    if (!filter.active() && readerChunksPay(*f)) {
      readerDrain(*f, [&](const TrcEvent &e) {
        if (e.kind != TrcEventKind::Label || e.offset != 0) chrome.event(*f, e, filter);
      });
      // The runs are counted from here on: none may have begun before.
      if (!chrome.stampedAny()) {
        ChromeChunks chunks(chrome, style, zeroMs, f->decoder->label().pid, tid,
                            f->decoder->labelMs());
        readerReadChunks(*f, chunks);
      }
    }
    for (;;) {
      if (!f->hasEvent) {
        if (f->finished || f->decoder->next(f->event) != TrcNext::Event) break;
      }
      f->hasEvent = false;
      if (f->event.kind == TrcEventKind::Label && f->event.offset == 0) continue;
      chrome.event(*f, f->event, filter);
    }
    input.fds().release(*f);  // one file at a time
  }
  const bool failed = !chrome.flush();
  fputs("\n]}\n", file);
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
