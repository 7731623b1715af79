// TOOL/tool_assert.h: the tool library's precondition check.
//
// A broken precondition stops the process through the standard assertion,
// naming the source "TOOL/Tool" and the expression as written in `text`.
#ifndef TOOL_TOOL_ASSERT_H
#define TOOL_TOOL_ASSERT_H

#include <assert.h>

#define TOOL_ASSERT(condition, text) \
  ((condition) ? (void)0 : __assert_fail(text, "TOOL/Tool", __LINE__, __func__))

#endif  // TOOL_TOOL_ASSERT_H
