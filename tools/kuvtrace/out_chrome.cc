// tools/kuvtrace/out_chrome.cc: --chrome OUT.json, the Chrome Trace Event
// format (opens in Perfetto UI and chrome://tracing).
//
// One track per thread file; each call one complete ("X") event from its
// enter to its leave with its parameters and result as arguments; messages as
// instant events; process and thread names as metadata. Trace times are whole
// milliseconds, so the microsecond part of each timestamp orders the blocks
// of one millisecond: nested calls then nest exactly as they did. Protected
// values stay sealed in this file whatever keys were given.
#include <errno.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "KUVLog/KUVLog.h"
#include "fmt/format.h"
#include "reader.h"
#include "trc_result.h"

using nlohmann::json;

namespace {

struct Open {
  int64_t startUs;
  json args;
};

class ChromeFile {
 public:
  ChromeFile(FILE *out, const TrcValueStyle &style) : out_(out), style_(style) {}

  void metadata(ReaderFile &f, int tid) {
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
    lastMs_ = l.localMs;
    seq_ = 0;
  }

  void event(ReaderFile &f, const TrcEvent &e, ReaderFilter &filter) {
    const bool shown = filter.show(f.index, e);
    switch (e.kind) {
      case TrcEventKind::Enter: {
        const int64_t us = stamp(e.localMs);
        if (!shown) return;
        Open o{us, args(f, e)};
        open_[e.frame->serial] = std::move(o);
        return;
      }
      case TrcEventKind::Leave:
      case TrcEventKind::Unfinished: {
        const int64_t us = e.kind == TrcEventKind::Leave ? stamp(e.localMs) : lastUs_;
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
        const int64_t us = stamp(e.localMs);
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
      default:
        return;
    }
  }

  uint64_t count() const { return count_; }
  bool failed() const { return ferror(out_) != 0; }

 private:
  // The timestamp of a block at `ms`: the n-th block of one millisecond gets
  // n microseconds on top (at most 999).
  int64_t stamp(int64_t ms) {
    if (ms == lastMs_) {
      if (seq_ < 999) seq_++;
    } else {
      lastMs_ = ms;
      seq_ = 0;
    }
    lastUs_ = ms * 1000 + seq_;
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
  uint32_t pid_ = 0;
  int tid_ = 0;
  int64_t lastMs_ = 0;
  int64_t lastUs_ = 0;
  int seq_ = 0;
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
  FILE *file = fopen(options.chrome.c_str(), "w");
  if (!file) {
    fprintf(err, "kuvtrace: %s: %s\n", options.chrome.c_str(), strerror(errno));
    return 2;
  }
  TrcValueStyle style = readerValueStyle(options);
  style.showUnsealed = false;
  fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n", file);
  ChromeFile chrome(file, style);
  int tid = 0;
  for (auto &f : input.files()) {
    chrome.metadata(*f, ++tid);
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
  if (fclose(file) != 0 || failed) {
    fprintf(err, "kuvtrace: %s: could not be written\n", options.chrome.c_str());
    return 2;
  }
  fprintf(out, "%s: %llu events\n", options.chrome.c_str(),
          static_cast<unsigned long long>(chrome.count()));
  return input.reportLost(err) ? 2 : 0;
}
