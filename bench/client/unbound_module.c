/* bench/client/unbound_module.c: a module with its own copy of the binding,
 * loaded from a folder without the library and bound before the library is
 * loaded anywhere in the process, so that its wrappers stay unbound. */
#include "KUVLog/client/kuvLog.h"
#include "client_bench.h"

__attribute__((visibility("default"))) void benchUnboundWrappers(BenchWrappers *wrappers) {
  wrappers->ver = kuvLog_ver;
  wrappers->enter = kuvLogEnter_Pre_Info;
  wrappers->message = kuvLog_Exec_Info;
}
