// tools/kuvtrace/reader_status.cc: what a reading command tells at its end:
// its exit status, the files it could not open again, and the files whose
// protected values stayed sealed although keys were given; the output's
// buffer, written out at the end.
#include "reader.h"

int readerStatus(ReaderInput &input, FILE *err, bool damaged) {
  if (input.keys().size()) {
    for (auto &f : input.files()) {
      if (f->decoder && f->decoder->hasProtected() && f->decoder->keysUnwrapped() == 0)
        fprintf(err, "kuvtrace: %s: the keys given unseal none of its protected values\n",
                f->shown.c_str());
    }
  }
  if (input.reportLost(err)) return 2;
  return damaged ? 1 : 0;
}

void ReaderOut::flush() {
  if (!stream_) return;
  if (!buf_.empty()) fwrite(buf_.data(), 1, buf_.size(), stream_);
  buf_.clear();
  fflush(stream_);
}

void ReaderOut::write(std::string_view text) {
  if (!buf_.empty()) fwrite(buf_.data(), 1, buf_.size(), stream_);
  buf_.clear();
  if (!text.empty()) fwrite(text.data(), 1, text.size(), stream_);
}
