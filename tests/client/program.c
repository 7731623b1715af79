/* tests/client/program.c: a program that compiles the binding in and prints
 * the file of the library it bound ("bound <path>"), or "absent". The tests
 * start copies of it through PATH from folders of their choosing. */
#define _GNU_SOURCE /* dladdr */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "KUVLog/client/kuvLog.h"

int main(void) {
  void *entry;
  Dl_info info;
  if (kuvLog_ver() != KUVLOG_STATE_BOUND) {
    puts("absent");
    return 0;
  }
  memcpy(&entry, &kuvLog_api.enterPrepareEx, sizeof entry);
  memset(&info, 0, sizeof info);
  if (dladdr(entry, &info) == 0 || info.dli_fname == NULL) {
    puts("bound to an unknown file");
    return 1;
  }
  printf("bound %s\n", info.dli_fname);
  return 0;
}
