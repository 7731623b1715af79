/* KUVLog/client/kuvLog.h: the client binding, for modules that trace through
 * libKUVLog.so without linking it.
 *
 * Compile kuvLog.c into the module (as C11 or as C++). Every name below has
 * hidden visibility, so nothing of the binding leaves the module that compiles
 * it in. The library's own interface is KUVLog/KUVLog.h.
 *
 * Conventions:
 *  1. The first wrapper call binds, once for the life of the process: it opens
 *     "libKUVLog.so" through the loader's search, else from the folder of the
 *     module itself, and looks up the library's trace operations.
 *  2. Not bound (no library, or one that lacks any of the nine operations the
 *     binding uses): every wrapper calls nothing and returns its neutral value,
 *     0 unless said otherwise. A module that found no library never looks for
 *     it again.
 *  3. No wrapper changes errno.
 *  4. Arguments are passed on unchanged; the library handles null texts, zero
 *     gates and zero handles. Any thread may call any wrapper at any time.
 *
 * Tracing one call:
 *     int64_t h = kuvLogEnter_Pre_Info("module", "Fn", 0);
 *     kuvLogNum_hex(h, "handle", handle);
 *     kuvLogEnter_Exec(h);
 *     ...
 *     return kuvLogLeave(h, result);
 */
#ifndef KUVLOG_CLIENT_KUVLOG_H
#define KUVLOG_CLIENT_KUVLOG_H

#include <stdint.h>

#include "../KUVLog.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KUVLOG_CLIENT __attribute__((visibility("hidden")))

/* Values of kuvLog_version. */
#define KUVLOG_STATE_UNBOUND (-2) /* nothing tried yet; the next kuvLog_ver binds */
#define KUVLOG_STATE_BINDING (-1) /* some thread is binding */
#define KUVLOG_STATE_ABSENT 0     /* bound to nothing; final */
#define KUVLOG_STATE_BOUND 2      /* the entries of kuvLog_api may be called; final */

/* kuvLogLevel's answer when not bound: no level passes. */
#define KUVLOG_LEVEL_NOT_BOUND 0x7FFFFFFF

/* The library's operations, in the order they are looked up. */
typedef int64_t (*KuvLogEnterPrepareExEntry)(int32_t level, const char *outer, const char *call,
                                             uint32_t tag);
typedef void (*KuvLogEnterExecuteEntry)(int64_t handle);
typedef uint32_t (*KuvLogLeaveExecuteEntry)(int64_t handle, uint32_t result);
typedef void (*KuvLogOutputExecuteEntry)(intptr_t gate, const char *text);
typedef intptr_t (*KuvLogBufferEntry)(intptr_t gate, const char *name, uint32_t type,
                                      const void *buffer, int32_t count);
typedef intptr_t (*KuvLogNumberEntry)(intptr_t gate, const char *name, uint32_t type,
                                      uint32_t value);
typedef intptr_t (*KuvLogStructEntry)(intptr_t gate, const char *name, vdLogStructFn callback,
                                      const void *structure, uint32_t size);
typedef int32_t (*KuvLogEnableEntry)(intptr_t ignored, int32_t value);
typedef int32_t (*KuvLogLevelEntry)(void);

typedef struct KuvLogApi {
  KuvLogEnterPrepareExEntry enterPrepareEx; /* "vdLogEnterFunction_PrepareEx" */
  KuvLogEnterExecuteEntry enterExecute;     /* "vdLogEnterFunction_Execute" */
  KuvLogLeaveExecuteEntry leaveExecute;     /* "vdLogLeaveFunction_Execute" */
  KuvLogOutputExecuteEntry outputExecute;   /* "vdLogOutput_Execute" */
  KuvLogBufferEntry buffer;                 /* "vdLogBuffer" */
  KuvLogNumberEntry number;                 /* "vdLogNumber" */
  KuvLogStructEntry structure;              /* "vdLogStruct" */
  KuvLogEnableEntry enable;                 /* "vdLogEnable" */
  KuvLogLevelEntry level;                   /* "vdLogLevel" */
} KuvLogApi;

/* The module's binding state, a KUVLOG_STATE_* value; starts unbound. Read it
 * only with acquire order (kuvLog_ver does). */
extern KUVLOG_CLIENT int32_t kuvLog_version;
/* The resolved entries (null when missing). Complete and constant once
 * kuvLog_version reads KUVLOG_STATE_BOUND. */
extern KUVLOG_CLIENT KuvLogApi kuvLog_api;

/* ---- Binding ------------------------------------------------------------ */

/* KUVLOG_STATE_BOUND or KUVLOG_STATE_ABSENT. Binds on the first call in the
 * module; a thread that arrives while another binds waits for it. */
KUVLOG_CLIENT int32_t kuvLog_ver(void);
/* The library "libKUVLog.so" in the folder of the module that compiled this
 * binding in (the file the kernel mapped, links resolved), opened lazily and never unloaded; NULL when it
 * is not there or the path does not fit in 1024 bytes. */
KUVLOG_CLIENT void *kuvLog_LoadFromModule(void);

/* ---- Levels and calls ---------------------------------------------------- */

/* The library's level threshold; KUVLOG_LEVEL_NOT_BOUND when not bound. */
KUVLOG_CLIENT int32_t kuvLogLevel(void);

/* Starts a traced call (vdLogEnterFunction_PrepareEx with the tag cut to its
 * low 8 bits): the call handle, 0 when not traced or not bound. */
KUVLOG_CLIENT int64_t kuvLogEnter_Pre(int32_t level, const char *outer, const char *call,
                                      uint32_t tag);
/* kuvLogEnter_Pre with the level in the name and/or tag 0 (_NoType); _CKR
 * uses tag 1. */
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_NoType(int32_t level, const char *outer, const char *call);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Info(const char *outer, const char *call, uint32_t tag);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Info_NoType(const char *outer, const char *call);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Info_CKR(const char *outer, const char *call);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Warn(const char *outer, const char *call, uint32_t tag);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Warn_NoType(const char *outer, const char *call);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Err(const char *outer, const char *call, uint32_t tag);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Err_NoType(const char *outer, const char *call);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Verb(const char *outer, const char *call, uint32_t tag);
KUVLOG_CLIENT int64_t kuvLogEnter_Pre_Verb_NoType(const char *outer, const char *call);

/* Writes the enter block of the call (vdLogEnterFunction_Execute). */
KUVLOG_CLIENT void kuvLogEnter_Exec(int64_t handle);
/* Writes the leave block (vdLogLeaveFunction_Execute) and returns `result` as
 * given, in every case. Handle 0 returns at once, without binding. */
KUVLOG_CLIENT uint32_t kuvLogLeave(int64_t handle, uint32_t result);

/* ---- Messages ------------------------------------------------------------ */

/* Writes a message (vdLogOutput_Execute) when `level` is at or above
 * kuvLogLevel(); the _Info, _Warn, _Err and _Verb forms fix the level. */
KUVLOG_CLIENT void kuvLog_Exec(int32_t level, intptr_t gate, const char *text);
KUVLOG_CLIENT void kuvLog_Exec_Info(intptr_t gate, const char *text);
KUVLOG_CLIENT void kuvLog_Exec_Warn(intptr_t gate, const char *text);
KUVLOG_CLIENT void kuvLog_Exec_Err(intptr_t gate, const char *text);
KUVLOG_CLIENT void kuvLog_Exec_Verb(intptr_t gate, const char *text);

/* ---- Parameters: the library's result (0), or 0 when not bound ----------- */

/* A buffer parameter (vdLogBuffer); `length` in bytes. */
KUVLOG_CLIENT intptr_t kuvLogBuf(intptr_t gate, const char *name, uint32_t type, const void *data,
                                 int32_t length);
/* Bytes (LOG_TYPE_BYTES) and characters (LOG_TYPE_CHARS); _s enciphers them. */
KUVLOG_CLIENT intptr_t kuvLogBuf_bytes(intptr_t gate, const char *name, const void *data,
                                       int32_t length);
KUVLOG_CLIENT intptr_t kuvLogBuf_bytes_s(intptr_t gate, const char *name, const void *data,
                                         int32_t length);
KUVLOG_CLIENT intptr_t kuvLogBuf_chars(intptr_t gate, const char *name, const void *data,
                                       int32_t length);
KUVLOG_CLIENT intptr_t kuvLogBuf_chars_s(intptr_t gate, const char *name, const void *data,
                                         int32_t length);
/* A NUL-terminated text as characters; a null text passes length 0 and is
 * not read. */
KUVLOG_CLIENT intptr_t kuvLogBuf_str(intptr_t gate, const char *name, const char *text);
KUVLOG_CLIENT intptr_t kuvLogBuf_str_s(intptr_t gate, const char *name, const char *text);
/* As _str, reading at most `maximum` characters; a negative maximum is no
 * limit. */
KUVLOG_CLIENT intptr_t kuvLogBuf_strn(intptr_t gate, const char *name, const char *text,
                                      int32_t maximum);
KUVLOG_CLIENT intptr_t kuvLogBuf_strn_s(intptr_t gate, const char *name, const char *text,
                                        int32_t maximum);

/* A 32-bit number parameter (vdLogNumber); the forms fix the type:
 * LOG_TYPE_HEX, LOG_TYPE_DEC, LOG_TYPE_PTR with the pointer's low 32 bits. */
KUVLOG_CLIENT intptr_t kuvLogNum(intptr_t gate, const char *name, uint32_t type, uint32_t value);
KUVLOG_CLIENT intptr_t kuvLogNum_hex(intptr_t gate, const char *name, uint32_t value);
KUVLOG_CLIENT intptr_t kuvLogNum_dec(intptr_t gate, const char *name, uint32_t value);
KUVLOG_CLIENT intptr_t kuvLogNum_ptr(intptr_t gate, const char *name, const void *pointer);

/* A structure parameter traced by `callback` (vdLogStruct); _NoSize passes
 * size 0. */
KUVLOG_CLIENT intptr_t kuvLogStruct(intptr_t gate, const char *name, vdLogStructFn callback,
                                    const void *structure, uint32_t size);
KUVLOG_CLIENT intptr_t kuvLogStruct_NoSize(intptr_t gate, const char *name, vdLogStructFn callback,
                                           const void *structure);

/* ---- Per-thread switch --------------------------------------------------- */

/* Sets this thread's trace switch (vdLogEnable) and returns the previous one;
 * 0 when not bound. */
KUVLOG_CLIENT int32_t kuvLogEnable(intptr_t ignored, int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* KUVLOG_CLIENT_KUVLOG_H */
