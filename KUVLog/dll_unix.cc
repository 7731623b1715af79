// KUVLog/dll_unix.cc: the library's load-time and unload-time hooks.
//
// The one constructor of the library runs start-up on the loading thread; the
// finaliser is tied to this library's own DSO handle, so it runs at dlclose or
// at process exit, whichever comes first.
#include <pthread.h>

#include "KUVLog/log_internal.h"

extern "C" {
extern void *__dso_handle;
int __cxa_atexit(void (*function)(void *), void *argument, void *dso);
}

static void finaliseAtUnload(void *) { dll_final_unix(); }

extern "C" void dll_init_unix(void) {
  mainThreadId = pthread_self();
  dictionaryInit();
  dll_Init();
  __cxa_atexit(finaliseAtUnload, nullptr, &__dso_handle);
}

extern "C" void dll_final_unix(void) {
  dll_Final();
  dictionaryFree();
  if (tlsThreadFinalize != nullptr) {
    if (mainTlsData != nullptr) tlsThreadFinalize(mainTlsData);
    mainTlsData = nullptr;
    pthread_key_delete(tlsIndex);
  }
  tlsThreadFinalize = nullptr;
}

__attribute__((constructor)) static void loadLibrary(void) { dll_init_unix(); }
