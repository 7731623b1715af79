// tests/fuzz/targets/fuzz_check.cc: the fast check (`kuvtrace check`) at
// small buffer sizes against the decoder, on any bytes.
//
// With buffers of 512 to 4096 bytes, blocks of a few kilobytes are longer
// than the buffer, lie across its end or follow one that did. The check must
// give the decoder's verdict: sound with the same number of blocks and the
// same cut last block, or the same first damage at the same offset.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "trc_check.h"
#include "trc_decode.h"

namespace {

std::string decoderVerdict(const uint8_t *data, size_t size) {
  TrcWalker walker(std::span<const uint8_t>(data, size));
  TrcDecoder decoder(walker, nullptr);
  TrcEvent event;
  std::string damage;
  while (decoder.next(event) == TrcNext::Event) {
    if (event.kind == TrcEventKind::Damage && damage.empty())
      damage = "damaged at " + std::to_string(event.damage.offset) + ": " +
               trcDamageName(event.damage.kind);
  }
  if (!damage.empty()) return damage;
  const TrcCutEnd &cut = decoder.cutEnd();
  return "sound, " + std::to_string(decoder.blocks()) + " blocks" +
         (cut.cut ? ", cut at " + std::to_string(cut.offset) : "");
}

std::string show(const TrcVerdict &v) {
  if (!v.sound)
    return "damaged at " + std::to_string(v.damage.offset) + ": " + trcDamageName(v.damage.kind);
  return "sound, " + std::to_string(v.blocks) + " blocks" +
         (v.cutEnd.cut ? ", cut at " + std::to_string(v.cutEnd.offset) : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string want = decoderVerdict(data, size);
  const std::span<const uint8_t> bytes(data, size);
  // Sizes that the input's length picks, besides the smallest and a page.
  for (size_t chunk : {size_t{512}, 512 + size % 3585, size_t{4096}}) {
    if (show(trcCheckBytes(bytes, chunk)) != want) abort();
  }
  const int fd = memfd_create("trace", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool same = done < size || show(trcCheckFile(fd, 512 + size % 1024)) == want;
  close(fd);
  if (!same) abort();
  return 0;
}
