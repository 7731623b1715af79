// bench/suite/empty_call.h: an empty function exported from a shared library.
//
// The off-path baseline: what calling any exported function costs, with the
// signature of the trace library's call start.
#ifndef KUVBENCH_EMPTY_CALL_H
#define KUVBENCH_EMPTY_CALL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 and does nothing else. */
int64_t kuvbench_empty(int32_t level, const char *outer, const char *call, uint32_t tag);

#ifdef __cplusplus
}
#endif

#endif /* KUVBENCH_EMPTY_CALL_H */
