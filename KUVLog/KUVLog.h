/* KUVLog/KUVLog.h: the trace library's exported interface.
 *
 * Modules record function entries and exits, messages and parameters into a
 * compact binary trace file per thread. Compiles as C11 and as C++.
 *
 * Conventions:
 *  1. No operation reports a failure. Each returns a neutral value (0, or the
 *     leave operation's result argument) when nothing was traced.
 *  2. Every operation but vdLogEnable leaves the caller's errno as it was.
 *  3. The first argument of the message and parameter operations is a gate:
 *     pass the result of the operation that prepared the call or message;
 *     zero means "not traced" and the operation does nothing.
 *  4. Texts are NUL-terminated and are copied; nothing is kept by reference.
 *
 * Tracing one call:
 *     int64_t h = vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "module", "Fn", 0);
 *     vdLogNumber(h, "handle", LOG_TYPE_HEX, handle);
 *     vdLogEnterFunction_Execute(h);
 *     ...
 *     return vdLogLeaveFunction_Execute(h, result);
 */
#ifndef KUVLOG_KUVLOG_H
#define KUVLOG_KUVLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KUVLOG_BUILDING_LIBRARY)
#define KUVLOG_API __attribute__((visibility("default")))
#else
#define KUVLOG_API
#endif

/* Levels: a call or message is traced when its level is at or above the
 * configured "Level". */
#define LOG_LEVEL_VERB (-1)
#define LOG_LEVEL_INFO 0
#define LOG_LEVEL_WARN 1
#define LOG_LEVEL_ERR 2

/* Value types (bits 0-7 of a type code). */
#define LOG_TYPE_NONE 0
#define LOG_TYPE_DEC 1
#define LOG_TYPE_HEX 3
#define LOG_TYPE_STRUCT_BEGIN 6
#define LOG_TYPE_STRUCT_END 7
#define LOG_TYPE_CHARS 8
#define LOG_TYPE_BYTES 9
#define LOG_TYPE_WCHARS 10
#define LOG_TYPE_ULONGS 11
#define LOG_TYPE_SEALED_CHARS 13
#define LOG_TYPE_SEALED_BYTES 14
#define LOG_TYPE_PTR 102
/* Flags of a type code. Bits 16-23 carry a string tag for number names. */
#define LOG_TYPE_WIDE_ITEMS 0x40000000u /* ULONGS items are 8 bytes apart */
#define LOG_TYPE_SECURE 0x80000000u     /* encipher the buffer */

/* Starts a traced call: interns the names and returns the call handle, or 0
 * when the call is not traced. `tag` (low 8 bits) distinguishes call names. */
KUVLOG_API int64_t vdLogEnterFunction_Prepare(const char *outer, const char *call, uint32_t tag);
/* As vdLogEnterFunction_Prepare, but 0 at once when `level` is below the
 * threshold. */
KUVLOG_API int64_t vdLogEnterFunction_PrepareEx(int32_t level, const char *outer, const char *call,
                                                uint32_t tag);
/* Writes the enter block with the parameters traced since the call start. */
KUVLOG_API void vdLogEnterFunction_Execute(int64_t handle);
/* Always 0. */
KUVLOG_API intptr_t vdLogLeaveFunction_Prepare(void);
/* Writes the leave block (output parameters, a non-zero result); returns
 * `result` unchanged in every case. */
KUVLOG_API uint32_t vdLogLeaveFunction_Execute(int64_t handle, uint32_t result);
/* Does nothing. */
KUVLOG_API void vdLogOutput_Prepare(void);
/* 1 when a message of `level` is traced, else 0: the gate for a message. */
KUVLOG_API int32_t vdLogOutput_PrepareEx(int32_t level);
/* Writes a message block carrying the pending parameters. */
KUVLOG_API void vdLogOutput_Execute(intptr_t gate, const char *text);
/* The level threshold: the configured level while tracing is on, else
 * 2147483647. */
KUVLOG_API int32_t vdLogLevel(void);
/* Sets this thread's trace switch (0 off) and returns the previous value, or
 * 0 while tracing is off. May change errno. */
KUVLOG_API int32_t vdLogEnable(intptr_t ignored, int32_t value);
/* Parameter records, appended to the pending parameters of the call or
 * message being prepared. All return 0. */
KUVLOG_API intptr_t vdLogNumber(intptr_t gate, const char *name, uint32_t type, uint32_t value);
KUVLOG_API intptr_t vdLogNumber64(intptr_t gate, const char *name, uint32_t type, uint64_t value);
typedef void (*vdLogStructFn)(intptr_t gate, const void *structure, uint32_t size);
KUVLOG_API intptr_t vdLogStruct(intptr_t gate, const char *name, vdLogStructFn callback,
                                const void *structure, uint32_t size);
/* `count` is bytes, or units for LOG_TYPE_WCHARS and LOG_TYPE_ULONGS. */
KUVLOG_API intptr_t vdLogBuffer(intptr_t gate, const char *name, uint32_t type, const void *buffer,
                                int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* KUVLOG_KUVLOG_H */
