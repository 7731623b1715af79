// tools/kuvtrace/reader_merge.cc: the events of several files merged by time.
//
// The merge holds one look-ahead event per file, so reading many files costs
// one event each, not their length.
#include "reader.h"

void ReaderMerge::refill(ReaderFile &f) {
  if (!f.hasEvent && !f.finished) {
    if (f.decoder->next(f.event) == TrcNext::Event) {
      f.hasEvent = true;
    } else {
      f.finished = true;
      if (f.fds) f.fds->release(f);  // room for the files still being read
    }
  }
  if (f.hasEvent) heap_.push(Head{f.event.localMs, f.index});
}

ReaderFile *ReaderMerge::next() {
  if (files_.size() == 1) {
    // One file: its own order, without the heap.
    ReaderFile &f = *files_[0];
    if (last_) f.hasEvent = false;
    last_ = nullptr;
    if (!f.hasEvent && !f.finished) {
      if (f.decoder->next(f.event) == TrcNext::Event) {
        f.hasEvent = true;
      } else {
        f.finished = true;
        if (f.fds) f.fds->release(f);
      }
    }
    if (f.hasEvent) last_ = &f;
    return last_;
  }
  if (!primed_) {
    primed_ = true;
    for (auto &f : files_) refill(*f);
  }
  if (last_) {
    last_->hasEvent = false;
    refill(*last_);
    last_ = nullptr;
  }
  if (heap_.empty()) return nullptr;
  const size_t index = heap_.top().index;
  heap_.pop();
  last_ = files_[index].get();
  return last_;
}

int64_t readerFirstTime(std::vector<std::unique_ptr<ReaderFile>> &files) {
  int64_t first = 0;
  bool any = false;
  for (auto &f : files) {
    if (!f->hasEvent && !f->finished) {
      if (f->decoder->next(f->event) == TrcNext::Event)
        f->hasEvent = true;
      else
        f->finished = true;
    }
    if (f->hasEvent && f->decoder->label().seen && (!any || f->event.localMs < first)) {
      first = f->event.localMs;
      any = true;
    }
  }
  return first;
}
