// KUVLog/dll_unix.cc: the library's load-time and unload-time hooks.
//
// The one constructor of the library runs start-up on the loading thread; the
// finaliser is tied to this library's own DSO handle, so it runs at dlclose or
// at process exit, whichever comes first.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

extern "C" {
extern void *__dso_handle;
int __cxa_atexit(void (*function)(void *), void *argument, void *dso);
}

static void finaliseAtUnload(void *) {
  dll_final_unix();
}

// Both hooks run inside the host's dlopen, dlclose or exit: they leave its
// errno as they found it.
extern "C" void dll_init_unix(void) {
  int savedErrno = errno;
  mainThreadId = pthread_self();
  dictionaryInit();
  // Without the thread-storage key no thread can keep a context: tracing is
  // off, and vdLogLevel says so.
  if (dll_Init() != 0) dll_Final();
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
    pthread_key_delete(tlsIndex);
  }
  tlsThreadFinalize = nullptr;
  int folder = logFolderFd.exchange(-1, std::memory_order_relaxed);
  if (folder >= 0) logDescriptorClose(folder);
  errno = savedErrno;
}

__attribute__((constructor)) static void loadLibrary(void) {
  dll_init_unix();
}
