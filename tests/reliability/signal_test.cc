// tests/reliability/signal_test.cc: a signal handler that traces while the
// thread it interrupted is inside a trace operation, with the sandbox library
// in a fresh process.
//
// Nothing promises tracing from a handler, but the host must never crash and
// the file must stay whole: an operation that interrupts another on the same
// thread does nothing and leaves errno alone. One that runs while the thread
// is between operations traces as usual.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/reliability/trace_check.h"
#include "tests/scenario/scenario.h"

namespace {

using scenario::report;

const scenario::Api *handlerApi = nullptr;
std::atomic<int64_t> handled{0};
std::atomic<int64_t> errnoChanged{0};

// A whole traced call with a message, each operation checked for errno.
void traceAll(const scenario::Api &api, const char *outer, const char *message,
              std::atomic<int64_t> *errnoCount) {
  auto check = [&] {
    if (errnoCount != nullptr && errno != 4321) *errnoCount += 1;
    errno = 4321;
  };
  errno = 4321;
  int64_t call = api.vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, outer, "C_Sign", 0);
  check();
  api.vdLogNumber(call, "hSession", LOG_TYPE_HEX, 0x2a000);
  check();
  static const uint8_t data[64] = {1, 2, 3};
  api.vdLogBuffer(call, "pData", LOG_TYPE_BYTES, data, sizeof data);
  check();
  api.vdLogEnterFunction_Execute(call);
  check();
  api.vdLogOutput_Execute(1, message);
  check();
  api.vdLogLeaveFunction_Execute(call, 0x150);
  check();
}

void onSignal(int) {
  const int saved = errno;
  handled += 1;
  traceAll(*handlerApi, "handler", "from the handler", &errnoChanged);
  errno = saved;
}

TEST(SignalHandler, TracingFromAHandlerLeavesTheInterruptedOperationAndTheFileWhole) {
  constexpr int kCalls = 20000;
  scenario::Settings settings;
  settings.machine = "[Log]\nEnabled=1\n";
  scenario::Result r = scenario::run(settings, [] {
    scenario::Library lib;
    handlerApi = &lib.api;
    // Both call paths once before the signals, so that the names are
    // defined and the handler's operations find them in place.
    traceAll(lib.api, "handler", "from the handler", nullptr);
    traceAll(lib.api, "main", "main step", nullptr);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    SCENARIO_CHECK(sigaction(SIGUSR1, &action, nullptr) == 0);

    const pthread_t tracer = pthread_self();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const struct timespec pause = {0, 2000};
      while (!stop.load()) {
        pthread_kill(tracer, SIGUSR1);
        nanosleep(&pause, nullptr);
      }
    });
    for (int i = 0; i < kCalls; i++) {
      traceAll(lib.api, "main", "main step", nullptr);
      // Some work of the host's own, where a signal finds no operation running.
      for (int spin = 0; spin < 2000; spin++) asm volatile("");
    }
    stop = true;
    sender.join();
    // One signal for certain between two operations (on a loaded machine the
    // sender's may all land inside them): its handler traces as usual.
    raise(SIGUSR1);
    signal(SIGUSR1, SIG_IGN);
    report("handled", handled.load());
    report("errno changed", errnoChanged.load());
  });
  ASSERT_TRUE(r.ok()) << r.failure << " (status " << r.status << ")";
  SCOPED_TRACE("signals handled: " + r.value("handled"));
  EXPECT_GT(r.number("handled"), 0);
  EXPECT_EQ(r.number("errno changed"), 0);
  const std::vector<std::filesystem::path> files = r.traceFiles();
  ASSERT_EQ(files.size(), 1u);
  const reliability::TraceSummary s = reliability::summarize(files[0].string());
  EXPECT_EQ(s.damage, "");
  // Every message of the interrupted thread is there; the handler's own got
  // in whenever it came between two operations.
  EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(), "main step"), kCalls + 1);
  const auto fromHandler = std::count(s.messages.begin(), s.messages.end(), "from the handler");
  EXPECT_GT(fromHandler, 1);
  EXPECT_LE(fromHandler, r.number("handled") + 1);
}

}  // namespace
