/* Builds as a module of the middleware would: the trace library's header,
 * the client binding, the tool library. */
#include <stdio.h>

#include "KUVLog/KUVLog.h"
#include "KUVLog/client/kuvLog.h"
#include "TOOL/Tool.h"

int main(void) {
  /* Linked directly: the operations resolve at link time. */
  int32_t level = vdLogLevel();
  printf("level %d, blocks %p\n", (int)level, (void *)std_malloc);
  return 0;
}
