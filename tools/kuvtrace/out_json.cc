// tools/kuvtrace/out_json.cc: --json, one JSON object per block on a line of
// its own, for scripts. Field names are stable; the README lists them.
//
// Values keep their type: decimal numbers as numbers while a double holds
// them exactly (|v| <= 2^53) and as strings of digits beyond, hexadecimal
// numbers as "0x..." strings, text as strings (bytes that are not UTF-8
// replaced), byte buffers as lower-case hex. README.md gives the schema.
#include <nlohmann/json.hpp>

#include "KUVLog/KUVLog.h"
#include "reader.h"
#include "trc_result.h"
#include "trc_time.h"

using nlohmann::json;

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

uint32_t shownBytes(uint32_t n, const TrcValueStyle &style, json &j) {
  if (style.whole || n <= style.maxBytes) return n;
  j["truncated"] = true;
  return style.maxBytes;
}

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
        units.push_back(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
      }
      j["value"] = units;
      return j;
    }
    case LOG_TYPE_SEALED_CHARS:
    case LOG_TYPE_SEALED_BYTES:
      j["sealed"] = true;
      if (r.length >= 4) {
        j["length"] = r.length - 4;
        j["counter"] = r.counter;
      }
      if (r.seal == TrcSeal::Unsealed && style.showUnsealed) {
        j["unsealed"] = true;
        // The deciphered value in the form of the type its bytes hold.
        json plain = value(trcUnsealedValue(r), style);
        if (r.sealedAs != 0) j["sealed_type"] = plain["type"];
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
    if (r.type == LOG_TYPE_STRUCT_END && lists.size() > 1) {
      json members = std::move(lists.back());
      lists.pop_back();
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
  while (lists.size() > 1) {
    json members = std::move(lists.back());
    lists.pop_back();
    lists.back().back()["members"] = std::move(members);
  }
  return std::move(lists[0]);
}

}  // namespace

void JsonPrinter::event(ReaderFile &f, const TrcEvent &e) {
  if (!filter_.show(f.index, e)) return;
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
  out_.line() += j.dump(-1, ' ', false, json::error_handler_t::replace);
  out_.line() += '\n';
  out_.done();
}

void JsonPrinter::rollover(ReaderFile &f, bool lost, int64_t fromMs, int64_t toMs) {
  json j;
  j["file"] = f.alias;
  j["kind"] = "rollover";
  j["lost"] = lost;
  if (lost) {
    j["lost_from"] = readerStamp(f, fromMs);
    j["lost_to"] = readerStamp(f, toMs);
  }
  out_.line() += j.dump();
  out_.line() += '\n';
  out_.done();
}

int runJson(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderInput input;
  ReaderFilter filter;
  if (int status = readerOpen(options, input, &filter, err)) return status;
  ReaderOut w(out);
  TrcValueStyle style = readerValueStyle(options);
  JsonPrinter printer(w, style, filter);
  ReaderMerge merge(input.files());
  bool damaged = false;
  while (ReaderFile *f = merge.next()) {
    damaged |= f->event.kind == TrcEventKind::Damage;
    printer.event(*f, f->event);
  }
  w.flush();
  return readerStatus(input, err, damaged);
}
