// bench/suite/sandbox.h: the sandbox trace library, loaded into the benchmark.
//
// Settings are read from ./etc when the library loads, so the benchmark makes
// a fresh folder, writes its settings there and loads the library from it;
// once per process. Not a test fixture: nothing here checks what is written.
#ifndef KUVBENCH_SANDBOX_H
#define KUVBENCH_SANDBOX_H

#include <stdint.h>

#include <string>

// The exported operations the benchmark calls, resolved by name.
struct TraceApi {
  void *library = nullptr;
  int64_t (*enterPrepareEx)(int32_t level, const char *outer, const char *call,
                            uint32_t tag) = nullptr;
  void (*enterExecute)(int64_t handle) = nullptr;
  uint32_t (*leaveExecute)(int64_t handle, uint32_t result) = nullptr;
  intptr_t (*number)(intptr_t gate, const char *name, uint32_t type, uint32_t value) = nullptr;
  intptr_t (*buffer)(intptr_t gate, const char *name, uint32_t type, const void *buffer,
                     int32_t count) = nullptr;
  int32_t (*level)(void) = nullptr;
};

struct SandboxSettings {
  int enabled = 1;
  int level = 0;
  int maxFileSize = 200000000;
  int mapped = 0;  // the setting "Mapped"
};

// Makes a fresh folder under $TMPDIR (or /tmp) holding etc/Vandor.conf with a
// "[Log]" section, makes it the working directory and loads the sandbox
// library (the build's, or the one named by $KUVBENCH_LIBRARY). Returns "" on
// success, else what failed.
std::string sandboxLoad(const SandboxSettings &settings, TraceApi *api);
// The fresh folder; "" before sandboxLoad.
const std::string &sandboxFolder();
// The run folder under trace/, once a first trace file exists; else "".
std::string sandboxRunFolder();
// The calling thread's trace file, once it exists; else "".
std::string sandboxThreadFile();
// Removes the fresh folder with everything in it.
void sandboxRemove();
// Write system calls made by the calling thread so far (write, writev, ...).
int64_t sandboxWriteCalls();
// Size of a file in bytes, -1 when it cannot be read.
int64_t sandboxFileSize(const std::string &path);
// The bytes of a trace file that hold blocks: its size, or where the mapped
// writer's cover begins in a file it holds open. `from` is a block boundary
// at or before that (the walk starts there).
int64_t sandboxContentSize(const std::string &path, int64_t from);

#endif  // KUVBENCH_SANDBOX_H
