// KUVLog/log_state.cc: the library-wide trace state.
//
// Start-up writes these before any thread traces; afterwards only logEnabled
// changes. The cryptographic entry points live with the protected buffers.
#include "KUVLog/log_internal.h"

extern "C" {

std::atomic<int32_t> logEnabled{0};
int32_t logLevel = 0;
int32_t logMapped = 0;
int32_t logMaxFileSize = LOG_MIN_FILE_SIZE;
int64_t logDeadLine = -1;
char logFolder[LOG_PATH_SIZE];
char logProcessName[LOG_PATH_SIZE];
std::atomic<int> logFolderFd{-1};
int32_t logProcessId;

pthread_t mainThreadId;
LogThread *mainTlsData;
pthread_key_t tlsIndex;
void (*tlsThreadFinalize)(void *);

}  // extern "C"
