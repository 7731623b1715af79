// bench/client/client_bench.cc: what a call through the client binding costs
// while tracing is off, beside a direct call of the library's operation, the
// unbound no-op, and a binding that tries its compare-and-swap on every call.
// Each from 1, 2, 4 and 8 threads: the cost per call (the CPU column, per
// thread) should stay flat; the compare-and-swap binding's does not.
//
// The sandbox library is loaded in a fresh folder without settings, so tracing
// is off and every call ends at the library's level test.
#include "client_bench.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "KUVLog/client/kuvLog.h"

namespace {

BenchWrappers unbound;
KuvLogEnterPrepareExEntry directEnter = nullptr;
KuvLogLevelEntry directLevel = nullptr;

// The alternative this binding does not take: a compare-and-swap on each
// call, which fails once bound but still takes the shared line exclusively.
alignas(64) int32_t casState = KUVLOG_STATE_BOUND;

int32_t casEveryCallVer() {
  int32_t expected = KUVLOG_STATE_UNBOUND;
  __atomic_compare_exchange_n(&casState, &expected, KUVLOG_STATE_BINDING, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  return __atomic_load_n(&casState, __ATOMIC_ACQUIRE);
}

void BM_EnterBound(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(kuvLogEnter_Pre_Info("bench", "Call", 0));
}

void BM_EnterDirect(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(directEnter(LOG_LEVEL_INFO, "bench", "Call", 0));
}

void BM_EnterUnbound(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(unbound.enter("bench", "Call", 0));
}

void BM_EnterCasEveryCall(benchmark::State &state) {
  for (auto _ : state) {
    int64_t handle =
        casEveryCallVer() > 0 ? directEnter(LOG_LEVEL_INFO, "bench", "Call", 0) : int64_t{0};
    benchmark::DoNotOptimize(handle);
  }
}

// A message: the wrapper asks for the threshold and decides itself.
void BM_MessageBound(benchmark::State &state) {
  for (auto _ : state) kuvLog_Exec_Info(1, "text");
}

void BM_MessageDirect(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(directLevel());
}

void BM_MessageUnbound(benchmark::State &state) {
  for (auto _ : state) unbound.message(1, "text");
}

#define THREADS(bench) BENCHMARK(bench)->Threads(1)->Threads(2)->Threads(4)->Threads(8)
THREADS(BM_EnterBound);
THREADS(BM_EnterDirect);
THREADS(BM_EnterUnbound);
THREADS(BM_EnterCasEveryCall);
THREADS(BM_MessageBound);
THREADS(BM_MessageDirect);
THREADS(BM_MessageUnbound);

// Binds the unbound module first, while no library is loaded; then loads the
// sandbox library, which this program's own binding then finds by its name.
bool setUp() {
  char folder[] = "/tmp/kuvlog-bench-client-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return false;

  void *module = dlopen(UNBOUND_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  auto fill =
      module ? reinterpret_cast<BenchWrappersFn>(dlsym(module, "benchUnboundWrappers")) : nullptr;
  if (fill == nullptr) return false;
  fill(&unbound);
  int32_t unboundState = unbound.ver();

  void *library = dlopen(SANDBOX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  directEnter =
      reinterpret_cast<KuvLogEnterPrepareExEntry>(dlsym(library, "vdLogEnterFunction_PrepareEx"));
  directLevel = reinterpret_cast<KuvLogLevelEntry>(dlsym(library, "vdLogLevel"));
  int32_t boundState = kuvLog_ver();

  benchmark::AddCustomContext("unbound module", unboundState == KUVLOG_STATE_ABSENT
                                                    ? "not bound"
                                                    : "BOUND (a libKUVLog.so is installed)");
  benchmark::AddCustomContext("program", boundState == KUVLOG_STATE_BOUND ? "bound" : "NOT BOUND");
  benchmark::AddCustomContext("tracing",
                              directLevel != nullptr && directLevel() == 0x7FFFFFFF ? "off" : "ON");
  rmdir(folder);
  return directEnter != nullptr && directLevel != nullptr && boundState == KUVLOG_STATE_BOUND;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!setUp()) {
    fprintf(stderr, "bench_client: could not load the sandbox library or the unbound module\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
