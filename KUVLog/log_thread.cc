// KUVLog/log_thread.cc: the trace context of each thread, from its creation
// with the thread's trace file to its release when the thread ends.
//
// Also the thread's clock and the enable-window tests. Pending records,
// strings and the writing of blocks live in their own files.
#include <unistd.h>

#include "KUVLog/log_internal.h"

namespace {

// In a child made by fork: contexts made before carry the parent's file and
// trace key, so the next trace operation of the child gives them up.
void logAfterForkInChild(void) {
  logProcessId = static_cast<int32_t>(getpid());
  // The forking thread's slot names the parent's context: the child finds it
  // again through tlsGet, which gives it up.
  logTls.context = nullptr;
}

}  // namespace

extern "C" {

constinit thread_local LogTls logTls = {nullptr, 0, nullptr};

LogThread *tlsGet(void) {
  if (pthread_equal(pthread_self(), mainThreadId)) return mainTlsData;
  if (tlsThreadFinalize == nullptr) return nullptr;
  return static_cast<LogThread *>(pthread_getspecific(tlsIndex));
}

void tlsSet(LogThread *context) {
  LogThread *stored = nullptr;
  if (pthread_equal(pthread_self(), mainThreadId)) {
    mainTlsData = context;
    stored = context;
  } else if (tlsThreadFinalize != nullptr && pthread_setspecific(tlsIndex, context) == 0) {
    stored = context;
  }
  logTls.context = stored;
}

int registerTls(void (*finaliser)(void *)) {
  static std::atomic<bool> forkHandled{false};
  logProcessId = static_cast<int32_t>(getpid());
  if (!forkHandled.exchange(true)) pthread_atfork(nullptr, nullptr, logAfterForkInChild);
  tlsThreadFinalize = finaliser;
  int result = pthread_key_create(&tlsIndex, finaliser);
  // Without the key no context could ever be released: none is made.
  if (result != 0) tlsThreadFinalize = nullptr;
  return result;
}

LogThread *getLogThread(void) {
  LogThread *context = tlsGet();
  if (context != nullptr && context->pid != logProcessId) {
    // Made before a fork: closing this process's copy of the descriptor
    // leaves the parent's file as it is, and nothing is written through it.
    log_TlsFinalize(context);
    tlsSet(nullptr);
    context = nullptr;
  }
  if (logEnabled.load(std::memory_order_relaxed) == 0) return nullptr;
  if (context != nullptr) return context;
  if (tlsThreadFinalize == nullptr) return nullptr;

  if (logDeadLine == -1 || std_time() < logDeadLine) {
    logEnabled.store(1, std::memory_order_relaxed);
  } else {
    logEnabled.store(0, std::memory_order_relaxed);
    return nullptr;
  }

  // Without a run folder that start-up opened no file can be made.
  if (logFolderFd.load(std::memory_order_relaxed) < 0) return nullptr;
  // Refused for want of descriptors less than a second ago: nothing more,
  // not even a system call, until that second has passed.
  if (logDescriptorMayCreate() == 0) return nullptr;

  // The record first: without memory for it no file is made.
  context = static_cast<LogThread *>(std_calloc(1, sizeof(LogThread)));
  if (context == nullptr) return nullptr;
  logFileLimitRefresh();
  context->pid = logProcessId;
  context->enabled = 1;
  htInitHashed(&context->strings, logStringHash);
  context->startLocalTime = std_local_time_ms();
  context->startTimer = std_timer_ms();
  context->timeLast = static_cast<uint32_t>(context->startTimer);
  context->timeNow = context->timeLast;

  BlockBuffer label;
  blockLabel(&label, context->startLocalTime, context->timeLast);
  // A file must begin with its label: it is made with it, or not at all.
  context->fd = logCreateTraceFile(&label);
  if (context->fd == 0) {
    log_TlsFinalize(context);
    return nullptr;
  }
  context->fileSize = label.fill;
  context->mapMode = logMapped != 0 ? 1 : 0;
  tlsSet(context);
  if (tlsGet() != context) {
    log_TlsFinalize(context);
    return nullptr;
  }
  return context;
}

int getTimer(LogThread *context) {
  const int64_t now = logClockMs(&context->clock);
  context->timeNow = static_cast<uint32_t>(now);
  if (logDeadLine == -1) return 1;
  // The deadline counts UTC epoch seconds, and so does the timer.
  const int32_t open = now / 1000 < logDeadLine ? 1 : 0;
  // Every trace operation of every thread reads logEnabled: a store of the
  // value it holds already would still take its cache line from them all.
  if (logEnabled.load(std::memory_order_relaxed) != open)
    logEnabled.store(open, std::memory_order_relaxed);
  return open;
}

void log_TlsFinalize(LogThread *context) {
  if (context == nullptr) return;
  // The unloading thread may release another thread's (the loading thread's)
  // context: only a slot that names this one is cleared.
  if (logTls.context == context) logTls.context = nullptr;
  logSealRelease(context);
  std_zeroMem(context->keySchedule, LOG_KEY_SCHEDULE_SIZE);
  if (context->fd != 0) {
    logMapRelease(context);
    logDescriptorClose(context->fd);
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
