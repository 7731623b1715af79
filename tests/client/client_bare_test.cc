// tests/client/client_bare_test.cc: the binding of a program that finds the
// fake library by its bare name (the fake's folder is on this program's run
// path), compiled as C++. Checks what each wrapper passes to which operation.
#include <errno.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KUVLog/client/kuvLog.h"
#include "client_fixture.h"

namespace {

// Checks, against a fake library that records its calls, which operation each wrapper calls, with
// which arguments, and what it returns. One function builds the table of expected calls, and a
// single test replays it row by row, clearing the record before each. Other tests cover how the
// binding comes about: by bare name, not at all for a zero handle, and once when threads race.
// Each test runs in a forked child, because binding happens once per process.
const char kFake[] = FAKE_PATH;

// Turns an address into the int64_t form in which the fake records arguments. Comparing addresses
// shows that a wrapper passed the caller's own pointer on, not a copy of the text.
int64_t P(const void *pointer) {
  return reinterpret_cast<intptr_t>(pointer);
}

// The fake behind this program's binding, with its answers set; binds.
FakeLogState *boundFake() {
  if (kuvLog_ver() != KUVLOG_STATE_BOUND) return nullptr;
  // Starts from a bound function pointer and looks up the file that holds it, so the record
  // belongs to the very library the wrappers call.
  FakeLogState *fake = loadedFake(fileOf(reinterpret_cast<void *>(kuvLog_api.level)));
  if (fake == nullptr) return nullptr;
  // With the threshold at 1, the Warn (1) and Err (2) wrappers reach the output operation, while
  // Info (0) and Verb (-1) stop after asking for the level.
  fake->level = LOG_LEVEL_WARN;
  fake->handle = 0x30002;
  // Differs from the 0x80000005 passed in the leave row, so a wrapper that returned the library's
  // answer instead of the module's would fail.
  fake->leaveResult = 0xDEAD;
  fake->enablePrevious = 1;
  // Expected from the buffer, number and struct rows. Being nonzero, it cannot be mistaken for the
  // 0 these wrappers give without a library.
  fake->paramResult = 7;
  return fake;
}

TEST(ClientBareTest, BindsByBareName) {
  inFreshProcess([] {
    ASSERT_EQ(kuvLog_version, KUVLOG_STATE_UNBOUND);
    errno = 4321;
    EXPECT_EQ(kuvLog_ver(), KUVLOG_STATE_BOUND);
    EXPECT_EQ(errno, 4321) << "binding changed errno";
    EXPECT_EQ(kuvLog_version, KUVLOG_STATE_BOUND);
    // Both sides are canonical paths, so a symbolic link on the run path does not make the
    // comparison fail.
    EXPECT_EQ(fileOf(reinterpret_cast<void *>(kuvLog_api.enterPrepareEx)), canonicalPath(kFake));
    // The search beside the program finds nothing, so the binding above must have come from the
    // loader's own search.
    EXPECT_EQ(kuvLog_LoadFromModule(), nullptr) << "no library beside this program";
  });
}

TEST(ClientBareTest, LeaveWithHandleZeroDoesNotBind) {
  inFreshProcess([] {
    EXPECT_EQ(kuvLogLeave(0, 0xE0), 0xE0u);
    EXPECT_EQ(kuvLog_version, KUVLOG_STATE_UNBOUND);
    // This lookup only asks for an already loaded library and never loads one, so the check does
    // not disturb what it measures.
    EXPECT_EQ(loadedFake(kFake), nullptr) << "the library was opened";
  });
}

struct Expected {
  const char *function;
  // Compared as a whole vector, so a missing or extra argument fails as well as a wrong value.
  std::vector<int64_t> arguments;
};

struct Row {
  const char *wrapper;
  std::function<int64_t()> call;
  std::vector<Expected> calls;  // in order
  int64_t result;
};

// Named arrays rather than literals repeated in the rows: each has one address, which the call and
// the expected arguments share.
const char kOuter[] = "module";
const char kCall[] = "Call";
const char kName[] = "name";
const char kText[] = "abcdef";
// Has no NUL, so the strn row with maximum 3 passes only by stopping at the maximum; looking for a
// terminator would run past the array.
const char kUnterminated[3] = {'x', 'y', 'z'};
// Some rows pass this with sizes 17 and 24, beyond its four bytes, so nothing behind the wrappers
// may read through the pointer.
const unsigned char kData[4] = {1, 2, 3, 4};
void structCallback(intptr_t, const void *, uint32_t) {}
// Never dereferenced. It has bits set in both halves to show that the pointer wrapper passes only
// the low 32 bits, 0x9ABCDEF0.
const void *const kPointer = reinterpret_cast<const void *>(uintptr_t{0x123456789ABCDEF0});

std::vector<Row> wrapperRows() {
  const int64_t o = P(kOuter), c = P(kCall), n = P(kName), t = P(kText), d = P(kData);
  const int64_t cb = P(reinterpret_cast<const void *>(&structCallback)), obj = P(&kData);
  // Every enter-prepare wrapper ends in this one operation. They differ in the level, from -1 for
  // Verb to 2 for Err, and in the type, which is cut to 8 bits: 0x1FF arrives as 0xFF and 0x123 as
  // 0x23. The NoType forms pass 0.
  const char *enter = "vdLogEnterFunction_PrepareEx";
  // In the buffer rows the _s forms set the top bit of the format, so 9 becomes 0x80000009,
  // expected as a positive number. The strn length is the smaller of text length and maximum:
  // "abcdef" gives 3 for 3, 6 for 100 and 0 for 0, while -1 means no limit and gives 6. A null
  // text gives length 0.
  return {
      {"kuvLogLevel", [] { return kuvLogLevel(); }, {{"vdLogLevel", {}}}, LOG_LEVEL_WARN},
      {"kuvLogEnter_Pre",
       [] { return kuvLogEnter_Pre(2, kOuter, kCall, 0x1FF); },
       {{enter, {2, o, c, 0xFF}}},
       0x30002},
      {"kuvLogEnter_Pre_NoType",
       [] { return kuvLogEnter_Pre_NoType(-1, kOuter, kCall); },
       {{enter, {-1, o, c, 0}}},
       0x30002},
      {"kuvLogEnter_Pre_Info",
       [] { return kuvLogEnter_Pre_Info(kOuter, kCall, 0x123); },
       {{enter, {0, o, c, 0x23}}},
       0x30002},
      {"kuvLogEnter_Pre_Info_NoType",
       [] { return kuvLogEnter_Pre_Info_NoType(kOuter, kCall); },
       {{enter, {0, o, c, 0}}},
       0x30002},
      {"kuvLogEnter_Pre_Info_CKR",
       [] { return kuvLogEnter_Pre_Info_CKR(kOuter, kCall); },
       {{enter, {0, o, c, 1}}},
       0x30002},
      {"kuvLogEnter_Pre_Warn",
       [] { return kuvLogEnter_Pre_Warn(kOuter, kCall, 0xFFFFFFFF); },
       {{enter, {1, o, c, 0xFF}}},
       0x30002},
      {"kuvLogEnter_Pre_Warn_NoType",
       [] { return kuvLogEnter_Pre_Warn_NoType(kOuter, kCall); },
       {{enter, {1, o, c, 0}}},
       0x30002},
      {"kuvLogEnter_Pre_Err",
       [] { return kuvLogEnter_Pre_Err(kOuter, kCall, 5); },
       {{enter, {2, o, c, 5}}},
       0x30002},
      {"kuvLogEnter_Pre_Err_NoType",
       [] { return kuvLogEnter_Pre_Err_NoType(kOuter, kCall); },
       {{enter, {2, o, c, 0}}},
       0x30002},
      {"kuvLogEnter_Pre_Verb",
       [] { return kuvLogEnter_Pre_Verb(kOuter, kCall, 5); },
       {{enter, {-1, o, c, 5}}},
       0x30002},
      {"kuvLogEnter_Pre_Verb_NoType",
       [] { return kuvLogEnter_Pre_Verb_NoType(kOuter, kCall); },
       {{enter, {-1, o, c, 0}}},
       0x30002},
      {"kuvLogEnter_Exec",
       [] { return kuvLogEnter_Exec(0x30002), int64_t{0}; },
       {{"vdLogEnterFunction_Execute", {0x30002}}},
       0},
      // The module's own result comes back, whatever the library answers.
      {"kuvLogLeave",
       [] { return int64_t{kuvLogLeave(0x30002, 0x80000005u)}; },
       {{"vdLogLeaveFunction_Execute", {0x30002, 0x80000005}}},
       0x80000005},
      // The fake's threshold is LOG_LEVEL_WARN (1): the wrapper decides.
      {"kuvLog_Exec at the threshold",
       [] { return kuvLog_Exec(1, 9, kText), int64_t{0}; },
       {{"vdLogLevel", {}}, {"vdLogOutput_Execute", {9, t}}},
       0},
      {"kuvLog_Exec below the threshold",
       [] { return kuvLog_Exec(0, 9, kText), int64_t{0}; },
       {{"vdLogLevel", {}}},
       0},
      {"kuvLog_Exec_Info",
       [] { return kuvLog_Exec_Info(9, kText), int64_t{0}; },
       {{"vdLogLevel", {}}},
       0},
      {"kuvLog_Exec_Warn",
       [] { return kuvLog_Exec_Warn(9, kText), int64_t{0}; },
       {{"vdLogLevel", {}}, {"vdLogOutput_Execute", {9, t}}},
       0},
      {"kuvLog_Exec_Err",
       [] { return kuvLog_Exec_Err(9, nullptr), int64_t{0}; },
       {{"vdLogLevel", {}}, {"vdLogOutput_Execute", {9, 0}}},
       0},
      {"kuvLog_Exec_Verb",
       [] { return kuvLog_Exec_Verb(9, kText), int64_t{0}; },
       {{"vdLogLevel", {}}},
       0},
      {"kuvLogBuf",
       [] { return int64_t{kuvLogBuf(3, kName, 0x00050009, kData, 17)}; },
       {{"vdLogBuffer", {3, n, 0x00050009, d, 17}}},
       7},
      {"kuvLogBuf_bytes",
       [] { return int64_t{kuvLogBuf_bytes(3, kName, kData, 4)}; },
       {{"vdLogBuffer", {3, n, 9, d, 4}}},
       7},
      {"kuvLogBuf_bytes_s",
       [] { return int64_t{kuvLogBuf_bytes_s(3, kName, kData, 4)}; },
       {{"vdLogBuffer", {3, n, 0x80000009, d, 4}}},
       7},
      {"kuvLogBuf_chars",
       [] { return int64_t{kuvLogBuf_chars(3, kName, kData, -2)}; },
       {{"vdLogBuffer", {3, n, 8, d, -2}}},
       7},
      {"kuvLogBuf_chars_s",
       [] { return int64_t{kuvLogBuf_chars_s(3, kName, kData, 4)}; },
       {{"vdLogBuffer", {3, n, 0x80000008, d, 4}}},
       7},
      {"kuvLogBuf_str",
       [] { return int64_t{kuvLogBuf_str(3, kName, kText)}; },
       {{"vdLogBuffer", {3, n, 8, t, 6}}},
       7},
      {"kuvLogBuf_str null",
       [] { return int64_t{kuvLogBuf_str(3, kName, nullptr)}; },
       {{"vdLogBuffer", {3, n, 8, 0, 0}}},
       7},
      {"kuvLogBuf_str_s",
       [] { return int64_t{kuvLogBuf_str_s(3, kName, kText)}; },
       {{"vdLogBuffer", {3, n, 0x80000008, t, 6}}},
       7},
      {"kuvLogBuf_strn shorter maximum",
       [] { return int64_t{kuvLogBuf_strn(3, kName, kText, 3)}; },
       {{"vdLogBuffer", {3, n, 8, t, 3}}},
       7},
      {"kuvLogBuf_strn longer maximum",
       [] { return int64_t{kuvLogBuf_strn(3, kName, kText, 100)}; },
       {{"vdLogBuffer", {3, n, 8, t, 6}}},
       7},
      {"kuvLogBuf_strn unterminated",
       [] { return int64_t{kuvLogBuf_strn(3, kName, kUnterminated, 3)}; },
       {{"vdLogBuffer", {3, n, 8, P(kUnterminated), 3}}},
       7},
      {"kuvLogBuf_strn maximum 0",
       [] { return int64_t{kuvLogBuf_strn(3, kName, kText, 0)}; },
       {{"vdLogBuffer", {3, n, 8, t, 0}}},
       7},
      {"kuvLogBuf_strn no limit",
       [] { return int64_t{kuvLogBuf_strn(3, kName, kText, -1)}; },
       {{"vdLogBuffer", {3, n, 8, t, 6}}},
       7},
      {"kuvLogBuf_strn null",
       [] { return int64_t{kuvLogBuf_strn(3, kName, nullptr, 5)}; },
       {{"vdLogBuffer", {3, n, 8, 0, 0}}},
       7},
      {"kuvLogBuf_strn_s",
       [] { return int64_t{kuvLogBuf_strn_s(3, kName, kText, 3)}; },
       {{"vdLogBuffer", {3, n, 0x80000008, t, 3}}},
       7},
      {"kuvLogNum",
       [] { return int64_t{kuvLogNum(3, kName, 0x00050003, 0xFFFFFFFF)}; },
       {{"vdLogNumber", {3, n, 0x00050003, 0xFFFFFFFF}}},
       7},
      {"kuvLogNum_hex",
       [] { return int64_t{kuvLogNum_hex(3, kName, 0x1234)}; },
       {{"vdLogNumber", {3, n, 3, 0x1234}}},
       7},
      {"kuvLogNum_dec",
       [] { return int64_t{kuvLogNum_dec(3, kName, 0x80000000)}; },
       {{"vdLogNumber", {3, n, 1, 0x80000000}}},
       7},
      {"kuvLogNum_ptr",
       [] { return int64_t{kuvLogNum_ptr(3, kName, kPointer)}; },
       {{"vdLogNumber", {3, n, 102, 0x9ABCDEF0}}},
       7},
      // The fake sets errno here, as the library may: the wrapper restores it.
      {"kuvLogEnable", [] { return int64_t{kuvLogEnable(5, 0)}; }, {{"vdLogEnable", {5, 0}}}, 1},
      {"kuvLogStruct",
       [] { return int64_t{kuvLogStruct(3, kName, structCallback, &kData, 24)}; },
       {{"vdLogStruct", {3, n, cb, obj, 24}}},
       7},
      {"kuvLogStruct_NoSize",
       [] { return int64_t{kuvLogStruct_NoSize(3, kName, structCallback, &kData)}; },
       {{"vdLogStruct", {3, n, cb, obj, 0}}},
       7},
  };
}

TEST(ClientBareTest, EachWrapperPassesItsArgumentsOn) {
  inFreshProcess([] {
    FakeLogState *fake = boundFake();
    ASSERT_NE(fake, nullptr);
    for (const Row &row : wrapperRows()) {
      // The expected calls are compared from index 0, so the record must be emptied or earlier
      // rows would be counted too.
      fake->count = 0;
      errno = 4321;
      EXPECT_EQ(row.call(), row.result) << row.wrapper;
      EXPECT_EQ(errno, 4321) << row.wrapper << " changed errno";
      // Stops the test on a wrong count, because the loop below would otherwise read entries that
      // this row did not write.
      ASSERT_EQ(fake->count, static_cast<int32_t>(row.calls.size())) << row.wrapper;
      for (size_t i = 0; i < row.calls.size(); ++i) {
        const FakeLogCall &made = fake->calls[i];
        const Expected &expected = row.calls[i];
        EXPECT_STREQ(made.function, expected.function) << row.wrapper;
        // Only the first argumentCount entries belong to this call, so just those are copied for
        // the comparison.
        std::vector<int64_t> arguments(made.arguments, made.arguments + made.argumentCount);
        EXPECT_EQ(arguments, expected.arguments) << row.wrapper << " calling " << made.function;
      }
    }
  });
}

// Eight threads make their first wrapper call at once: one binds, the others
// wait, and every thread sees the finished table.
TEST(ClientBareTest, ThreadsBindingAtOnceSeeOneBinding) {
  inFreshProcess([] {
    constexpr int kThreads = 8;
    // Holds each thread until all eight have arrived, so that their first wrapper calls overlap
    // instead of the first thread binding before the others start.
    std::barrier start(kThreads);
    // Each thread writes only its own element and the arrays are read after the joins, so no lock
    // is needed.
    int64_t handles[kThreads] = {};
    int32_t states[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        handles[i] = kuvLogEnter_Pre_Info(kOuter, kCall, 0);
        states[i] = kuvLog_ver();
      });
    }
    for (std::thread &thread : threads) thread.join();
    // Looks the fake up without setting its answers, since the handles checked below come from its
    // initial state.
    FakeLogState *fake = loadedFake(kFake);
    ASSERT_NE(fake, nullptr);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(states[i], KUVLOG_STATE_BOUND) << i;
      // A wrapper without a library would also return 0, so this alone does not prove that the
      // call got through; the state above and the count below do.
      EXPECT_EQ(handles[i], 0) << i << ": the fake's handle before the test set one";
    }
    // One enter call per thread is expected; the version queries add nothing to the record. The
    // calls all name the same operation, so the order in which threads got there does not matter.
    ASSERT_EQ(fake->count, kThreads) << "every first call reached the library";
    for (int i = 0; i < kThreads; ++i)
      EXPECT_STREQ(fake->calls[i].function, "vdLogEnterFunction_PrepareEx");
  });
}

}  // namespace
