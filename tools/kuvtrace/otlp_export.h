// tools/kuvtrace/otlp_export.h: trace files as OpenTelemetry spans, in
// OTLP/HTTP JSON ExportTraceServiceRequest bodies of bounded size.
//
// One resource per trace file; one span per call, nested calls as child
// spans of the call around them and every top-level call a trace of its own;
// messages as span events. Ids are derived from the file and the call's
// place in it, so exporting a file twice gives the same ids. Protected values
// stay sealed. Delivery is the sink's (otlp_send).
#ifndef KUVTRACE_OTLP_EXPORT_H
#define KUVTRACE_OTLP_EXPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "otlp_send.h"
#include "reader.h"

struct OtlpLimits {
  size_t spansPerRequest = 512;             // a request holds at most this many spans
  size_t bytesPerRequest = 4 * 1024 * 1024;  // and is sent once it passes this size
  uint32_t eventsPerSpan = 1000;            // messages kept per span; the rest are counted
};

class OtlpExporter {
 public:
  // `host`: the host.name of every resource, or empty for none.
  OtlpExporter(OtlpSink &sink, const TrcValueStyle &style, std::string host, OtlpLimits limits)
      : sink_(sink), style_(style), host_(std::move(host)), limits_(limits) {}

  // Exports every event of `f` that `filter` shows. False with `error` set
  // when a request could not be delivered.
  bool file(ReaderFile &f, ReaderFilter &filter, std::string &error);
  // Sends what is left. False with `error` set.
  bool finish(std::string &error);

  uint64_t spans() const { return spans_; }
  uint64_t requests() const { return requests_; }
  bool sawDamage() const { return damage_; }

  // An estimate of the UTC offset of a file's writer in milliseconds, for a
  // file whose label does not give it: the label's local and timer readings,
  // rounded to a quarter of an hour (the readings of a rewritten file's label
  // are apart by the time since its cycle mark).
  static int64_t utcOffsetMs(const TrcLabel &label);

 private:
  struct Span {
    uint64_t serial = 0;     // the call's frame, 0 for none
    uint64_t id = 0;         // span id
    uint64_t traceHi = 0, traceLo = 0;
    uint64_t parent = 0;     // the parent's span id, 0 for a root
    int64_t startNs = 0;
    std::string name;
    std::string attributes;  // without the brackets
    bool firstAttribute = true;
    std::string events;      // without the brackets
    uint32_t eventCount = 0, droppedEvents = 0;
  };

  void beginFile(ReaderFile &f);
  void open(ReaderFile &f, const TrcEvent &e);
  void close(ReaderFile &f, const TrcEvent &e);
  void message(ReaderFile &f, const TrcEvent &e);
  void emit(Span &s, int64_t endNs, const char *statusMessage);
  void addParams(Span &s, ReaderFile &f, const TrcEvent &e, const char *prefix);
  void startSpan(Span &s, uint64_t position, std::string name, int64_t startNs);
  bool flushIfFull(std::string &error);
  bool flush(std::string &error);
  int64_t stampNs(int64_t localMs);

  OtlpSink &sink_;
  TrcValueStyle style_;
  std::string host_;
  OtlpLimits limits_;

  // The file being read.
  uint64_t fileKey_[2] = {0, 0};  // from its name and label: the root of every id
  int64_t offsetMs_ = 0;
  int64_t lastMs_ = INT64_MIN;
  int64_t sequence_ = 0;  // blocks so far in that millisecond
  std::vector<Span> open_;
  std::string resource_;  // this file's resource object
  bool newResource_ = false;  // no span of this file in the request yet

  // The request being filled: one part per file that has spans in it.
  struct Part {
    std::string resource;
    std::string spans;  // without the brackets
  };
  std::vector<Part> parts_;
  size_t pendingSpans_ = 0, pendingBytes_ = 0;

  uint64_t spans_ = 0, requests_ = 0;
  bool damage_ = false;
};

#endif  // KUVTRACE_OTLP_EXPORT_H
