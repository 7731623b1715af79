/* tests/client/probe.c: a module that compiles the binding in, written in
 * strict C11, so that the header and the source are proven to build as C. Its
 * own probe… functions are all it exports; the tests load copies of it from
 * folders with or without a library beside it. */
#include <string.h>

#include "KUVLog/client/kuvLog.h"

#define PROBE_EXPORT __attribute__((visibility("default")))

/* The binding state without binding. */
PROBE_EXPORT int32_t probeState(void) {
  return __atomic_load_n(&kuvLog_version, __ATOMIC_ACQUIRE);
}

/* Binds when not yet done: kuvLog_ver. */
PROBE_EXPORT int32_t probeVersion(void) {
  return kuvLog_ver();
}

/* The address of the call-start entry, to find the file it came from. */
PROBE_EXPORT void *probeEntry(void) {
  void *address;
  memcpy(&address, &kuvLog_api.enterPrepareEx, sizeof address);
  return address;
}

/* A call start through the level wrapper. */
PROBE_EXPORT int64_t probeEnter(const char *outer, const char *call) {
  return kuvLogEnter_Pre_Info(outer, call, 0x1FF);
}
