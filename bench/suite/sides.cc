// bench/suite/sides.cc: bookkeeping of the traced side and the floor's replay.
//
// The traced side reads back what each batch added to its thread's file and
// how many write system calls it took; the floor rebuilds those writes.
#include "bench/suite/sides.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/suite/blocks.h"

void TracedSide::begin(int t, int) {
  Thread &me = threads[t];
  if (me.file.empty()) {
    call(t, 0);  // makes the thread's context and file and defines the names
    me.file = sandboxThreadFile();
    if (me.file.empty()) failed = 1;
  }
  me.startSize = mapped ? sandboxContentSize(me.file, me.startSize) : sandboxFileSize(me.file);
  me.startWrites = sandboxWriteCalls();
}

void TracedSide::end(int t, int round) {
  Thread &me = threads[t];
  const int64_t size =
      mapped ? sandboxContentSize(me.file, me.startSize) : sandboxFileSize(me.file);
  me.writes = sandboxWriteCalls() - me.startWrites;
  me.calls = callsPerBatch;
  if (round >= 0) {
    bytesTotal += size - me.startSize;
    writesTotal += me.writes;
    callsTotal += callsPerBatch;
  }
  if (!capture || size <= me.startSize) return;
  me.bytes.resize(size_t(size - me.startSize));
  const int fd = open(me.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 ||
      pread(fd, me.bytes.data(), me.bytes.size(), me.startSize) != ssize_t(me.bytes.size()))
    me.bytes.clear();
  if (fd >= 0) close(fd);
}

double TracedSide::bytesPerCall() const {
  return callsTotal > 0 ? double(bytesTotal) / double(callsTotal) : 0;
}

double TracedSide::writesPerCall() const {
  return callsTotal > 0 ? double(writesTotal) / double(callsTotal) : 0;
}

void FloorSide::begin(int t, int round) {
  Thread &me = threads[t];
  TracedSide::Thread &source = traced->threads[t];
  if (source.bytes.empty()) {
    // No traced batch ran on this thread yet: run one, untimed, to learn its writes.
    const bool capture = traced->capture;
    traced->capture = true;
    traced->begin(t, -1);
    for (int i = 0; i < traced->callsPerBatch; i++) traced->call(t, i);
    traced->end(t, -1);
    traced->capture = capture;
  }
  if (me.fd < 0) {
    const std::string path = sandboxRunFolder() + "/floor" + std::to_string(int(form)) + " T" +
                             std::to_string(t) + ".bin";
    me.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (me.fd < 0) me.problem = "cannot create " + path;
  }
  (void)round;
  me.bytes = source.bytes;
  me.calls = source.calls;
  me.writes.clear();
  me.heads.clear();
  me.perCall = 0;
  std::vector<TraceBlock> blocks;
  blocksSplit(me.bytes.data(), me.bytes.size(), &blocks);
  if (me.calls <= 0 || blocks.empty() || blocks.size() % size_t(me.calls) != 0) {
    me.problem = "the traced bytes do not split into the same blocks per call";
    return;
  }
  const int64_t writes = source.writes;
  // One write per block (head and payload gathered), or a head and a payload write.
  const bool split = writes == int64_t(2 * blocks.size());
  // A mapped writer's blocks take no write at all: the floor is one per block.
  if (!split && writes != int64_t(blocks.size()) && !traced->mapped)
    me.problem = "the traced call made " + std::to_string(double(writes) / me.calls) +
                 " writes for " + std::to_string(blocks.size() / size_t(me.calls)) +
                 " blocks; replayed as one write per block";
  for (const TraceBlock &b : blocks) {
    if (form == Form::Pwritev) {
      me.writes.emplace_back(b.offset, b.head + b.payload);
      me.heads.push_back(b.head);
    } else if (split) {
      me.writes.emplace_back(b.offset, b.head);
      me.writes.emplace_back(b.offset + b.head, b.payload);
    } else {
      me.writes.emplace_back(b.offset, b.head + b.payload);
    }
  }
  me.perCall = me.writes.size() / size_t(me.calls);
  if (form != Form::Write) me.position = lseek(me.fd, 0, SEEK_END);
}

void FloorSide::call(int t, int i) {
  Thread &me = threads[t];
  if (me.perCall == 0) return;
  const size_t base = size_t(i % me.calls) * me.perCall;
  for (size_t w = base; w < base + me.perCall; w++) {
    const auto &piece = me.writes[w];
    uint8_t *bytes = me.bytes.data() + piece.first;
    ssize_t n;
    if (form == Form::Pwritev) {
      const iovec pieces[2] = {{bytes, me.heads[w]},
                               {bytes + me.heads[w], piece.second - me.heads[w]}};
      n = pwritev(me.fd, pieces, 2, me.position);
    } else if (form == Form::Pwrite) {
      n = pwrite(me.fd, bytes, piece.second, me.position);
    } else {
      n = write(me.fd, bytes, piece.second);
    }
    if (n < 0) me.writeFailed = true;
    me.position += int64_t(piece.second);
  }
}

double FloorSide::bytesPerCall(int t) const {
  return threads[t].calls > 0 ? double(threads[t].bytes.size()) / threads[t].calls : 0;
}

std::string FloorSide::problem() const {
  for (const Thread &t : threads) {
    if (!t.problem.empty()) return t.problem;
    if (t.writeFailed) return "a floor write failed";
  }
  return "";
}
