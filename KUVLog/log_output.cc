// KUVLog/log_output.cc: the exported message operations, the level query and
// the per-thread trace switch.
//
// Calls are traced in log_call.cc and parameters in log_param.cc; these
// operations only gate, intern the message text and write the message block.
#include "KUVLog/log_internal.h"

extern "C" {

int32_t vdLogLevel(void) {
  return logThreshold();
}

void vdLogOutput_Prepare(void) {}

int32_t vdLogOutput_PrepareEx(int32_t level) {
  return level >= logThreshold() ? 1 : 0;
}

void vdLogOutput_Execute(intptr_t gate, const char *text) {
  if (gate == 0) return;
  LogErrnoGuard keepErrno;
  LogThread *context = keepErrno.context();
  if (context == nullptr || context->enabled == 0 || getTimer(context) == 0) return;
  const uint32_t id = registerString(context, 0, text, 0);
  logTimedBlock(context, BLOCK_OUTPUT, id);
}

int32_t vdLogEnable(intptr_t ignored, int32_t value) {
  (void)ignored;
  if (logEnabled.load(std::memory_order_relaxed) == 0) return 0;
  // Marked busy like the other operations; errno is not its business.
  LogBusyMark busy;
  LogThread *context = logContext(busy.tls);
  if (context == nullptr) return 0;
  const int32_t previous = context->enabled;
  context->enabled = value;
  return previous;
}

}  // extern "C"
