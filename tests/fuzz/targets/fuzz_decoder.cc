// tests/fuzz/targets/fuzz_decoder.cc: the reader's trace file decoder on any
// bytes, from memory and from a file descriptor.
//
// Both walks must see the same blocks and the same first damage, end in a
// number of events bounded by the input's size, and never read past the data.
// Skipping spans of blocks (the reading ahead of a large file's outputs) must
// leave the decoder where skipping the same blocks one by one does.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trc_decode.h"
#include "trc_value.h"

namespace {

struct Walk {
  uint64_t blocks = 0;
  uint64_t events = 0;
  std::string damage;
};

Walk decode(TrcWalker &walker, size_t size) {
  Walk walk;
  TrcDecoder decoder(walker, nullptr);
  TrcEvent event;
  std::string text;
  TrcValueStyle style;
  while (decoder.next(event) == TrcNext::Event) {
    // A block yields a few events at most; a decoder that does not advance
    // would loop here for ever.
    if (++walk.events > 4 * size + 16) abort();
    if (event.kind == TrcEventKind::Damage && walk.damage.empty()) {
      walk.damage = std::to_string(event.damage.offset) + ":" + trcDamageName(event.damage.kind);
    }
    text.clear();
    text.append(event.text);
    trcFormatRecords(text, event.records, decoder.strings(), style);
  }
  walk.blocks = decoder.blocks();
  return walk;
}

bool same(const TrcDecoder &a, const TrcDecoder &b) {
  return a.blocks() == b.blocks() && a.depth() == b.depth() && a.lastMs() == b.lastMs() &&
         a.sawDamage() == b.sawDamage() && a.hasProtected() == b.hasProtected() &&
         a.cycleMarks() == b.cycleMarks();
}

// skipSpan against skip() over the file `fd`, span sizes taken from the input.
void skipBoth(int fd, const uint8_t *data, size_t size) {
  const uint64_t bytes = size > 0 ? 1 + data[0] % 97 : 1;
  const size_t most = size > 1 ? 1 + data[1] % 9 : 1;
  TrcWalker wa(fd, 4096), wb(fd, 4096);
  TrcDecoder a(wa, nullptr), b(wb, nullptr);
  std::vector<int64_t> ms(most);
  for (uint64_t spans = 0;; spans++) {
    if (spans > size + 1) abort();  // every span takes a block at least
    size_t timed = 0;
    const uint64_t from = b.offset();
    if (b.skipSpan(from, bytes, ms.data(), most, &timed) < 0) {
      int64_t at = 0;
      int t;
      while ((t = a.skip(&at)) >= 0)
        if (t > 0) abort();
      if (a.offset() != b.offset()) abort();
      return;
    }
    if (timed > most) abort();
    size_t times = 0;
    int64_t at = 0;
    while (a.offset() < b.offset()) {
      const int t = a.skip(&at);
      if (t < 0) abort();
      if (t > 0 && (times >= timed || ms[times++] != at)) abort();
    }
    if (a.offset() != b.offset() || times != timed) abort();
    if (same(a, b)) continue;
    // A span that reached the end of the data (or a cut block there) told
    // the end, closing the calls left open, which the blocks tell at the
    // next call: one that moves no further.
    const int t = a.skip(&at);
    if (t > 0 || a.offset() != b.offset() || !same(a, b)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TrcWalker inMemory(std::span<const uint8_t>(data, size));
  const Walk fromMemory = decode(inMemory, size);

  int fd = memfd_create("trace", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  TrcWalker fromFile(fd, 4096);
  const Walk fromDescriptor = decode(fromFile, size);
  skipBoth(fd, data, size);
  close(fd);
  if (fromMemory.blocks != fromDescriptor.blocks || fromMemory.damage != fromDescriptor.damage)
    abort();
  return 0;
}
