// TOOL/tool_assert.h: the tool library's precondition check.
//
// A broken precondition stops the process through the standard assertion,
// naming the source "TOOL/Tool" and the expression as written in `text`. It is
// active in every build type: NDEBUG does not remove it.
#ifndef TOOL_TOOL_ASSERT_H
#define TOOL_TOOL_ASSERT_H

// glibc declares its assertion routine only without NDEBUG.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

#define TOOL_ASSERT(condition, text) \
  ((condition) ? (void)0 : __assert_fail(text, "TOOL/Tool", __LINE__, __func__))

#endif  // TOOL_TOOL_ASSERT_H
