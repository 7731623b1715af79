// KUVLog/log_call.cc: the exported call operations, which trace a call as an
// enter block and a leave block tied together by the call handle.
//
// Also the pin that keeps the library loaded once it has traced. File cycling
// (log_cycle.cc) gets its chance at every call start; parameters are traced in
// log_param.cc.
#include <dlfcn.h>
#include <string.h>

#include "KUVLog/log_internal.h"

namespace {

std::atomic<uint8_t> modulePinned{0};

// The block id of a handle: its string id while the handle belongs to the
// current cycle; STALE_ID once a cycle mark has renumbered the strings.
uint32_t blockIdOf(const LogThread *context, uint32_t handle) {
  if ((handle >> 16) != context->cycle) return STALE_ID;
  return handle & 0xFFFF;
}

}  // namespace

extern "C" {

void pinCurrentModule(void) {
  if (modulePinned.load(std::memory_order_relaxed) != 0) return;
  modulePinned.store(1, std::memory_order_relaxed);
  // Another reference to this very library, never dropped, with no-unload:
  // the thread-storage destructor must outlive the user's dlclose.
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&pinCurrentModule), &info) != 0 &&
      info.dli_fname != nullptr) {
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE);
  }
}

int64_t vdLogEnterFunction_Prepare(const char *outer, const char *call, uint32_t tag) {
  LogErrnoGuard keepErrno;
  LogThread *context = keepErrno.context();
  if (context == nullptr || context->enabled == 0 || getTimer(context) == 0) return 0;
  pinCurrentModule();
  // Before the names: a call that starts a new cycle defines them behind it.
  checkCyclicFile(context);
  // A new call starts with no records; those traced since the last block go.
  logEmptyPending(context);
  const uint32_t callId = registerCallName(context, outer, call, tag);
  const uint32_t handle = (static_cast<uint32_t>(context->cycle) << 16) | callId;
  return static_cast<int32_t>(handle);
}

// The whole off path: aligned so that it lies in one cache line whatever
// the code before it.
__attribute__((aligned(64))) int64_t vdLogEnterFunction_PrepareEx(int32_t level, const char *outer,
                                                                  const char *call, uint32_t tag) {
  if (level < logThreshold()) return 0;
  return vdLogEnterFunction_Prepare(outer, call, tag & 0xFF);
}

void vdLogEnterFunction_Execute(int64_t handle) {
  const uint32_t low = static_cast<uint32_t>(handle);
  if (low == 0) return;
  LogErrnoGuard keepErrno;
  LogThread *context = keepErrno.context();
  if (context == nullptr || context->enabled == 0) return;
  // The delta reaches up to the call start's clock reading, not to now.
  if (logTimedBlock(context, BLOCK_ENTER, blockIdOf(context, low)) != 0) context->depth += 1;
}

intptr_t vdLogLeaveFunction_Prepare(void) {
  return 0;
}

uint32_t vdLogLeaveFunction_Execute(int64_t handle, uint32_t result) {
  const uint32_t low = static_cast<uint32_t>(handle);
  if (low == 0) return result;
  LogErrnoGuard keepErrno;
  LogThread *context = keepErrno.context();
  if (context == nullptr || context->enabled == 0 || getTimer(context) == 0) return result;
  const uint32_t id = blockIdOf(context, low);
  if (result != 0) {
    // Low byte first, as the machine stores it (the parameter module says so).
    uint8_t bytes[4];
    memcpy(bytes, &result, sizeof bytes);
    paramOutRecord(context, 0, LOG_TYPE_HEX, bytes, 4);
  }
  if (logTimedBlock(context, BLOCK_LEAVE, id) != 0) context->depth -= 1;
  return result;
}

}  // extern "C"
