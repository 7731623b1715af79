// TOOL/platform/tool_platform.h: the hooks that the platform file (platform_<system>.cc)
// defines for the portable files of the tool library.
//
// Private to the library: callers see the platform services of Tool.h. Every
// system call that differs between systems is behind Tool.h's "Platform
// services" or one of these, so a port is one new platform file.
#ifndef TOOL_TOOL_PLATFORM_H
#define TOOL_TOOL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// The wall-clock moment the system started, in epoch seconds and
// microseconds (0-999999), as the kernel records it now. Cannot fail.
void toolBootMoment(int64_t *seconds, int64_t *microseconds);

// Clears `length` bytes with one clear that the compiler may not remove as a
// dead store (the block is released right after).
void toolWipe(void *bytes, size_t length);

#endif  // TOOL_TOOL_PLATFORM_H
