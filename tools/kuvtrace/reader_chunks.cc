// tools/kuvtrace/reader_chunks.cc: the reading ahead, the workers and the
// writing in order of a file read in chunks.
//
// A chunk ends at a block boundary where the reading ahead copied its
// decoder; the chunk's own decoder, started from the copy before, reaches
// exactly that offset after the same blocks, since the same bytes and the
// same state make the same decisions (resynchronisation included).
#include "reader_chunks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The defaults: chunks small enough that the buffers of the chunks in
// flight stay a few tens of MB, large enough that a chunk's decoder copy and
// start cost little beside its blocks; below 4 MB a file is read by one
// thread. Workers at most: the reading ahead bounds the speed well before
// more would help.
ReaderChunking chunking;
const unsigned kMostWorkers = 8;
std::atomic<uint64_t> made{0};
// A run of one millisecond that spans this many chunk boundaries stops the
// making of new chunks until it ends (its chunks wait for its count).
const size_t kMostStraddled = 4;
// The size of one read of a chunk's walker.
const size_t kChunkRead = 64 * 1024;

unsigned workerCount() {
  if (chunking.workers > 0) return chunking.workers;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min(cores > 1 ? cores - 1 : 1, kMostWorkers);
}

class Chunker {
 public:
  Chunker(ReaderFile &f, ReaderChunkOutput &output)
      : f_(f),
        output_(output),
        counts_(output.countsRuns()),
        workers_(workerCount()),
        // At least 8: the chunks waiting for a run's count (kMostStraddled
        // and the run's own) and the one being made never fill it, so the
        // oldest can always be written and the reading ahead never waits
        // on itself.
        most_(std::max<size_t>(workers_ + 4, 8)) {}

  void run() {
    fd_ = f_.descriptor();
    std::vector<std::thread> threads;
    try {
      for (unsigned i = 0; i < workers_; i++) threads.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      // Out of threads: the chunks in hand are formatted by those there are,
      // or by this one between its blocks.
    }
    alone_ = threads.empty();
    ReaderChunk *building = open();
    uint64_t from = f_.decoder->offset();
    int64_t ms = 0;
    for (;;) {
      const int timed = f_.decoder->skip(&ms);
      if (timed < 0) break;
      if (timed && counts_) stamped(ms, building);
      const uint64_t at = f_.decoder->offset();
      if (at - from < chunking.chunkBytes || (counts_ && straddled_.size() >= kMostStraddled))
        continue;
      close(building, at);
      building = open();
      from = at;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (counts_) endRun();
    building->closed = true;
    offerLocked(building);
    if (alone_) formatReadyLocked(lock);
    written_.wait(lock, [this] { return chunks_.empty(); });
    stop_ = true;
    lock.unlock();
    work_.notify_all();
    for (std::thread &t : threads) t.join();
  }

 private:
  // A new chunk from the decoder's place, once fewer than most_ are in flight.
  ReaderChunk *open() {
    auto c = std::make_unique<ReaderChunk>();
    c->serial = serial_++;
    made.fetch_add(1, std::memory_order_relaxed);
    ReaderFile &v = c->file;
    v.path = f_.path;
    v.shown = f_.shown;
    v.name = f_.name;
    v.given = f_.given;
    v.index = f_.index;
    v.alias = f_.alias;
    v.walker = std::make_unique<TrcWalker>(fd_, kChunkRead);
    v.walker->uncounted();
    v.decoder = std::make_unique<TrcDecoder>(*f_.decoder, *v.walker);
    c->begin = f_.decoder->offset();
    ReaderChunk *raw = c.get();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      c->text = std::move(spare_.back());
      spare_.pop_back();
    }
    if (alone_) formatReadyLocked(lock);
    written_.wait(lock, [this] { return chunks_.size() < most_; });
    if (counts_ && run_.any) {
      raw->runs.started = true;
      raw->runs.ms = run_.ms;
      raw->runs.seq = run_.count - 1;
      raw->waiting++;
      straddled_.push_back(raw);
    }
    chunks_.push_back(std::move(c));
    return raw;
  }

  void close(ReaderChunk *c, uint64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    c->end = end;
    c->closed = true;
    offerLocked(c);
  }

  // A stamped event of the reading ahead at `ms`, in chunk `building`.
  void stamped(int64_t ms, ReaderChunk *building) {
    if (run_.any && ms == run_.ms) {
      run_.count++;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    endRun();
    run_.any = true;
    run_.ms = ms;
    run_.count = 1;
    run_.home = building;
    building->waiting++;
  }

  // The run in hand is counted: its chunks learn its size.
  void endRun() {
    if (!run_.any) return;
    const uint32_t count = static_cast<uint32_t>(run_.count);
    run_.home->runs.counts.push_back(count);
    run_.home->waiting--;
    for (ReaderChunk *c : straddled_) {
      c->runs.count = count;
      c->waiting--;
      offerLocked(c);
    }
    straddled_.clear();
    offerLocked(run_.home);
    run_.any = false;
  }

  void offerLocked(ReaderChunk *c) {
    if (!c->closed || c->waiting > 0) return;
    c->waiting = -1;  // offered once
    ready_.push_back(c);
    work_.notify_one();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !ready_.empty(); });
      if (ready_.empty()) return;
      formatReadyLocked(lock, 1);
    }
  }

  // Formats up to `most` of the chunks ready, and writes what it can.
  void formatReadyLocked(std::unique_lock<std::mutex> &lock, size_t most = SIZE_MAX) {
    for (; most > 0 && !ready_.empty(); most--) {
      ReaderChunk *c = ready_.front();
      ready_.pop_front();
      lock.unlock();
      output_.format(*c);
      c->file.decoder.reset();
      c->file.walker.reset();
      lock.lock();
      c->formatted = true;
      writeLocked(lock);
    }
  }

  // Writes the formatted chunks at the front, one thread at a time.
  void writeLocked(std::unique_lock<std::mutex> &lock) {
    if (writing_) return;
    writing_ = true;
    while (!chunks_.empty() && chunks_.front()->formatted) {
      std::unique_ptr<ReaderChunk> c = std::move(chunks_.front());
      chunks_.pop_front();
      lock.unlock();
      output_.write(*c);
      std::string text = std::move(c->text);
      text.clear();
      c.reset();
      lock.lock();
      // A buffer that fresh memory would fault in page by page.
      spare_.push_back(std::move(text));
      written_.notify_all();
    }
    writing_ = false;
  }

  struct Run {
    bool any = false;
    int64_t ms = 0;
    uint64_t count = 0;
    ReaderChunk *home = nullptr;  // the chunk it starts in
  };

  ReaderFile &f_;
  ReaderChunkOutput &output_;
  const bool counts_;
  const unsigned workers_;
  const size_t most_;  // chunks made and not yet written, at most
  int fd_ = -1;
  bool alone_ = false;  // no worker could be started
  size_t serial_ = 0;
  Run run_;
  std::vector<ReaderChunk *> straddled_;  // chunks that start inside run_

  std::mutex mutex_;
  std::condition_variable work_, written_;
  std::deque<std::unique_ptr<ReaderChunk>> chunks_;  // not yet written, in order
  std::deque<ReaderChunk *> ready_;                  // to be formatted
  std::vector<std::string> spare_;                   // the texts of chunks written
  bool writing_ = false;
  bool stop_ = false;
};

}  // namespace

bool ReaderChunk::next(TrcEvent &event) {
  TrcDecoder &d = *file.decoder;
  if (d.drained() && d.offset() >= end) return false;
  return d.next(event) == TrcNext::Event;
}

void readerSetChunking(const ReaderChunking &c) {
  chunking = c;
}

uint64_t readerChunksMade() {
  return made.load(std::memory_order_relaxed);
}

bool readerChunked(ReaderInput &input, const ReaderFilter &filter) {
  return input.files().size() == 1 && !filter.active() && input.keys().size() == 0 &&
         readerChunksPay(*input.files()[0]);
}

void ReaderChunk::reserve(std::string &text, size_t perByte) const {
  const uint64_t bytes = end == UINT64_MAX ? chunking.chunkBytes : end - begin;
  text.reserve(static_cast<size_t>(std::min<uint64_t>(bytes, chunking.chunkBytes)) * perByte);
}

bool readerChunksPay(ReaderFile &f) {
  if (workerCount() < 2 || !f.walker) return false;
  return f.walker->size() >= chunking.leastFile;
}

void readerReadChunks(ReaderFile &f, ReaderChunkOutput &output) {
  Chunker(f, output).run();
}
