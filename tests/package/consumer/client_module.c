/* A module that traces through the client binding: its one exported function
 * starts and ends a traced call. */
#include "KUVLog/client/kuvLog.h"

__attribute__((visibility("default"))) uint32_t clientModuleCall(uint32_t rv) {
  int64_t h = kuvLogEnter_Pre_Info("module", "clientModuleCall", 0);
  kuvLogEnter_Exec(h);
  return kuvLogLeave(h, rv);
}
