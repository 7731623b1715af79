/* tests/client/fake_kuvlog.h: what the fake libKUVLog.so of the binding tests
 * records and answers. The fake exports the library's fourteen operations and
 * fakeLogState; a test reaches the state through the loaded fake. */
#ifndef TESTS_CLIENT_FAKE_KUVLOG_H
#define TESTS_CLIENT_FAKE_KUVLOG_H

#include <stdint.h>

#define FAKE_LOG_MAX_CALLS 64

typedef struct FakeLogCall {
  const char *function; /* the operation's exported name */
  int32_t argumentCount;
  int64_t arguments[5]; /* in order; signed values sign-extended, pointers as addresses */
} FakeLogCall;

typedef struct FakeLogState {
  int32_t count; /* calls made (atomic); only the first FAKE_LOG_MAX_CALLS are kept */
  FakeLogCall calls[FAKE_LOG_MAX_CALLS];
  /* Answers, set by the test. */
  int32_t level;          /* vdLogLevel */
  int64_t handle;         /* the call starts */
  uint32_t leaveResult;   /* vdLogLeaveFunction_Execute, on purpose not its argument */
  int32_t enablePrevious; /* vdLogEnable, which also sets errno to EDOM */
  intptr_t paramResult;   /* the parameter operations */
} FakeLogState;

typedef FakeLogState *(*FakeLogStateFn)(void);

#endif /* TESTS_CLIENT_FAKE_KUVLOG_H */
