// bench/suite/lttng_tp.c: the probes of bench/suite/lttng_tp.h, built into
// kuvbench_lttng.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "bench/suite/lttng_tp.h"
