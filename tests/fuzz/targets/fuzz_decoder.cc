// tests/fuzz/targets/fuzz_decoder.cc: the reader's trace file decoder on any
// bytes, from memory and from a file descriptor.
//
// Both walks must see the same blocks and the same first damage, end in a
// number of events bounded by the input's size, and never read past the data.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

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
  close(fd);
  if (fromMemory.blocks != fromDescriptor.blocks || fromMemory.damage != fromDescriptor.damage)
    abort();
  return 0;
}
