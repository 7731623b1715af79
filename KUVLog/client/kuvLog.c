/* KUVLog/client/kuvLog.c: binds the module that compiles it in to libKUVLog.so
 * at run time, and the level and type wrappers that forward to it.
 *
 * Compiles as C11 and as C++. Not part of the library: each module carries its
 * own copy, hidden, with its own binding state.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* strnlen under a strict -std=c11 */
#endif

#include "kuvLog.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kuvLog_module.h"

#define KUVLOG_LIBRARY_NAME "libKUVLog.so"
#define KUVLOG_PATH_SIZE 1024
#define KUVLOG_OPEN_MODE (RTLD_LAZY | RTLD_NODELETE)

KUVLOG_CLIENT int32_t kuvLog_version = KUVLOG_STATE_UNBOUND;
KUVLOG_CLIENT KuvLogApi kuvLog_api;

/* ---- Binding ------------------------------------------------------------ */

KUVLOG_CLIENT void *kuvLog_LoadFromModule(void) {
  char path[KUVLOG_PATH_SIZE];
  /* Any code of this binding lies in the module that compiled it in. */
  size_t folder = kuvLogModuleFolder((uintptr_t)&kuvLog_LoadFromModule, path, sizeof path);
  /* A path that does not fit is not shortened: a cut path names another file. */
  if (folder == 0 || folder + sizeof KUVLOG_LIBRARY_NAME > sizeof path) return NULL;
  memcpy(path + folder, KUVLOG_LIBRARY_NAME, sizeof KUVLOG_LIBRARY_NAME);
  return dlopen(path, KUVLOG_OPEN_MODE);
}

/* Stores the address of `name` (NULL when missing) into the function pointer
 * at `entry`. Copied, not cast: ISO C has no cast between object and function
 * pointers, POSIX makes them the same size. */
static void kuvLogEntry(void *library, const char *name, void *entry) {
  void *symbol = dlsym(library, name);
  memcpy(entry, &symbol, sizeof symbol);
}

/* Opens the library and fills kuvLog_api; the final state. The handle is
 * never closed: a bound library stays for the life of the process. */
static int32_t kuvLogResolve(void) {
  void *library = dlopen(KUVLOG_LIBRARY_NAME, KUVLOG_OPEN_MODE);
  if (library == NULL) library = kuvLog_LoadFromModule();
  if (library == NULL) return KUVLOG_STATE_ABSENT;

  kuvLogEntry(library, "vdLogEnterFunction_PrepareEx", &kuvLog_api.enterPrepareEx);
  kuvLogEntry(library, "vdLogEnterFunction_Execute", &kuvLog_api.enterExecute);
  kuvLogEntry(library, "vdLogLeaveFunction_Execute", &kuvLog_api.leaveExecute);
  kuvLogEntry(library, "vdLogOutput_Execute", &kuvLog_api.outputExecute);
  kuvLogEntry(library, "vdLogBuffer", &kuvLog_api.buffer);
  kuvLogEntry(library, "vdLogNumber", &kuvLog_api.number);
  kuvLogEntry(library, "vdLogStruct", &kuvLog_api.structure);
  kuvLogEntry(library, "vdLogEnable", &kuvLog_api.enable);
  kuvLogEntry(library, "vdLogLevel", &kuvLog_api.level);

  /* A library missing any entry is not the one this binding was written for;
   * treating it as absent keeps every wrapper free of null checks. */
  if (kuvLog_api.enterPrepareEx == NULL || kuvLog_api.enterExecute == NULL ||
      kuvLog_api.leaveExecute == NULL || kuvLog_api.outputExecute == NULL ||
      kuvLog_api.buffer == NULL || kuvLog_api.number == NULL || kuvLog_api.structure == NULL ||
      kuvLog_api.enable == NULL || kuvLog_api.level == NULL)
    return KUVLOG_STATE_ABSENT;
  return KUVLOG_STATE_BOUND;
}

/* The slow path of kuvLog_ver: elects one binding thread, the others poll. */
static __attribute__((noinline)) int32_t kuvLogBind(void) {
  int saved = errno; /* the loader and the sleep may set it */
  int32_t state = __atomic_load_n(&kuvLog_version, __ATOMIC_ACQUIRE);

  /* The compare-and-swap is tried only while the state still reads unbound,
   * so that no caller writes the shared line once binding has started. */
  while (state == KUVLOG_STATE_UNBOUND) {
    int32_t expected = KUVLOG_STATE_UNBOUND;
    if (__atomic_compare_exchange_n(&kuvLog_version, &expected, KUVLOG_STATE_BINDING, 0,
                                    __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
      state = kuvLogResolve();
      /* Release: a thread that reads the final state also sees every entry. */
      __atomic_store_n(&kuvLog_version, state, __ATOMIC_RELEASE);
    } else {
      state = expected;
    }
  }
  while (state == KUVLOG_STATE_BINDING) {
    struct timespec interval = {0, 1000 * 1000};
    nanosleep(&interval, NULL);
    state = __atomic_load_n(&kuvLog_version, __ATOMIC_ACQUIRE);
  }
  errno = saved;
  return state;
}

KUVLOG_CLIENT int32_t kuvLog_ver(void) {
  /* Once final, one plain acquire load: nothing is written to the shared line. */
  int32_t state = __atomic_load_n(&kuvLog_version, __ATOMIC_ACQUIRE);
  if (__builtin_expect(state >= KUVLOG_STATE_ABSENT, 1)) return state;
  return kuvLogBind();
}

static int kuvLogBound(void) {
  return kuvLog_ver() > KUVLOG_STATE_ABSENT;
}

/* ---- Levels and calls ---------------------------------------------------- */

KUVLOG_CLIENT int32_t kuvLogLevel(void) {
  return kuvLogBound() ? kuvLog_api.level() : KUVLOG_LEVEL_NOT_BOUND;
}

/* The call start before the binding is final: binds, then starts the call. */
static __attribute__((noinline)) int64_t kuvLogEnterBinding(int32_t level, const char *outer,
                                                            const char *call, uint32_t tag) {
  return kuvLogBind() > KUVLOG_STATE_ABSENT ? kuvLog_api.enterPrepareEx(level, outer, call, tag)
                                            : 0;
}

/* The most frequent wrapper gets a fast path that needs no stack frame: every
 * way out is a jump, since nothing has to be kept across a call. */
KUVLOG_CLIENT int64_t kuvLogEnter_Pre(int32_t level, const char *outer, const char *call,
                                      uint32_t tag) {
  int32_t state = __atomic_load_n(&kuvLog_version, __ATOMIC_ACQUIRE);
  if (__builtin_expect(state > KUVLOG_STATE_ABSENT, 1))
    return kuvLog_api.enterPrepareEx(level, outer, call, tag & 0xFFu);
  if (state == KUVLOG_STATE_ABSENT) return 0;
  return kuvLogEnterBinding(level, outer, call, tag & 0xFFu);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_NoType(int32_t level, const char *outer, const char *call) {
  return kuvLogEnter_Pre(level, outer, call, 0);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Info(const char *outer, const char *call, uint32_t tag) {
  return kuvLogEnter_Pre(LOG_LEVEL_INFO, outer, call, tag);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Info_NoType(const char *outer, const char *call) {
  return kuvLogEnter_Pre(LOG_LEVEL_INFO, outer, call, 0);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Info_CKR(const char *outer, const char *call) {
  return kuvLogEnter_Pre(LOG_LEVEL_INFO, outer, call, 1);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Warn(const char *outer, const char *call, uint32_t tag) {
  return kuvLogEnter_Pre(LOG_LEVEL_WARN, outer, call, tag);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Warn_NoType(const char *outer, const char *call) {
  return kuvLogEnter_Pre(LOG_LEVEL_WARN, outer, call, 0);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Err(const char *outer, const char *call, uint32_t tag) {
  return kuvLogEnter_Pre(LOG_LEVEL_ERR, outer, call, tag);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Err_NoType(const char *outer, const char *call) {
  return kuvLogEnter_Pre(LOG_LEVEL_ERR, outer, call, 0);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Verb(const char *outer, const char *call, uint32_t tag) {
  return kuvLogEnter_Pre(LOG_LEVEL_VERB, outer, call, tag);
}

KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Verb_NoType(const char *outer, const char *call) {
  return kuvLogEnter_Pre(LOG_LEVEL_VERB, outer, call, 0);
}

KUVLOG_CLIENT void kuvLogEnter_Exec(int64_t handle) {
  if (kuvLogBound()) kuvLog_api.enterExecute(handle);
}

KUVLOG_CLIENT uint32_t kuvLogLeave(int64_t handle, uint32_t result) {
  /* A call that was not traced has nothing to close: no reason to bind. */
  if (handle == 0) return result;
  if (kuvLogBound()) kuvLog_api.leaveExecute(handle, result);
  /* The module returns what it computed, whatever the library answers. */
  return result;
}

/* ---- Messages ------------------------------------------------------------ */

KUVLOG_CLIENT void kuvLog_Exec(int32_t level, intptr_t gate, const char *text) {
  /* kuvLogLevel() lets no level pass when not bound, but 0x7FFFFFFF itself
   * would: the entry is called only when bound. */
  if (level >= kuvLogLevel() && kuvLogBound()) kuvLog_api.outputExecute(gate, text);
}

KUVLOG_CLIENT void kuvLog_Exec_Info(intptr_t gate, const char *text) {
  kuvLog_Exec(LOG_LEVEL_INFO, gate, text);
}

KUVLOG_CLIENT void kuvLog_Exec_Warn(intptr_t gate, const char *text) {
  kuvLog_Exec(LOG_LEVEL_WARN, gate, text);
}

KUVLOG_CLIENT void kuvLog_Exec_Err(intptr_t gate, const char *text) {
  kuvLog_Exec(LOG_LEVEL_ERR, gate, text);
}

KUVLOG_CLIENT void kuvLog_Exec_Verb(intptr_t gate, const char *text) {
  kuvLog_Exec(LOG_LEVEL_VERB, gate, text);
}

/* ---- Parameters ---------------------------------------------------------- */

KUVLOG_CLIENT intptr_t kuvLogBuf(intptr_t gate, const char *name, uint32_t type, const void *data,
                                 int32_t length) {
  return kuvLogBound() ? kuvLog_api.buffer(gate, name, type, data, length) : 0;
}

KUVLOG_CLIENT intptr_t kuvLogBuf_bytes(intptr_t gate, const char *name, const void *data,
                                       int32_t length) {
  return kuvLogBuf(gate, name, LOG_TYPE_BYTES, data, length);
}

KUVLOG_CLIENT intptr_t kuvLogBuf_bytes_s(intptr_t gate, const char *name, const void *data,
                                         int32_t length) {
  return kuvLogBuf(gate, name, LOG_TYPE_BYTES | LOG_TYPE_SECURE, data, length);
}

KUVLOG_CLIENT intptr_t kuvLogBuf_chars(intptr_t gate, const char *name, const void *data,
                                       int32_t length) {
  return kuvLogBuf(gate, name, LOG_TYPE_CHARS, data, length);
}

KUVLOG_CLIENT intptr_t kuvLogBuf_chars_s(intptr_t gate, const char *name, const void *data,
                                         int32_t length) {
  return kuvLogBuf(gate, name, LOG_TYPE_CHARS | LOG_TYPE_SECURE, data, length);
}

/* The length of a text read up to `maximum` characters (negative: no limit),
 * 0 for a null text, kept to the signed 32-bit range of a length. */
static int32_t kuvLogTextLength(const char *text, int32_t maximum) {
  size_t length;
  if (text == NULL) return 0;
  length = maximum < 0 ? strlen(text) : strnlen(text, (size_t)maximum);
  return length > INT32_MAX ? INT32_MAX : (int32_t)length;
}

KUVLOG_CLIENT intptr_t kuvLogBuf_str(intptr_t gate, const char *name, const char *text) {
  return kuvLogBuf(gate, name, LOG_TYPE_CHARS, text, kuvLogTextLength(text, -1));
}

KUVLOG_CLIENT intptr_t kuvLogBuf_str_s(intptr_t gate, const char *name, const char *text) {
  return kuvLogBuf(gate, name, LOG_TYPE_CHARS | LOG_TYPE_SECURE, text, kuvLogTextLength(text, -1));
}

KUVLOG_CLIENT intptr_t kuvLogBuf_strn(intptr_t gate, const char *name, const char *text,
                                      int32_t maximum) {
  return kuvLogBuf(gate, name, LOG_TYPE_CHARS, text, kuvLogTextLength(text, maximum));
}

KUVLOG_CLIENT intptr_t kuvLogBuf_strn_s(intptr_t gate, const char *name, const char *text,
                                        int32_t maximum) {
  return kuvLogBuf(gate, name, LOG_TYPE_CHARS | LOG_TYPE_SECURE, text,
                   kuvLogTextLength(text, maximum));
}

KUVLOG_CLIENT intptr_t kuvLogNum(intptr_t gate, const char *name, uint32_t type, uint32_t value) {
  return kuvLogBound() ? kuvLog_api.number(gate, name, type, value) : 0;
}

KUVLOG_CLIENT intptr_t kuvLogNum_hex(intptr_t gate, const char *name, uint32_t value) {
  return kuvLogNum(gate, name, LOG_TYPE_HEX, value);
}

KUVLOG_CLIENT intptr_t kuvLogNum_dec(intptr_t gate, const char *name, uint32_t value) {
  return kuvLogNum(gate, name, LOG_TYPE_DEC, value);
}

KUVLOG_CLIENT intptr_t kuvLogNum_ptr(intptr_t gate, const char *name, const void *pointer) {
  /* The record holds 32 bits; the low half tells pointers apart well enough. */
  return kuvLogNum(gate, name, LOG_TYPE_PTR, (uint32_t)(uintptr_t)pointer);
}

KUVLOG_CLIENT intptr_t kuvLogStruct(intptr_t gate, const char *name, vdLogStructFn callback,
                                    const void *structure, uint32_t size) {
  return kuvLogBound() ? kuvLog_api.structure(gate, name, callback, structure, size) : 0;
}

KUVLOG_CLIENT intptr_t kuvLogStruct_NoSize(intptr_t gate, const char *name, vdLogStructFn callback,
                                           const void *structure) {
  return kuvLogStruct(gate, name, callback, structure, 0);
}

/* ---- Per-thread switch --------------------------------------------------- */

KUVLOG_CLIENT int32_t kuvLogEnable(intptr_t ignored, int32_t value) {
  int saved;
  int32_t previous;
  if (!kuvLogBound()) return 0;
  /* The one library operation allowed to touch errno; the module's stays. */
  saved = errno;
  previous = kuvLog_api.enable(ignored, value);
  errno = saved;
  return previous;
}
