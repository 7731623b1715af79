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
// thread. Workers: a core each but the reading ahead's, up to a number
// where the buffers in flight still stay small.
ReaderChunking chunking;
const unsigned kMostWorkers = 16;
std::atomic<uint64_t> made{0};
std::atomic<uint64_t> largest{0};
std::atomic<uint64_t> started{0};
// A run of one millisecond that spans this many chunk boundaries is counted
// to its end at once (its chunks wait for its count until then).
const size_t kMostStraddled = 4;
// The times of the blocks skipped at once by the reading ahead.
const size_t kTimesAtOnce = 512;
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
    while (threads.size() < workers_ && start(threads)) {
    }
    // With no worker, the chunks are formatted by this thread between its
    // blocks.
    alone_ = threads.empty();
    ReaderChunk *building = open();
    uint64_t from = f_.decoder->offset();
    int64_t ms[kTimesAtOnce];
    for (;;) {
      size_t timed = 0;
      if (f_.decoder->skipSpan(from, chunking.chunkBytes, counts_ ? ms : nullptr, kTimesAtOnce,
                               &timed) < 0)
        break;
      if (counts_)
        for (size_t i = 0; i < timed; i++) stamped(ms[i], building);
      const uint64_t at = f_.decoder->offset();
      if (at - from < chunking.chunkBytes) continue;
      close(building, at);
      if (counts_ && run_.any && !run_.known && straddled_.size() >= kMostStraddled) countRest();
      building = open();
      from = at;
    }
    if (counts_) endRun(building);
    note(f_.decoder->offset(), building->begin);
    close(building, UINT64_MAX);
    std::unique_lock<std::mutex> lock(mutex_);
    if (alone_) formatReadyLocked(lock);
    written_.wait(lock, [this] { return chunks_.empty(); });
    stop_ = true;
    lock.unlock();
    work_.notify_all();
    for (std::thread &t : threads) t.join();
  }

 private:
  // Starts one more worker; false when there is none to be had.
  bool start(std::vector<std::thread> &threads) {
    if (threads.size() >= chunking.startable) return false;
    try {
      threads.emplace_back([this] { work(); });
      started.fetch_add(1, std::memory_order_relaxed);
      return true;
    } catch (const std::system_error &) {
      return false;  // out of threads: those there are do the work
    }
  }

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
      if (run_.known) {
        raw->runs.count = run_.total;
      } else {
        raw->waiting++;
        straddled_.push_back(raw);
      }
    }
    chunks_.push_back(std::move(c));
    return raw;
  }

  void close(ReaderChunk *c, uint64_t end) {
    if (end != UINT64_MAX) note(end, c->begin);
    std::lock_guard<std::mutex> lock(mutex_);
    c->end = end;
    c->closed = true;
    // The run in hand began in it: it waits for the run's count.
    if (counts_ && run_.any && !run_.known && run_.home == c) c->waiting++;
    offerLocked(c);
  }

  // The size of a chunk, for readerLargestChunk().
  static void note(uint64_t end, uint64_t begin) {
    const uint64_t bytes = end > begin ? end - begin : 0;
    uint64_t seen = largest.load(std::memory_order_relaxed);
    while (bytes > seen && !largest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
  }

  // A stamped event of the reading ahead at `ms`, in chunk `building`.
  void stamped(int64_t ms, ReaderChunk *building) {
    if (run_.any && ms == run_.ms) {
      run_.count++;
      return;
    }
    endRun(building);
    run_.any = true;
    run_.known = false;
    run_.ms = ms;
    run_.count = 1;
    run_.home = building;
  }

  // The run in hand ended: its chunks learn its size. A run that began in
  // the chunk being built and ended there (most of them) keeps no chunk
  // waiting and takes no lock.
  void endRun(ReaderChunk *building) {
    if (!run_.any) return;
    run_.any = false;
    if (run_.known) return;  // its chunks have its count
    const uint32_t count = static_cast<uint32_t>(run_.count);
    run_.home->runs.counts.push_back(count);
    if (run_.home == building && straddled_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    settleLocked(count, building);
  }

  // The run in hand spans kMostStraddled chunk boundaries (a file with a
  // great many blocks in one millisecond): a copy of the decoder counts the
  // rest of it, so that its chunks are formatted now and the chunks that
  // follow inside it need not wait. The chunks in flight stay few and of
  // their size, at the cost of reading that run twice.
  void countRest() {
    TrcWalker walker(fd_, kChunkRead);
    walker.uncounted();
    TrcDecoder ahead(*f_.decoder, walker);
    uint64_t total = run_.count;
    int64_t ms[kTimesAtOnce];
    size_t timed = 0;
    bool ended = false;
    while (!ended && ahead.skipSpan(ahead.offset(), UINT64_MAX, ms, kTimesAtOnce, &timed) >= 0) {
      for (size_t i = 0; i < timed && !ended; i++) {
        ended = ms[i] != run_.ms;
        total += !ended;
      }
    }
    run_.known = true;
    run_.total = static_cast<uint32_t>(total);
    run_.home->runs.counts.push_back(run_.total);
    std::lock_guard<std::mutex> lock(mutex_);
    settleLocked(run_.total, nullptr);
  }

  // The chunks waiting for the run in hand learn its count: those that
  // began inside it, and the one it began in unless that is `building`.
  void settleLocked(uint32_t count, ReaderChunk *building) {
    for (ReaderChunk *c : straddled_) {
      c->runs.count = count;
      c->waiting--;
      offerLocked(c);
    }
    straddled_.clear();
    if (run_.home != building) {
      run_.home->waiting--;
      offerLocked(run_.home);
    }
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
    bool known = false;  // counted ahead to its end: `total`
    int64_t ms = 0;
    uint64_t count = 0;  // its events so far
    uint32_t total = 0;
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
  largest.store(0, std::memory_order_relaxed);
}

uint64_t readerWorkersStarted() {
  return started.load(std::memory_order_relaxed);
}

uint64_t readerLargestChunk() {
  return largest.load(std::memory_order_relaxed);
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
