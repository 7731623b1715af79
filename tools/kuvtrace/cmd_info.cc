// tools/kuvtrace/cmd_info.cc: `kuvtrace info`, what each file is: process,
// thread, times, block count, whether it was rewritten and whether it holds
// protected values (and whether the keys given unseal them).
//
// "Rewritten" is certain when placeholder enters follow the label. Otherwise
// the label tells: at creation its local and timer readings are taken
// together, so they differ by the writer's UTC offset (whole quarter hours);
// a rewrite's label pairs the cycle mark's local time with the timer of the
// rewrite, which differ by the time in between.
#include "fmt/format.h"
#include "reader.h"
#include "trc_time.h"

namespace {

bool labelLooksRewritten(const TrcLabel &l) {
  const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(l.localMs) - l.timer);
  const int64_t quarter = 15 * 60 * 1000;
  int64_t rest = offset % quarter;
  if (rest < 0) rest += quarter;
  return rest > 2000 && rest < quarter - 2000;
}

}  // namespace

int runInfo(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderInput input;
  if (int status = readerOpen(options, input, nullptr, err)) return status;
  ReaderOut w(out);
  for (auto &f : input.files()) {
    TrcDecoder &d = *f->decoder;
    TrcEvent e;
    bool firstDamage = true;
    std::string damage;
    int64_t first = 0, last = 0;
    bool timed = false;
    uint32_t keyBlocks = 0, keyUnsealed = 0;
    while (d.next(e) == TrcNext::Event) {
      if (e.kind == TrcEventKind::Damage && firstDamage) {
        firstDamage = false;
        damage = fmt::format("offset {}: {}", e.damage.offset, e.damage.reason);
      }
      if (e.kind == TrcEventKind::KeyInfo) {
        keyBlocks++;
        keyUnsealed += e.unsealed;
      }
      if (e.kind == TrcEventKind::Enter || e.kind == TrcEventKind::Leave ||
          e.kind == TrcEventKind::Message) {
        if (!timed) first = e.localMs;
        timed = true;
        last = e.localMs;
      }
    }
    input.fds().release(*f);  // one file at a time
    const TrcLabel &l = d.label();
    std::string &o = w.line();
    fmt::format_to(std::back_inserter(o), "{} {}\n", f->alias, f->path);
    if (f->name.parsed) {
      fmt::format_to(std::back_inserter(o), "  process name   {}\n", f->name.process);
      fmt::format_to(std::back_inserter(o), "  created        {} (epoch seconds, UTC)\n",
                     f->name.created);
    } else {
      o += "  process name   unknown (the file name does not follow the pattern)\n";
    }
    if (l.seen) {
      fmt::format_to(std::back_inserter(o), "  process id     {}\n", l.pid);
      fmt::format_to(std::back_inserter(o), "  thread id      {}\n", static_cast<int32_t>(l.tid));
      fmt::format_to(std::back_inserter(o), "  label time     {}\n", trcFormatStamp(l.localMs));
    }
    if (timed) {
      fmt::format_to(std::back_inserter(o), "  first block    {}\n", trcFormatStamp(first));
      fmt::format_to(std::back_inserter(o), "  last block     {}\n", trcFormatStamp(last));
    }
    fmt::format_to(std::back_inserter(o), "  blocks         {}\n", d.blocks());
    const bool rewritten = d.placeholders() > 0 || (l.seen && labelLooksRewritten(l));
    fmt::format_to(std::back_inserter(o), "  rewritten      {}", rewritten ? "yes" : "no");
    if (d.placeholders())
      fmt::format_to(std::back_inserter(o), " ({} calls were open where the kept part begins)",
                     d.placeholders());
    o += '\n';
    fmt::format_to(std::back_inserter(o), "  cycle mark     {}\n", d.cycleMarks() ? "yes" : "no");
    fmt::format_to(std::back_inserter(o), "  protected      {}", d.hasProtected() ? "yes" : "no");
    if (d.hasProtected() && input.keys().size())
      o += keyBlocks && keyUnsealed == keyBlocks ? " (unsealed with the keys given)"
                                                 : " (the keys given do not unseal them)";
    o += '\n';
    fmt::format_to(std::back_inserter(o), "  damage         {}\n",
                   firstDamage ? std::string("none") : damage);
    if (d.cutEnd().cut)
      fmt::format_to(std::back_inserter(o), "  end            {}\n", trcCutEndText(d.cutEnd()));
    if (d.cover().seen)
      fmt::format_to(std::back_inserter(o), "  cover          {}\n", trcCoverText(d.cover()));
    w.done();
  }
  w.flush();
  return input.reportLost(err) ? 2 : 0;
}
