// tests/client/client_absent_test.cc: the binding of a program that finds no
// library, neither by the loader's search nor in its own folder. Every wrapper
// must call nothing, give its neutral value and leave errno alone.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>

#include "KUVLog/client/kuvLog.h"
#include "client_fixture.h"

namespace {

// Calls each wrapper in a process where the binding finds no library, and checks that it returns a
// fixed neutral value, leaves errno alone and runs no callback. The table pairs every call with
// its expected value, and one test walks it twice inside a forked child. Binding state is
// process-wide and settles on the first wrapper call that needs it, so each test does its calls in
// a child and the parent stays unbound for the next one.
int structCalls = 0;
// Given to the two struct rows as their callback; a wrapper that ran it by itself, with no library
// behind it, would raise the count.
void countStruct(intptr_t, const void *, uint32_t) {
  ++structCalls;
}

struct Row {
  const char *wrapper;
  // Widened to int64_t so that one table holds wrappers of different return types; void wrappers
  // use the comma operator to yield 0.
  std::function<int64_t()> call;
  // Compared after widening, so signedness counts: 0x80000005 must arrive as 2147483653, and a
  // signed 32-bit result would arrive as -2147483643 and fail.
  int64_t neutral;
};

const char kText[] = "text";
const int kObject = 1;

// The first row settles the binding, so the rows after it already run in the absent state. Keep a
// wrapper that binds in first place: the leave call with handle 0 would not.
const Row kRows[] = {
    {"kuvLog_ver", [] { return kuvLog_ver(); }, 0},
    {"kuvLogLevel", [] { return kuvLogLevel(); }, 0x7FFFFFFF},
    {"kuvLogEnter_Pre", [] { return kuvLogEnter_Pre(0x7FFFFFFF, "m", "c", 1); }, 0},
    {"kuvLogEnter_Pre_NoType", [] { return kuvLogEnter_Pre_NoType(2, "m", "c"); }, 0},
    {"kuvLogEnter_Pre_Info", [] { return kuvLogEnter_Pre_Info("m", "c", 1); }, 0},
    {"kuvLogEnter_Pre_Info_NoType", [] { return kuvLogEnter_Pre_Info_NoType("m", "c"); }, 0},
    {"kuvLogEnter_Pre_Info_CKR", [] { return kuvLogEnter_Pre_Info_CKR("m", "c"); }, 0},
    {"kuvLogEnter_Pre_Warn", [] { return kuvLogEnter_Pre_Warn("m", "c", 1); }, 0},
    {"kuvLogEnter_Pre_Warn_NoType", [] { return kuvLogEnter_Pre_Warn_NoType("m", "c"); }, 0},
    {"kuvLogEnter_Pre_Err", [] { return kuvLogEnter_Pre_Err("m", "c", 1); }, 0},
    {"kuvLogEnter_Pre_Err_NoType", [] { return kuvLogEnter_Pre_Err_NoType("m", "c"); }, 0},
    {"kuvLogEnter_Pre_Verb", [] { return kuvLogEnter_Pre_Verb("m", "c", 1); }, 0},
    {"kuvLogEnter_Pre_Verb_NoType", [] { return kuvLogEnter_Pre_Verb_NoType("m", "c"); }, 0},
    {"kuvLogEnter_Exec", [] { return kuvLogEnter_Exec(0x10002), int64_t{0}; }, 0},
    {"kuvLogLeave", [] { return int64_t{kuvLogLeave(0x10002, 0x80000005u)}; }, 0x80000005},
    {"kuvLogLeave handle 0", [] { return int64_t{kuvLogLeave(0, 7)}; }, 7},
    // 0x7FFFFFFF passes the not-bound threshold itself: still nothing is called.
    {"kuvLog_Exec", [] { return kuvLog_Exec(0x7FFFFFFF, 1, kText), int64_t{0}; }, 0},
    {"kuvLog_Exec_Info", [] { return kuvLog_Exec_Info(1, kText), int64_t{0}; }, 0},
    {"kuvLog_Exec_Warn", [] { return kuvLog_Exec_Warn(1, kText), int64_t{0}; }, 0},
    {"kuvLog_Exec_Err", [] { return kuvLog_Exec_Err(1, kText), int64_t{0}; }, 0},
    {"kuvLog_Exec_Verb", [] { return kuvLog_Exec_Verb(1, kText), int64_t{0}; }, 0},
    {"kuvLogBuf", [] { return int64_t{kuvLogBuf(1, "n", 9, kText, 4)}; }, 0},
    {"kuvLogBuf_bytes", [] { return int64_t{kuvLogBuf_bytes(1, "n", kText, 4)}; }, 0},
    {"kuvLogBuf_bytes_s", [] { return int64_t{kuvLogBuf_bytes_s(1, "n", kText, 4)}; }, 0},
    {"kuvLogBuf_chars", [] { return int64_t{kuvLogBuf_chars(1, "n", kText, 4)}; }, 0},
    {"kuvLogBuf_chars_s", [] { return int64_t{kuvLogBuf_chars_s(1, "n", kText, 4)}; }, 0},
    {"kuvLogBuf_str", [] { return int64_t{kuvLogBuf_str(1, "n", kText)}; }, 0},
    {"kuvLogBuf_str_s", [] { return int64_t{kuvLogBuf_str_s(1, "n", nullptr)}; }, 0},
    {"kuvLogBuf_strn", [] { return int64_t{kuvLogBuf_strn(1, "n", kText, 2)}; }, 0},
    {"kuvLogBuf_strn_s", [] { return int64_t{kuvLogBuf_strn_s(1, "n", kText, -1)}; }, 0},
    {"kuvLogNum", [] { return int64_t{kuvLogNum(1, "n", 3, 5)}; }, 0},
    {"kuvLogNum_hex", [] { return int64_t{kuvLogNum_hex(1, "n", 5)}; }, 0},
    {"kuvLogNum_dec", [] { return int64_t{kuvLogNum_dec(1, "n", 5)}; }, 0},
    {"kuvLogNum_ptr", [] { return int64_t{kuvLogNum_ptr(1, "n", &kObject)}; }, 0},
    {"kuvLogEnable", [] { return int64_t{kuvLogEnable(0, 1)}; }, 0},
    {"kuvLogStruct", [] { return int64_t{kuvLogStruct(1, "n", countStruct, &kObject, 4)}; }, 0},
    {"kuvLogStruct_NoSize",
     [] { return int64_t{kuvLogStruct_NoSize(1, "n", countStruct, &kObject)}; }, 0},
};

// Run twice over: the first call binds (to nothing), the later ones must give
// the same without looking again.
TEST(ClientAbsentTest, EveryWrapperGivesItsNeutralValue) {
  inFreshProcess([] {
    ASSERT_EQ(kuvLog_version, KUVLOG_STATE_UNBOUND);
    for (int round = 0; round < 2; ++round) {
      for (const Row &row : kRows) {
        // An arbitrary marker, set again before each call so that a change is blamed on the right
        // wrapper.
        errno = 4321;
        EXPECT_EQ(row.call(), row.neutral) << row.wrapper;
        EXPECT_EQ(errno, 4321) << row.wrapper << " changed errno";
        EXPECT_EQ(kuvLog_version, KUVLOG_STATE_ABSENT) << row.wrapper;
      }
    }
    // Must be checked inside the child: the parent has its own copy of the counter, which stays 0
    // whatever happens here.
    EXPECT_EQ(structCalls, 0);
    EXPECT_EQ(kuvLog_LoadFromModule(), nullptr) << "no library beside this program";
  });
}

// A zero handle means the call was not traced: nothing to close, no binding.
TEST(ClientAbsentTest, LeaveWithHandleZeroDoesNotBind) {
  inFreshProcess([] {
    // Has to be the first wrapper call in this child, since an earlier one could have settled the
    // state that the next check expects to be unbound.
    EXPECT_EQ(kuvLogLeave(0, 0xE0), 0xE0u);
    EXPECT_EQ(kuvLog_version, KUVLOG_STATE_UNBOUND);
  });
}

}  // namespace
