/* A module that uses the tool library's dictionary and has globals named as
 * the tool library's own: they must not clash, and the module exports its one
 * function and nothing of the tool library. */
#include "TOOL/Tool.h"

int locker = 1;
unsigned short handleCounter;
void *dictionary;

__attribute__((visibility("default"))) uint32_t toolModuleStore(uintptr_t value) {
  dictionaryInit();
  return dictionaryInsertNew(dictionary != 0 ? "Module" : "module", value + (uintptr_t)locker);
}
