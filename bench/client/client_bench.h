/* bench/client/client_bench.h: the wrappers a module hands to the benchmark. */
#ifndef BENCH_CLIENT_CLIENT_BENCH_H
#define BENCH_CLIENT_CLIENT_BENCH_H

#include <stdint.h>

typedef struct BenchWrappers {
  int32_t (*ver)(void);
  int64_t (*enter)(const char *outer, const char *call, uint32_t tag);
  void (*message)(intptr_t gate, const char *text);
} BenchWrappers;

typedef void (*BenchWrappersFn)(BenchWrappers *wrappers);

#endif /* BENCH_CLIENT_CLIENT_BENCH_H */
