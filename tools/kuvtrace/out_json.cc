// tools/kuvtrace/out_json.cc: --json, one JSON object per block on a line of
// its own, for scripts. Field names are stable; the README lists them.
//
// Values keep their type: decimal numbers as numbers while a double holds
// them exactly (|v| <= 2^53) and as strings of digits beyond, hexadecimal
// numbers as "0x..." strings, text as strings (bytes that are not UTF-8
// replaced), byte buffers as lower-case hex. README.md gives the schema.
#include <string.h>

#include "KUVLog/KUVLog.h"
#include "json_text.h"
#include "reader.h"
#include "reader_chunks.h"
#include "trc_result.h"
#include "trc_time.h"

namespace {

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

// The members of an object in the order they are written: the fields of
// every object go out sorted by name, as they always have.
class Fields {
 public:
  explicit Fields(std::string &out) : out_(out) { out_ += '{'; }
  // REQUIRES: `name` is a field name of this file's (short, nothing to escape).
  std::string &key(std::string_view name) {
    char piece[32] = {',', '"'};
    memcpy(piece + 2, name.data(), name.size());
    piece[2 + name.size()] = '"';
    piece[3 + name.size()] = ':';
    out_.append(piece + first_, name.size() + 4 - first_);
    first_ = false;
    return out_;
  }
  void text(std::string_view name, std::string_view value) { jsonString(key(name), value); }
  void number(std::string_view name, int64_t value) { jsonSigned(key(name), value); }
  void unsignedNumber(std::string_view name, uint64_t value) { jsonUnsigned(key(name), value); }
  void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void end() { out_ += '}'; }

 private:
  std::string &out_;
  bool first_ = true;
};

// What a value's object holds beside its type and length, in the form of
// the type its bytes have.
struct Shown {
  enum Form { Missing, Null, Number, Text, Quoted, Units, Hex } form = Missing;
  int64_t number = 0;
  std::string_view text;           // Text: the bytes as a string; Quoted: text already in JSON form
  const uint8_t *bytes = nullptr;  // Units, Hex
  uint32_t count = 0;              // Units: 32-bit units; Hex: bytes
  bool truncated = false;
};

uint32_t shownBytes(uint32_t n, const TrcValueStyle &style, Shown &v) {
  if (style.whole || n <= style.maxBytes) return n;
  v.truncated = true;
  return style.maxBytes;
}

// The shown form of a record that is not protected. `scratch` holds the
// text of the forms that need one.
Shown shownValue(const TrcRecord &r, const TrcValueStyle &style, std::string &scratch) {
  Shown v;
  int64_t s;
  uint64_t u;
  switch (r.type) {
    case LOG_TYPE_NONE:
      if (r.length == 0) {
        v.form = Shown::Null;
        return v;
      }
      break;
    case LOG_TYPE_DEC:
      if (trcRecordInteger(r, &s, &u)) {
        if (s >= -kExactInJson && s <= kExactInJson) {
          v.form = Shown::Number;
          v.number = s;
        } else {
          scratch.clear();
          jsonString(scratch, std::to_string(s));
          v.form = Shown::Quoted;
          v.text = scratch;
        }
        return v;
      }
      break;
    case LOG_TYPE_HEX:
      if (trcRecordInteger(r, &s, &u)) {
        scratch.assign("\"0x");
        trcAppendHex(scratch, u);
        scratch += '"';
        v.form = Shown::Quoted;
        v.text = scratch;
        return v;
      }
      break;
    case LOG_TYPE_CHARS:
      v.form = Shown::Text;
      v.text =
          std::string_view(reinterpret_cast<const char *>(r.value), shownBytes(r.length, style, v));
      return v;
    case LOG_TYPE_WCHARS: {
      std::string utf8;
      trcUtf16ToUtf8(utf8, r.value, shownBytes(r.length, style, v) / 2, false);
      scratch.clear();
      jsonString(scratch, utf8);
      v.form = Shown::Quoted;
      v.text = scratch;
      return v;
    }
    case LOG_TYPE_ULONGS:
      v.form = Shown::Units;
      v.bytes = r.value;
      v.count = shownBytes(r.length, style, v) / 4;
      return v;
    default:
      break;
  }
  v.form = Shown::Hex;
  v.bytes = r.value;
  v.count = shownBytes(r.length, style, v);
  return v;
}

void hexValue(std::string &out, const uint8_t *p, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  out += '"';
  const size_t at = out.size();
  out.resize(at + 2 * static_cast<size_t>(n));
  char *q = &out[at];
  for (uint32_t i = 0; i < n; i++) {
    q[2 * i] = digits[p[i] >> 4];
    q[2 * i + 1] = digits[p[i] & 15];
  }
  out += '"';
}

void valueOf(std::string &out, const Shown &v) {
  switch (v.form) {
    case Shown::Null:
      out += "null";
      break;
    case Shown::Number:
      jsonSigned(out, v.number);
      break;
    case Shown::Text:
      jsonString(out, v.text);
      break;
    case Shown::Quoted:
      out.append(v.text);
      break;
    case Shown::Units:
      out += '[';
      for (uint32_t i = 0; i < v.count; i++) {
        const uint8_t *p = v.bytes + 4 * i;
        if (i) out += ',';
        jsonUnsigned(out, p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
      }
      out += ']';
      break;
    case Shown::Missing:
    case Shown::Hex:
      break;
  }
}

// One parameter record as an object: counter, hex, length, name, sealed,
// sealed_type, truncated, type, unsealed, value, those it has.
void recordObject(std::string &out, const TrcRecord &r, std::string_view name,
                  const TrcValueStyle &style, std::string &scratch) {
  const bool sealed = r.type == LOG_TYPE_SEALED_CHARS || r.type == LOG_TYPE_SEALED_BYTES;
  Shown v;
  const char *sealedType = nullptr;
  const bool unsealed = sealed && r.seal == TrcSeal::Unsealed && style.showUnsealed;
  if (unsealed) {
    const TrcRecord plain = trcUnsealedValue(r);
    v = shownValue(plain, style, scratch);
    if (r.sealedAs != 0) sealedType = trcTypeName(plain.type);
  } else if (!sealed) {
    v = shownValue(r, style, scratch);
  }
  Fields o(out);
  if (sealed && r.length >= 4) o.unsignedNumber("counter", r.counter);
  if (v.form == Shown::Hex) hexValue(o.key("hex"), v.bytes, v.count);
  o.unsignedNumber("length", sealed && r.length >= 4 ? r.length - 4 : r.length);
  if (r.nameId) o.text("name", name);
  if (sealed) o.flag("sealed", true);
  if (sealedType) o.text("sealed_type", sealedType);
  if (v.truncated) o.flag("truncated", true);
  o.text("type", trcTypeName(r.type));
  if (unsealed) o.flag("unsealed", true);
  if (v.form != Shown::Missing && v.form != Shown::Hex) valueOf(o.key("value"), v);
  o.end();
}

// The records as an array; a structure is an object whose members, the
// records up to its end, come first.
void paramsArray(std::string &out, std::span<const TrcRecord> records, TrcStrings &strings,
                 const TrcValueStyle &style, std::string &scratch, std::vector<uint16_t> &structs) {
  structs.clear();  // the name ids of the structures open
  bool first = true;
  auto closeStruct = [&] {
    out += "],";
    if (structs.back()) {
      jsonKey(out, "name");
      jsonString(out, strings.name(structs.back()));
      out += ',';
    }
    out += "\"type\":\"struct\"}";
    structs.pop_back();
    first = false;
  };
  out += '[';
  for (const TrcRecord &r : records) {
    if (r.type == LOG_TYPE_STRUCT_END && !structs.empty()) {
      closeStruct();
      continue;
    }
    if (!first) out += ',';
    first = false;
    if (r.type == LOG_TYPE_STRUCT_BEGIN) {
      out += "{\"members\":[";
      structs.push_back(r.nameId);
      first = true;
      continue;
    }
    if (r.type == LOG_TYPE_STRUCT_END) {  // an end without its begin
      Fields o(out);
      if (r.nameId) o.text("name", strings.name(r.nameId));
      o.text("type", "struct_end");
      o.end();
      continue;
    }
    recordObject(out, r, r.nameId ? strings.name(r.nameId) : std::string_view(), style, scratch);
  }
  while (!structs.empty()) closeStruct();
  out += ']';
}

struct JsonPart : ReaderChunkPart {
  bool damaged = false;
};

// The JSON lines of a large file in chunks: each line stands on its own.
class JsonChunks : public ReaderChunkOutput {
 public:
  JsonChunks(ReaderOut &out, const TrcValueStyle &style) : out_(out), style_(style) {}
  void format(ReaderChunk &chunk) override {
    auto part = std::make_unique<JsonPart>();
    part->damaged = readerPrintChunk<JsonPrinter>(chunk, style_, 16, [](JsonPrinter &) {});
    chunk.part = std::move(part);
  }
  void write(ReaderChunk &chunk) override {
    const JsonPart &p = static_cast<const JsonPart &>(*chunk.part);
    out_.write(chunk.text);
    damaged_ |= p.damaged;
  }
  bool damaged() const { return damaged_; }

 private:
  ReaderOut &out_;
  const TrcValueStyle &style_;
  bool damaged_ = false;
};

}  // namespace

std::string_view JsonPrinter::stamp(int64_t ms, bool utc) {
  if (ms != stampMs_ || utc != stampUtc_ || stamp_.empty()) {
    stampMs_ = ms;
    stampUtc_ = utc;
    stamp_ = trcFormatStamp(ms);
    if (utc) stamp_ += 'Z';
  }
  return stamp_;
}

void JsonPrinter::event(ReaderFile &f, const TrcEvent &e) {
  if (!filter_.show(f.index, e)) return;
  TrcStrings &strings = f.decoder->strings();
  std::string &out = out_.line();
  const TrcString *defined = e.kind == TrcEventKind::String ? strings.find(e.id) : nullptr;
  const bool hasId = e.kind == TrcEventKind::String || e.kind == TrcEventKind::Enter ||
                     e.kind == TrcEventKind::Leave || e.kind == TrcEventKind::Message;
  Fields o(out);
  if (e.kind == TrcEventKind::Skipped) o.unsignedNumber("bytes", e.skipped);
  if (e.kind == TrcEventKind::Damage) o.text("damage", trcDamageName(e.damage.kind));
  o.number("depth", e.depth);
  if (e.kind == TrcEventKind::Leave && e.paired) o.number("duration_ms", e.durationMs);
  if (e.kind == TrcEventKind::Unfinished) o.number("duration_ms", e.durationMs);
  if (e.kind == TrcEventKind::Leave && e.frame && e.frame->lost) o.flag("enter_lost", true);
  if (e.kind == TrcEventKind::Damage) o.flag("fatal", e.damage.fatal);
  o.text("file", f.alias);
  if (hasId) o.unsignedNumber("id", e.id);
  o.text("kind", kindName(e.kind));
  o.number("ms", e.localMs);
  if (e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave ||
      e.kind == TrcEventKind::Unfinished)
    o.text("name", e.text);
  o.unsignedNumber("offset", e.offset);
  switch (e.kind) {
    case TrcEventKind::Label: {
      const TrcLabel &l = f.decoder->label();
      o.text("path", f.path);
      o.unsignedNumber("pid", l.pid);
      if (f.name.parsed) o.text("process", f.name.process);
      o.number("schema", kSchemaVersion);
      o.number("thread", static_cast<int32_t>(l.tid));
      break;
    }
    case TrcEventKind::String:
      if (defined && defined->substring) o.unsignedNumber("parent", defined->parent);
      o.text("stored", e.text);
      if (defined && defined->tag) o.unsignedNumber("tag", defined->tag);
      if (defined) o.text("text", defined->text);
      break;
    case TrcEventKind::Enter:
      paramsArray(o.key("params"), e.records, strings, style_, scratch_, structs_);
      if (e.placeholder) o.flag("placeholder", true);
      break;
    case TrcEventKind::Leave:
      o.flag("paired", e.paired);
      paramsArray(o.key("params"), e.records, strings, style_, scratch_, structs_);
      o.unsignedNumber("result", e.hasResult ? e.result : 0);
      if (e.hasResult)
        if (const char *n = trcResultName(e.result, e.frame ? e.frame->tag : 0))
          o.text("result_name", n);
      break;
    case TrcEventKind::Message:
      paramsArray(o.key("params"), e.records, strings, style_, scratch_, structs_);
      o.text("text", e.text);
      break;
    case TrcEventKind::Damage:
      o.text("reason", e.damage.reason);
      break;
    default:
      break;
  }
  o.text("time", stamp(e.localMs, f.decoder->timesUtc()));
  if (e.kind == TrcEventKind::KeyInfo) o.flag("unsealed", e.unsealed);
  if (e.kind == TrcEventKind::Label) {
    if (std::string z = readerOffsetText(f); !z.empty()) o.text("utc_offset", z);
  }
  o.end();
  out += '\n';
  out_.done();
}

void JsonPrinter::rollover(ReaderFile &f, bool lost, int64_t fromMs, int64_t toMs) {
  std::string &out = out_.line();
  Fields o(out);
  o.text("file", f.alias);
  o.text("kind", "rollover");
  o.flag("lost", lost);
  if (lost) {
    o.text("lost_from", readerStamp(f, fromMs));
    o.text("lost_to", readerStamp(f, toMs));
  }
  o.end();
  out += '\n';
  out_.done();
}

int runJson(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderInput input;
  ReaderFilter filter;
  if (int status = readerOpen(options, input, &filter, err)) return status;
  ReaderOut w(out);
  TrcValueStyle style = readerValueStyle(options);
  JsonPrinter printer(w, style, filter);
  bool damaged = false;
  if (readerChunked(input, filter)) {
    ReaderFile &f = *input.files()[0];
    readerDrain(f, [&](const TrcEvent &e) {
      damaged |= e.kind == TrcEventKind::Damage;
      printer.event(f, e);
    });
    JsonChunks chunks(w, style);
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
