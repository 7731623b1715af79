// tools/kuvtrace/otlp_export.cc: the spans, events and resources of the
// OpenTelemetry export, and their batching into requests.
//
// A span is written when its call ends (leave, or the end of the file for a
// call never left), so memory holds the open calls and one request, never a
// file's length. Times are UTC nanoseconds: the block's millisecond plus its
// place among the blocks of that millisecond, so that viewers keep the order
// and nesting of calls shorter than the clock's step.
#include "otlp_export.h"

#include <openssl/evp.h>
#include <string.h>

#include <set>

#include "KUVLog/KUVLog.h"
#include "otlp_json.h"
#include "trc_result.h"

namespace {

const int64_t kQuarterHourMs = 15 * 60 * 1000;
const int kSpanKindInternal = 1;
const int kStatusCodeError = 2;
// Messages kept per span are bounded by size too: a call can run for days.
const size_t kEventBytesPerSpan = 1 << 20;

// Where an id comes from: a call (its serial in the file) or a block (its
// offset), kept apart so that the two never give the same id.
uint64_t callPosition(uint64_t serial) {
  return serial << 1;
}
uint64_t blockPosition(uint64_t offset) {
  return (offset << 1) | 1;
}

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t load64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// A value as the attribute shows it: the text of the reader's value style,
// except that text is not quoted and bytes are plain hexadecimal.
void attributeValue(std::string &out, const TrcRecord &r, const TrcValueStyle &style) {
  const uint32_t shown = style.whole || r.length <= style.maxBytes ? r.length : style.maxBytes;
  switch (r.type) {
    case LOG_TYPE_CHARS:
      out.append(reinterpret_cast<const char *>(r.value), shown);
      break;
    case LOG_TYPE_WCHARS:
      trcUtf16ToUtf8(out, r.value, shown / 2, false);
      break;
    case LOG_TYPE_BYTES: {
      static const char digits[] = "0123456789abcdef";
      for (uint32_t i = 0; i < shown; i++) {
        out += digits[r.value[i] >> 4];
        out += digits[r.value[i] & 15];
      }
      break;
    }
    default:
      trcFormatValue(out, r, style);
      return;
  }
  if (shown < r.length) {
    out += "... (";
    trcAppendUnsigned(out, r.length);
    out += " bytes)";
  }
}

void appendNs(std::string &out, int64_t ns) {
  out += '"';
  trcAppendSigned(out, ns);
  out += '"';
}

}  // namespace

int64_t OtlpExporter::utcOffsetMs(const TrcLabel &label) {
  // Local minus timer milliseconds; the timer keeps its low 32 bits only.
  const int64_t diff = static_cast<int32_t>(static_cast<uint32_t>(label.localMs) - label.timer);
  // The two readings of a new file's label are taken together (within a
  // second); a rewritten file's local reading is older than its timer
  // reading. The next quarter hour at or above the difference holds both.
  const int64_t d = diff - 1000;
  const int64_t q = d >= 0 ? (d + kQuarterHourMs - 1) / kQuarterHourMs : -((-d) / kQuarterHourMs);
  return q * kQuarterHourMs;
}

int64_t OtlpExporter::stampNs(int64_t localMs) {
  if (localMs == lastMs_) {
    if (sequence_ < 999999) sequence_++;
  } else {
    lastMs_ = localMs;
    sequence_ = 0;
  }
  return (localMs - offsetMs_) * 1000000 + sequence_;
}

void OtlpExporter::beginFile(ReaderFile &f) {
  const TrcLabel &label = f.decoder->label();
  // The decoder gives UTC times itself with --utc, and knows the offset of a
  // file whose label was made with it; a rewritten file's is estimated.
  int64_t known = 0;
  offsetMs_ = f.decoder->timesUtc() ? 0 : f.decoder->utcOffset(&known) ? known : utcOffsetMs(label);
  lastMs_ = INT64_MIN;
  sequence_ = 0;
  open_.clear();

  // The ids' root: the file's own name (not where a copy of it lies) and
  // its label.
  const size_t slash = f.path.rfind('/');
  std::string identity = f.path.substr(slash == std::string::npos ? 0 : slash + 1);
  identity += '\0';
  identity += std::to_string(label.localMs) + ' ' + std::to_string(label.timer) + ' ' +
              std::to_string(label.pid) + ' ' + std::to_string(label.tid);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr);
  fileKey_[0] = load64(digest);
  fileKey_[1] = load64(digest + 8);

  resource_ = "{\"attributes\":[";
  bool first = true;
  otlpStringAttribute(resource_, first, "service.name",
                      f.name.parsed && !f.name.process.empty() ? f.name.process : "kuvlog");
  otlpIntAttribute(resource_, first, "process.pid", label.pid);
  otlpIntAttribute(resource_, first, "thread.id", static_cast<int32_t>(label.tid));
  if (!host_.empty()) otlpStringAttribute(resource_, first, "host.name", host_);
  otlpStringAttribute(resource_, first, "kuvlog.file", f.path);
  resource_ += "]}";
  newResource_ = true;
}

void OtlpExporter::startSpan(Span &s, uint64_t position, std::string name, int64_t startNs) {
  s.id = mix(fileKey_[0] ^ mix(position));
  if (s.id == 0) s.id = 1;  // an all-zero id is invalid
  if (open_.empty()) {
    // A trace of its own, named after the call that opens it.
    s.traceHi = mix(fileKey_[1] ^ mix(position));
    s.traceLo = s.id;
    s.parent = 0;
  } else {
    s.traceHi = open_.back().traceHi;
    s.traceLo = open_.back().traceLo;
    s.parent = open_.back().id;
  }
  s.name = std::move(name);
  s.startNs = startNs;
}

void OtlpExporter::addParams(Span &s, ReaderFile &f, const TrcEvent &e, const char *prefix) {
  TrcStrings &strings = f.decoder->strings();
  std::set<std::string> used;
  int unnamed = 0;
  std::string text;
  for (size_t i = 0; i < e.records.size(); i++) {
    const TrcRecord &r = e.records[i];
    std::string key = prefix;
    key += r.nameId ? std::string(strings.name(r.nameId)) : "arg" + std::to_string(++unnamed);
    // Two values of one name stay apart: "name", "name#2", ...
    if (!used.insert(key).second) {
      int n = 2;
      while (!used.insert(key + "#" + std::to_string(n)).second) n++;
      key += "#" + std::to_string(n);
    }
    text.clear();
    int64_t asSigned;
    uint64_t asUnsigned;
    if (r.type == LOG_TYPE_STRUCT_BEGIN) {
      // The members up to the matching end form the structure's text.
      size_t j = i + 1;
      for (int depth = 1; j < e.records.size(); j++) {
        if (e.records[j].type == LOG_TYPE_STRUCT_BEGIN) depth++;
        if (e.records[j].type == LOG_TYPE_STRUCT_END && --depth == 0) break;
      }
      text = "{";
      trcFormatRecords(text, e.records.subspan(i + 1, (j < e.records.size() ? j : j - 1) - i - 1),
                       strings, style_);
      text += "}";
      i = j;
    } else if (r.type == LOG_TYPE_DEC && trcRecordInteger(r, &asSigned, &asUnsigned)) {
      otlpIntAttribute(s.attributes, s.firstAttribute, key, asSigned);
      continue;
    } else if (r.type == LOG_TYPE_HEX && trcRecordInteger(r, &asSigned, &asUnsigned)) {
      text = "0x";
      trcAppendHex(text, asUnsigned);
    } else {
      attributeValue(text, r, style_);
    }
    otlpStringAttribute(s.attributes, s.firstAttribute, key, text);
  }
}

void OtlpExporter::open(ReaderFile &f, const TrcEvent &e) {
  Span s;
  s.serial = e.frame ? e.frame->serial : 0;
  startSpan(s, e.frame ? callPosition(e.frame->serial) : blockPosition(e.offset),
            std::string(e.text), stampNs(e.localMs));
  if (e.placeholder || (e.frame && e.frame->lost))
    otlpStringAttribute(s.attributes, s.firstAttribute, "kuvlog.enter",
                        "lost to a rollover of the file");
  addParams(s, f, e, "");
  open_.push_back(std::move(s));
}

void OtlpExporter::close(ReaderFile &f, const TrcEvent &e) {
  const int64_t endNs = stampNs(e.localMs);
  size_t at = 0;
  if (e.frame) {
    at = open_.size();
    while (at > 0 && open_[at - 1].serial != e.frame->serial) at--;
    if (at == 0) return;  // its enter was not shown: neither is its end
  } else {
    // A leave whose enter the file does not hold.
    Span s;
    startSpan(s, blockPosition(e.offset), std::string(e.text), endNs);
    otlpStringAttribute(s.attributes, s.firstAttribute, "kuvlog.enter", "not found");
    open_.push_back(std::move(s));
    at = open_.size();
  }
  // Calls inside it that the file never left end with it.
  while (open_.size() > at) {
    Span inner = std::move(open_.back());
    open_.pop_back();
    otlpStringAttribute(inner.attributes, inner.firstAttribute, "kuvlog.left", "never");
    emit(inner, endNs, nullptr);
  }
  Span s = std::move(open_.back());
  open_.pop_back();
  std::string resultName;
  if (e.kind == TrcEventKind::Leave) {
    addParams(s, f, e, "out.");
    std::string result = "0";
    if (e.hasResult) {
      result = "0x";
      trcAppendHex(result, e.result);
      const char *name = trcResultName(e.result, e.frame ? e.frame->tag : 0);
      resultName = name ? name : result;
      if (name) result += std::string(" ") + name;
    }
    otlpStringAttribute(s.attributes, s.firstAttribute, "kuvlog.result", result);
  } else {
    otlpStringAttribute(s.attributes, s.firstAttribute, "kuvlog.left", "never");
  }
  emit(s, endNs, resultName.empty() ? nullptr : resultName.c_str());
}

void OtlpExporter::message(ReaderFile &f, const TrcEvent &e) {
  const int64_t ns = stampNs(e.localMs);
  const bool alone = open_.empty();
  if (alone) {
    // No call open: a span of one instant carries it.
    Span s;
    startSpan(s, blockPosition(e.offset), std::string(e.text.substr(0, 200)), ns);
    open_.push_back(std::move(s));
  }
  Span &s = open_.back();
  if (s.eventCount >= limits_.eventsPerSpan || s.events.size() >= kEventBytesPerSpan) {
    s.droppedEvents++;
  } else {
    Span carrier;  // collects the message's parameters as attributes
    addParams(carrier, f, e, "");
    if (s.eventCount++) s.events += ',';
    s.events += "{\"timeUnixNano\":";
    appendNs(s.events, ns);
    s.events += ",\"name\":";
    otlpString(s.events, e.text);
    s.events += ",\"attributes\":[";
    s.events += carrier.attributes;
    s.events += "]}";
  }
  if (alone) {
    Span one = std::move(open_.back());
    open_.pop_back();
    emit(one, ns, nullptr);
  }
}

void OtlpExporter::emit(Span &s, int64_t endNs, const char *statusMessage) {
  if (parts_.empty() || newResource_) parts_.push_back(Part{resource_, {}});
  newResource_ = false;
  std::string &out = parts_.back().spans;
  const size_t before = out.size();
  if (!out.empty()) out += ',';
  out += "{\"traceId\":";
  otlpTraceId(out, s.traceHi, s.traceLo);
  out += ",\"spanId\":";
  otlpSpanId(out, s.id);
  if (s.parent) {
    out += ",\"parentSpanId\":";
    otlpSpanId(out, s.parent);
  }
  out += ",\"name\":";
  otlpString(out, s.name);
  out += ",\"kind\":";
  trcAppendUnsigned(out, kSpanKindInternal);
  out += ",\"startTimeUnixNano\":";
  appendNs(out, s.startNs);
  out += ",\"endTimeUnixNano\":";
  appendNs(out, endNs > s.startNs ? endNs : s.startNs);
  out += ",\"attributes\":[";
  out += s.attributes;
  out += "],\"events\":[";
  out += s.events;
  out += ']';
  if (s.droppedEvents) {
    out += ",\"droppedEventsCount\":";
    trcAppendUnsigned(out, s.droppedEvents);
  }
  if (statusMessage) {
    out += ",\"status\":{\"code\":";
    trcAppendUnsigned(out, kStatusCodeError);
    out += ",\"message\":";
    otlpString(out, statusMessage);
    out += '}';
  }
  out += '}';
  pendingSpans_++;
  pendingBytes_ += out.size() - before;
  spans_++;
}

bool OtlpExporter::flush(std::string &error) {
  if (parts_.empty()) return true;
  std::string body = "{\"resourceSpans\":[";
  for (size_t i = 0; i < parts_.size(); i++) {
    if (i) body += ',';
    body += "{\"resource\":";
    body += parts_[i].resource;
    body += ",\"scopeSpans\":[{\"scope\":{\"name\":\"kuvtrace\",\"version\":\"" KUVTRACE_VERSION
            "\"},\"spans\":[";
    body += parts_[i].spans;
    body += "]}]}";
  }
  body += "]}";
  parts_.clear();
  pendingSpans_ = pendingBytes_ = 0;
  if (!sink_.send(body, error)) return false;
  requests_++;
  return true;
}

bool OtlpExporter::flushIfFull(std::string &error) {
  if (pendingSpans_ >= limits_.spansPerRequest || pendingBytes_ >= limits_.bytesPerRequest)
    return flush(error);
  return true;
}

bool OtlpExporter::file(ReaderFile &f, ReaderFilter &filter, std::string &error) {
  bool begun = false;
  for (;;) {
    if (!f.hasEvent) {
      if (f.finished || f.decoder->next(f.event) != TrcNext::Event) break;
    }
    f.hasEvent = false;
    const TrcEvent &e = f.event;
    if (!begun && f.decoder->label().seen) {
      beginFile(f);
      begun = true;
    }
    if (e.kind == TrcEventKind::Damage) {
      damage_ = true;
      continue;
    }
    const bool call = e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave ||
                      e.kind == TrcEventKind::Unfinished;
    if (!call && e.kind != TrcEventKind::Message) continue;
    if (!begun) continue;  // no label: no time base to give the spans
    if (!filter.show(f.index, e)) continue;
    if (e.kind == TrcEventKind::Enter)
      open(f, e);
    else if (e.kind == TrcEventKind::Message)
      message(f, e);
    else
      close(f, e);
    if (!flushIfFull(error)) return false;
  }
  // The decoder ends every open call; what is still open here had its end
  // filtered out.
  while (!open_.empty()) {
    Span s = std::move(open_.back());
    open_.pop_back();
    otlpStringAttribute(s.attributes, s.firstAttribute, "kuvlog.left", "never");
    emit(s, s.startNs, nullptr);
  }
  return flushIfFull(error);
}

bool OtlpExporter::finish(std::string &error) {
  return flush(error);
}
