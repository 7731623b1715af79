// tests/reliability/fault_fixture.cc: a process that traces through the engine
// while a test kills it or fails its system calls from outside (strace).
//
//   fault_fixture FOLDER
//
// Traces calls, messages, number and byte parameters, protected buffers and
// blocks larger than the rewrite's copy buffer into FOLDER, with a maximum
// file size of 40000 bytes, until its file has been rewritten twice, then a
// little more. Prints "rewrites R iterations I" and exits 0; exits 3 when a
// trace operation changed errno. The engine is linked in directly, so the
// maximum can be this small and a kill sweep over every write stays short.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KUVLog/log_internal.h"
#include "tests/reliability/fixture_secret.h"

namespace {

constexpr int32_t kMaxFileSize = 40000;
constexpr int kErrnoSentinel = 4242;

// Runs one trace operation and ends the process if it touched errno.
template <typename Operation>
void traced(Operation operation) {
  errno = kErrnoSentinel;
  operation();
  if (errno != kErrnoSentinel) {
    fprintf(stderr, "a trace operation changed errno to %d\n", errno);
    _exit(3);
  }
}

void iteration(int i, const std::vector<uint8_t> &data) {
  static const char *const names[] = {"Open", "Read", "Write", "Close"};
  int64_t call = 0;
  traced([&] { call = vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "fixture", names[i % 4], 0); });
  traced([&] { vdLogNumber(call, "i", LOG_TYPE_DEC, static_cast<uint32_t>(i)); });
  traced([&] { vdLogBuffer(call, "data", LOG_TYPE_BYTES, data.data(), 40 + (i * 37) % 300); });
  traced([&] { vdLogEnterFunction_Execute(call); });

  if (i % 3 == 0) {
    int64_t inner = 0;
    traced([&] { inner = vdLogEnterFunction_PrepareEx(LOG_LEVEL_INFO, "fixture", "Inner", 0); });
    traced([&] { vdLogEnterFunction_Execute(inner); });
    traced([&] { vdLogOutput_Execute(vdLogOutput_PrepareEx(LOG_LEVEL_INFO), "inner step"); });
    traced([&] { vdLogLeaveFunction_Execute(inner, 0); });
  }
  if (i % 10 == 5) {
    traced([&] {
      vdLogBuffer(call, "pin", LOG_TYPE_BYTES | LOG_TYPE_SECURE, kFixtureSecret,
                  static_cast<int32_t>(strlen(kFixtureSecret)));
    });
  }
  intptr_t gate = 0;
  traced([&] { gate = vdLogOutput_PrepareEx(LOG_LEVEL_INFO); });
  if (i % 25 == 12) {
    // One block larger than the copy buffer and than the space a rewrite
    // frees in front of it.
    for (int k = 0; k < 3; k++)
      traced([&] { vdLogBuffer(gate, "bulk", LOG_TYPE_BYTES, data.data(), 9000); });
    traced([&] { vdLogOutput_Execute(gate, "bulk message"); });
  } else {
    traced([&] { vdLogNumber(gate, "step", LOG_TYPE_HEX, static_cast<uint32_t>(i * 7919)); });
    traced([&] { vdLogOutput_Execute(gate, ("message " + std::to_string(i % 40)).c_str()); });
  }
  traced([&] { vdLogLeaveFunction_Execute(call, static_cast<uint32_t>(i % 7)); });
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fault_fixture FOLDER\n");
    return 2;
  }
  if (init_openssl_crypto() == 0 || registerTls(thread_Final) != 0) {
    fprintf(stderr, "cannot start the engine\n");
    return 2;
  }
  snprintf(logFolder, sizeof logFolder, "%s", argv[1]);
  snprintf(logProcessName, sizeof logProcessName, "fault_fixture");
  logMaxFileSize = kMaxFileSize;
  logDeadLine = -1;
  logEnabled.store(1);

  std::vector<uint8_t> data(9000);
  for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(k * 13 + 7);

  int rewrites = 0, i = 0, after = -1;
  int32_t lastSize = 0;
  for (; i < 2000 && (after < 0 || i < after); i++) {
    iteration(i, data);
    const LogThread *context = tlsGet();
    if (context == nullptr) continue;  // every write failed so far: nothing to follow
    if (context->fileSize < lastSize && ++rewrites == 2) after = i + 20;
    lastSize = context->fileSize;
  }
  printf("rewrites %d iterations %d\n", rewrites, i);
  fflush(stdout);
  log_TlsFinalize(tlsGet());
  tlsSet(nullptr);
  return 0;
}
