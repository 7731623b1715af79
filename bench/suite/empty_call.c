/* bench/suite/empty_call.c: libkuvbench_empty.so, the empty exported call.
 *
 * Built as its own shared library so that the call goes through the dynamic
 * linker's table like any call into another module. */
#include "bench/suite/empty_call.h"

int64_t kuvbench_empty(int32_t level, const char *outer, const char *call, uint32_t tag) {
  (void)level;
  (void)outer;
  (void)call;
  (void)tag;
  return 0;
}
