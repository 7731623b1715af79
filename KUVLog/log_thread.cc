// KUVLog/log_thread.cc: the trace context of each thread, from its creation
// with the thread's trace file to its release when the thread ends.
//
// Also the thread's clock and the enable-window tests. Pending records,
// strings and the writing of blocks live in their own files.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

int openTraceFile(void) {
  char path[LOG_PATH_SIZE];
  int length = snprintf(path, sizeof path, "%s/%s D%08X P%d T%d.trc", logFolder, logProcessName,
                        static_cast<uint32_t>(std_time()), static_cast<int>(getpid()),
                        static_cast<int32_t>(logThreadId()));
  // A cut name would be another path: no file rather than a wrong one.
  if (length < 0 || length >= static_cast<int>(sizeof path)) return 0;
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return 0;
  if (fd == 0) {
    // Descriptor 0 means "no file" here: move the file off it so that it is
    // neither lost nor left holding the slot of the standard input.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved < 0 ? 0 : moved;
  }
  return fd;
}

}  // namespace

extern "C" {

LogThread *tlsGet(void) {
  if (pthread_equal(pthread_self(), mainThreadId)) return mainTlsData;
  if (tlsThreadFinalize == nullptr) return nullptr;
  return static_cast<LogThread *>(pthread_getspecific(tlsIndex));
}

void tlsSet(LogThread *context) {
  if (pthread_equal(pthread_self(), mainThreadId)) {
    mainTlsData = context;
  } else if (tlsThreadFinalize != nullptr) {
    pthread_setspecific(tlsIndex, context);
  }
}

int registerTls(void (*finaliser)(void *)) {
  tlsThreadFinalize = finaliser;
  int result = pthread_key_create(&tlsIndex, finaliser);
  // Without the key no context could ever be released: none is made.
  if (result != 0) tlsThreadFinalize = nullptr;
  return result;
}

LogThread *getLogThread(void) {
  LogThread *context = tlsGet();
  if (logEnabled.load(std::memory_order_relaxed) == 0) return nullptr;
  if (context != nullptr) return context;
  if (tlsThreadFinalize == nullptr) return nullptr;

  if (logDeadLine == -1 || std_time() < logDeadLine) {
    logEnabled.store(1, std::memory_order_relaxed);
  } else {
    logEnabled.store(0, std::memory_order_relaxed);
    return nullptr;
  }

  const int fd = openTraceFile();
  if (fd == 0) return nullptr;
  context = static_cast<LogThread *>(std_calloc(1, sizeof(LogThread)));
  if (context == nullptr) {
    close(fd);
    return nullptr;
  }
  context->fd = fd;
  context->enabled = 1;
  htInit(&context->strings);
  context->startLocalTime = std_local_time_ms();
  context->startTimer = std_timer_ms();
  context->timeLast = static_cast<uint32_t>(context->startTimer);

  BlockBuffer label;
  blockLabel(&label, context->startLocalTime, context->timeLast);
  const struct iovec piece = {label.data, static_cast<size_t>(label.fill)};
  // A file must begin with its label; without one it is given up.
  if (logWriteBlock(context, &piece, 1) == 0) {
    log_TlsFinalize(context);
    return nullptr;
  }
  tlsSet(context);
  if (tlsGet() != context) {
    log_TlsFinalize(context);
    return nullptr;
  }
  return context;
}

int getTimer(LogThread *context) {
  const int64_t now = std_timer_ms();
  context->timeNow = static_cast<uint32_t>(now);
  if (logDeadLine == -1) return 1;
  // The deadline counts UTC epoch seconds, and so does the timer.
  const int32_t open = now / 1000 < logDeadLine ? 1 : 0;
  logEnabled.store(open, std::memory_order_relaxed);
  return open;
}

void log_TlsFinalize(LogThread *context) {
  if (context == nullptr) return;
  logSealRelease(context);
  std_zeroMem(context->keySchedule, LOG_KEY_SCHEDULE_SIZE);
  if (context->fd != 0) {
    close(context->fd);
    context->fd = 0;
  }
  logDropPending(context);
  htFree(&context->strings);
  std_free_ex(context, 1);
}

void thread_Final(void *context) {
  LogErrnoGuard keepErrno;
  log_TlsFinalize(static_cast<LogThread *>(context));
}

}  // extern "C"
