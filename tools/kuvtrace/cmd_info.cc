// tools/kuvtrace/cmd_info.cc: `kuvtrace info`, what each file is: process,
// thread, times, block count, whether it was rewritten and whether it holds
// protected values (and whether the keys given unseal them).
//
// Whether a file was rewritten is the decoder's judgement: placeholder
// enters behind the label, or a label whose two clock readings were not taken
// together (or not in the second its file name gives), as they are when the
// file is made. The UTC offset is known from such a label only.
#include "fmt/format.h"
#include "reader.h"
#include "trc_time.h"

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
    fmt::format_to(std::back_inserter(o), "{} {}\n", f->alias, f->shown);
    if (f->name.parsed) {
      fmt::format_to(std::back_inserter(o), "  process name   {}\n",
                     readerShown(f->name.process));
      fmt::format_to(std::back_inserter(o), "  created        {} (epoch seconds, UTC)\n",
                     f->name.created);
    } else {
      o += "  process name   unknown (the file name does not follow the pattern)\n";
    }
    if (l.seen) {
      fmt::format_to(std::back_inserter(o), "  process id     {}\n", l.pid);
      fmt::format_to(std::back_inserter(o), "  thread id      {}\n", static_cast<int32_t>(l.tid));
      fmt::format_to(std::back_inserter(o), "  label time     {}\n", readerStamp(*f, d.labelMs()));
      const std::string offset = readerOffsetText(*f);
      fmt::format_to(std::back_inserter(o), "  UTC offset     {}\n",
                     offset.empty() ? "not known (the file was rewritten)" : offset);
    }
    if (timed) {
      fmt::format_to(std::back_inserter(o), "  first block    {}\n", readerStamp(*f, first));
      fmt::format_to(std::back_inserter(o), "  last block     {}\n", readerStamp(*f, last));
    }
    fmt::format_to(std::back_inserter(o), "  blocks         {}\n", d.blocks());
    const bool rewritten = l.seen && d.rewritten();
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
