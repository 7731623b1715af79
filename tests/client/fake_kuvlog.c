/* tests/client/fake_kuvlog.c: a stand-in libKUVLog.so that records every call
 * of the fourteen operations with its arguments and answers what the test set.
 * Built with FAKE_LOG_WITHOUT_LEVEL it lacks vdLogLevel, the last entry the
 * binding looks up. */
#include "fake_kuvlog.h"

#include <errno.h>
#include <stdint.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

static FakeLogState state;

FAKE_EXPORT FakeLogState *fakeLogState(void) {
  return &state;
}

static void record(const char *function, int32_t count, int64_t a, int64_t b, int64_t c, int64_t d,
                   int64_t e) {
  int32_t slot = __atomic_fetch_add(&state.count, 1, __ATOMIC_RELAXED);
  FakeLogCall *call;
  if (slot >= FAKE_LOG_MAX_CALLS) return;
  call = &state.calls[slot];
  call->function = function;
  call->argumentCount = count;
  call->arguments[0] = a;
  call->arguments[1] = b;
  call->arguments[2] = c;
  call->arguments[3] = d;
  call->arguments[4] = e;
}

#define P(pointer) ((int64_t)(intptr_t)(pointer))

FAKE_EXPORT int64_t vdLogEnterFunction_Prepare(const char *outer, const char *call, uint32_t tag) {
  record("vdLogEnterFunction_Prepare", 3, P(outer), P(call), tag, 0, 0);
  return state.handle;
}

FAKE_EXPORT int64_t vdLogEnterFunction_PrepareEx(int32_t level, const char *outer, const char *call,
                                                 uint32_t tag) {
  record("vdLogEnterFunction_PrepareEx", 4, level, P(outer), P(call), tag, 0);
  return state.handle;
}

FAKE_EXPORT void vdLogEnterFunction_Execute(int64_t handle) {
  record("vdLogEnterFunction_Execute", 1, handle, 0, 0, 0, 0);
}

FAKE_EXPORT intptr_t vdLogLeaveFunction_Prepare(void) {
  record("vdLogLeaveFunction_Prepare", 0, 0, 0, 0, 0, 0);
  return 0;
}

FAKE_EXPORT uint32_t vdLogLeaveFunction_Execute(int64_t handle, uint32_t result) {
  record("vdLogLeaveFunction_Execute", 2, handle, result, 0, 0, 0);
  return state.leaveResult;
}

FAKE_EXPORT void vdLogOutput_Prepare(void) {
  record("vdLogOutput_Prepare", 0, 0, 0, 0, 0, 0);
}

FAKE_EXPORT int32_t vdLogOutput_PrepareEx(int32_t level) {
  record("vdLogOutput_PrepareEx", 1, level, 0, 0, 0, 0);
  return 1;
}

FAKE_EXPORT void vdLogOutput_Execute(intptr_t gate, const char *text) {
  record("vdLogOutput_Execute", 2, gate, P(text), 0, 0, 0);
}

#ifndef FAKE_LOG_WITHOUT_LEVEL
FAKE_EXPORT int32_t vdLogLevel(void) {
  record("vdLogLevel", 0, 0, 0, 0, 0, 0);
  return state.level;
}
#endif

FAKE_EXPORT int32_t vdLogEnable(intptr_t ignored, int32_t value) {
  record("vdLogEnable", 2, ignored, value, 0, 0, 0);
  errno = EDOM; /* the one operation allowed to change errno */
  return state.enablePrevious;
}

FAKE_EXPORT intptr_t vdLogNumber(intptr_t gate, const char *name, uint32_t type, uint32_t value) {
  record("vdLogNumber", 4, gate, P(name), type, value, 0);
  return state.paramResult;
}

FAKE_EXPORT intptr_t vdLogNumber64(intptr_t gate, const char *name, uint32_t type, uint64_t value) {
  record("vdLogNumber64", 4, gate, P(name), type, (int64_t)value, 0);
  return state.paramResult;
}

typedef void (*FakeStructFn)(intptr_t gate, const void *structure, uint32_t size);

FAKE_EXPORT intptr_t vdLogStruct(intptr_t gate, const char *name, FakeStructFn callback,
                                 const void *structure, uint32_t size) {
  /* The callback is recorded, not called: the binding only passes it on. */
  record("vdLogStruct", 5, gate, P(name), (int64_t)(intptr_t)callback, P(structure), size);
  return state.paramResult;
}

FAKE_EXPORT intptr_t vdLogBuffer(intptr_t gate, const char *name, uint32_t type, const void *buffer,
                                 int32_t count) {
  record("vdLogBuffer", 5, gate, P(name), type, P(buffer), count);
  return state.paramResult;
}
