// KUVLog/dll_unix.cc: the library's load-time and unload-time hooks.
//
// The one constructor of the library runs start-up on the loading thread; the
// finaliser is tied to this library's own DSO handle, so it runs at dlclose or
// at process exit, whichever comes first.
#include <errno.h>
#include <pthread.h>

#include "KUVLog/log_internal.h"

extern "C" {
extern void *__dso_handle;
int __cxa_atexit(void (*function)(void *), void *argument, void *dso);
}

static void finaliseAtUnload(void *) {
  dll_final_unix();
}

// Whether the thread-storage key exists: a key that failed to be created must
// not be deleted, since its number may belong to another module by then.
static bool tlsKeyCreated;

// Both hooks run inside the host's dlopen, dlclose or exit: they leave its
// errno as they found it.
extern "C" void dll_init_unix(void) {
  int savedErrno = errno;
  mainThreadId = pthread_self();
  dictionaryInit();
  tlsKeyCreated = dll_Init() == 0;
  // Without the key no other thread could keep a context of its own.
  if (!tlsKeyCreated) dll_Final();
  __cxa_atexit(finaliseAtUnload, nullptr, &__dso_handle);
  errno = savedErrno;
}

extern "C" void dll_final_unix(void) {
  int savedErrno = errno;
  dll_Final();
  dictionaryFree();
  if (tlsThreadFinalize != nullptr) {
    if (mainTlsData != nullptr) tlsThreadFinalize(mainTlsData);
    mainTlsData = nullptr;
    if (tlsKeyCreated) pthread_key_delete(tlsIndex);
    tlsKeyCreated = false;
  }
  tlsThreadFinalize = nullptr;
  errno = savedErrno;
}

__attribute__((constructor)) static void loadLibrary(void) {
  dll_init_unix();
}
