// tools/kuvtrace/reader_chunks.h: one large trace file decoded and formatted
// on several threads, the output byte for byte that of one thread.
//
// One thread reads ahead through the file with a decoder that keeps only
// what must stay sequential (strings, the calls open, times; TrcDecoder::
// skip) and copies that decoder at every chunk boundary. Worker threads
// decode each chunk from its copy and format its events into a buffer of
// the chunk's own; the buffers are written in the file's order. A fixed
// number of chunks is in flight, so memory does not grow with the file.
// Not for follow mode, filters (their state runs through the whole file) or
// deciphering (a trace key is not shared between threads).
#ifndef KUVTRACE_READER_CHUNKS_H
#define KUVTRACE_READER_CHUNKS_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "reader.h"

// The runs of one millisecond of the stamped events (enter, message and
// leave) that a chunk holds: what the Chrome trace spreads over their
// millisecond.
struct ReaderRuns {
  // The run in hand where the chunk starts, when one is.
  bool started = false;
  int64_t ms = 0;
  uint64_t seq = 0;              // the place in that run of its last event before the chunk
  uint32_t count = 0;            // that run's events in all
  std::vector<uint32_t> counts;  // the events of each run that starts in the chunk
};

// What an output keeps of a chunk until it is written.
struct ReaderChunkPart {
  virtual ~ReaderChunkPart() = default;
};

// One chunk: the blocks from its decoder's place up to `end`.
struct ReaderChunk {
  size_t serial = 0;          // 0, 1, ... in the file's order
  ReaderFile file;            // the file's names, with the chunk's own walker and decoder
  uint64_t begin = 0;         // where it starts
  uint64_t end = UINT64_MAX;  // where the next chunk starts; UINT64_MAX: to the end of the data
  ReaderRuns runs;            // with ReaderChunkOutput::countsRuns
  std::string text;           // its output, in a buffer that later chunks use again
  std::unique_ptr<ReaderChunkPart> part;  // what else the output keeps of it
  // The chunk's next event into `event`; false at its end.
  bool next(TrcEvent &event);
  // Room for the chunk's text in `text`: `perByte` bytes for each of its
  // bytes, so that the text seldom grows by copying.
  void reserve(std::string &text, size_t perByte) const;

  // The reading ahead's bookkeeping.
  bool closed = false;     // `end` is known
  int waiting = 0;         // runs of the chunk not yet counted to their end
  bool formatted = false;  // `part` is complete
};

// What one output does with the chunks.
class ReaderChunkOutput {
 public:
  virtual ~ReaderChunkOutput() = default;
  // Whether the chunks need their ReaderRuns.
  virtual bool countsRuns() const { return false; }
  // Formats the chunk's events into its `part`. Runs on a worker thread,
  // several chunks at once.
  virtual void format(ReaderChunk &chunk) = 0;
  // Writes a formatted chunk. Called for the chunks in their order, one at a
  // time, on any of the threads.
  virtual void write(ReaderChunk &chunk) = 0;
};

// Whether the text or JSON output reads `input` in chunks: one file, worth
// it, no filter, no keys.
bool readerChunked(ReaderInput &input, const ReaderFilter &filter);

// Hands the events that `f`'s decoder made and did not hand out yet (the
// look-ahead of the merge among them) to `visit`, so that it is drained().
template <typename Visit>
void readerDrain(ReaderFile &f, Visit visit) {
  while (f.hasEvent || (!f.decoder->drained() && f.decoder->next(f.event) == TrcNext::Event)) {
    f.hasEvent = false;
    visit(f.event);
  }
}

// Prints `chunk`'s events into its `text` with a printer of its own of type
// P (TextPrinter, JsonPrinter) and no filter, with room for `perByte` bytes
// of text for each byte of the chunk; `done` sees the printer at the end.
// Returns whether one of the events was damage.
template <typename P, typename Done>
bool readerPrintChunk(ReaderChunk &chunk, const TrcValueStyle &style, size_t perByte, Done done) {
  ReaderOut out(nullptr);
  out.line().swap(chunk.text);
  out.line().clear();
  chunk.reserve(out.line(), perByte);
  ReaderFilter all;
  P printer(out, style, all);
  bool damaged = false;
  TrcEvent e;
  while (chunk.next(e)) {
    damaged |= e.kind == TrcEventKind::Damage;
    printer.event(chunk.file, e);
  }
  done(printer);
  chunk.text.swap(out.line());
  return damaged;
}

// Whether `f` is worth reading in chunks: large enough, and a machine with
// cores to spare.
bool readerChunksPay(ReaderFile &f);

// How files are cut: the bytes of a chunk, the least file size read in
// chunks, and the worker threads (0: one fewer than the cores, at most 16).
// Tests make chunks small to cut files of a few KB at every block, and
// `startable` small to see what happens when the system has no more threads
// to give: the workers beyond it fail to start.
struct ReaderChunking {
  uint64_t chunkBytes = 128 * 1024;
  uint64_t leastFile = 4 * 1024 * 1024;
  unsigned workers = 0;
  unsigned startable = UINT32_MAX;
};
void readerSetChunking(const ReaderChunking &chunking);
// The chunks made so far by this process.
uint64_t readerChunksMade();
// The most bytes of file one chunk held since readerSetChunking.
uint64_t readerLargestChunk();
// The worker threads started so far by this process.
uint64_t readerWorkersStarted();

// Reads the rest of `f` in chunks through `output`. REQUIRES: every event
// its decoder made was handed out; its decoder holds no keys. Afterwards the
// decoder stands at the end of the file, as if it had been read through.
void readerReadChunks(ReaderFile &f, ReaderChunkOutput &output);

#endif  // KUVTRACE_READER_CHUNKS_H
