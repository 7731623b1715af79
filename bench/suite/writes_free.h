// bench/suite/writes_free.h: the write calls of this process made free.
//
// This program defines pwrite and pwritev itself and exports them, so the
// trace library loaded into it binds to these: while a thread has its writes
// made free, they return at once as if the whole block went in, and the
// library's own work is all that remains of a traced call. Otherwise they are
// the C library's.
#ifndef KUVBENCH_WRITES_FREE_H
#define KUVBENCH_WRITES_FREE_H

// Makes the calling thread's positioned writes free (true) or real (false).
void writesFree(bool on);

// A side whose calls run with the thread's writes made free.
template <class Side>
struct WritesFreeSide {
  Side *side = nullptr;
  void begin(int t, int round) {
    side->begin(t, round);
    writesFree(true);
  }
  void call(int t, int i) { side->call(t, i); }
  void end(int t, int round) {
    writesFree(false);
    side->end(t, round);
  }
};

#endif  // KUVBENCH_WRITES_FREE_H
