// bench/suite/sides.h: the traced call and its system-call floor as sides.
//
// Every section that traces uses the same call: a call start, two number
// parameters (optionally a buffer), the enter block, and the leave block with
// a non-zero result. The floor replays the bytes that call wrote, in as many
// write system calls, into a sibling file.
#ifndef KUVBENCH_SIDES_H
#define KUVBENCH_SIDES_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "KUVLog/KUVLog.h"
#include "bench/suite/sandbox.h"

// Most threads any section runs.
#define KUVBENCH_MAX_THREADS 64

struct TracedSide {
  const TraceApi *api = nullptr;
  int callsPerBatch = 0;    // to count bytes and writes per call
  uint32_t bufferType = 0;  // third parameter, when bufferCount > 0
  const void *buffer = nullptr;
  int32_t bufferCount = 0;
  bool capture = false;  // keep each batch's bytes for the floor
  bool mapped = false;   // the library writes through a mapping: files end in a cover
  // Call names taken in turn, one per call, in place of "C_Sign"; none when empty.
  const std::vector<std::string> *callNames = nullptr;

  struct Thread {
    std::string file;  // this thread's trace file
    int64_t startSize = 0, startWrites = 0;
    std::vector<uint8_t> bytes;  // the last batch, when capturing
    int64_t writes = 0;          // write system calls of the last batch
    int calls = 0;               // calls of the last batch
    size_t nextName = 0;         // in callNames
  };
  std::vector<Thread> threads = std::vector<Thread>(KUVBENCH_MAX_THREADS);
  std::atomic<int64_t> bytesTotal{0}, writesTotal{0}, callsTotal{0};  // measured rounds
  std::atomic<int> failed{0};  // a thread that got no trace file

  void begin(int t, int round);
  void call(int t, int i) {
    const char *name = "C_Sign";
    if (callNames != nullptr && !callNames->empty()) {
      size_t &next = threads[t].nextName;
      name = (*callNames)[next].c_str();
      next = next + 1 == callNames->size() ? 0 : next + 1;
    }
    const int64_t h = api->enterPrepareEx(LOG_LEVEL_INFO, "bench", name, 0);
    api->number(h, "hSession", LOG_TYPE_HEX, 0x2a000u + (uint32_t(i) & 0xffu));
    api->number(h, "ulDataLen", LOG_TYPE_DEC, 256);
    if (bufferCount > 0) api->buffer(h, "pData", bufferType, buffer, bufferCount);
    api->enterExecute(h);
    api->leaveExecute(h, 0x150);
  }
  void end(int t, int round);

  double bytesPerCall() const;
  double writesPerCall() const;
};

struct FloorSide {
  TracedSide *traced = nullptr;  // whose bytes are replayed
  // How each write goes out: write(2) of its bytes from one buffer (the
  // floor); pwrite(2) of them at the file's end, as the engine positions its
  // writes; or pwritev(2) of the block's head and payload as two pieces.
  enum class Form { Write, Pwrite, Pwritev };
  Form form = Form::Write;

  struct Thread {
    int fd = -1;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> writes;  // offset, length
    std::vector<size_t> heads;                      // head length per write (Pwritev)
    size_t perCall = 0;
    int64_t position = 0;  // where a positioned write goes
    int calls = 0;
    std::string problem;  // why the replay differs from the traced writes, if it does
    bool writeFailed = false;
  };
  std::vector<Thread> threads = std::vector<Thread>(KUVBENCH_MAX_THREADS);

  void begin(int t, int round);
  void call(int t, int i);
  void end(int, int) {}

  double bytesPerCall(int t) const;
  // The first thread's problem, or "".
  std::string problem() const;
  double writesPerCall(int t) const { return double(threads[t].perCall); }
};

#endif  // KUVBENCH_SIDES_H
