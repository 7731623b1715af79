// tools/kuvtrace/out_chrome.cc: --chrome OUT.json, the Chrome Trace Event
// format (opens in Perfetto UI and chrome://tracing).
//
// One track per thread file; each call one complete ("X") event from its
// enter to its leave with its parameters and result as arguments; messages as
// instant events; process and thread names as metadata. Trace times are whole
// milliseconds: a first pass over each file counts the blocks of every
// millisecond, and the second spreads them evenly over it in fractions of a
// microsecond, so that nested calls nest exactly as they did however many
// share a millisecond. Timestamps count from the first file's day (in
// "otherData"), small enough for a double to keep those fractions. Protected
// values stay sealed in this file whatever keys were given.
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

namespace {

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
        const double us = stamp(e.localMs);
        if (!shown) return;
        Open o{us, args(f, e)};
        open_[e.frame->serial] = std::move(o);
        return;
      }
      case TrcEventKind::Leave:
      case TrcEventKind::Unfinished: {
        const double us = e.kind == TrcEventKind::Leave ? stamp(e.localMs) : lastUs_;
        Open o{us, json::object()};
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
    if (run_ == SIZE_MAX || ms != lastMs_) {
      run_++;
      lastMs_ = ms;
      seq_ = 0;
    } else {
      seq_++;
    }
    const double count = run_ < runs_.size() && seq_ < runs_[run_] ? runs_[run_] : seq_ + 1.0;
    const double fraction =
        run_ < runs_.size() && seq_ < runs_[run_] ? seq_ / count : 1 - 1 / (seq_ + 2.0);
    lastUs_ = (static_cast<double>(ms - zeroMs_) + fraction) * 1000;
    return lastUs_;
  }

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
    chrome.metadata(*f, ++tid, millisecondRuns(*f));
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
  fputs("\n]}\n", file);
  const bool failed = chrome.failed();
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
