// bench/suite/lttng_tp.h: the LTTng-UST tracepoints that stand beside the
// traced call: the call's enter with its two numbers, its leave with the
// result, the module and call names as strings (LTTng has no string table).
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER kuvbench

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "bench/suite/lttng_tp.h"

#if !defined(KUVBENCH_LTTNG_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define KUVBENCH_LTTNG_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(
    kuvbench, enter,
    LTTNG_UST_TP_ARGS(const char *, module, const char *, call, unsigned int, hSession, int,
                      ulDataLen),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(module, module) lttng_ust_field_string(call, call)
                            lttng_ust_field_integer_hex(unsigned int, hSession, hSession)
                                lttng_ust_field_integer(int, ulDataLen, ulDataLen)))

LTTNG_UST_TRACEPOINT_EVENT(
    kuvbench, leave,
    LTTNG_UST_TP_ARGS(const char *, module, const char *, call, unsigned int, result),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(module, module) lttng_ust_field_string(call, call)
                            lttng_ust_field_integer_hex(unsigned int, result, result)))

#endif  // KUVBENCH_LTTNG_TP_H

#include <lttng/tracepoint-event.h>
