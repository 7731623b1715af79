// tests/platform/loader_module.cc: a module of its own that links the tool
// library and loads companions through it, so that loadKuvLib's caller is
// this module; the tests open it by a relative name.
#include "TOOL/Tool.h"

extern "C" __attribute__((visibility("default"))) void *loaderLoad(const char *baseName) {
  void *library = loadKuvLib(baseName);
  // Not a tail call: loadKuvLib must see this module as its caller.
  __asm__ volatile("" ::: "memory");
  return library;
}
