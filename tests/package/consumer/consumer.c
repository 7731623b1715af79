/* A program linked to the trace library directly (not through the binding),
 * with the tool library. */
#include <stdio.h>

#include "KUVLog/KUVLog.h"
#include "TOOL/Tool.h"

int main(void) {
  /* Linked directly: the operations resolve at link time. */
  int32_t level = vdLogLevel();
  printf("level %d, blocks %p\n", (int)level, (void *)std_malloc);
  return 0;
}
