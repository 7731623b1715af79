// KUVLog/platform/log_platform.h: the trace engine's hooks into the operating system,
// the calls that differ from one system to another.
//
// Defined by the one platform file that the build picks for the system,
// log_platform_<system>.cc (log_platform_linux.cc here); a port adds its own
// and changes no other file of the engine. Calls that every POSIX system
// makes alike are made where they are used, not through here. None of these
// keeps state; errno is left as the failed call set it.
#ifndef KUVLOG_LOG_PLATFORM_H
#define KUVLOG_LOG_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// ---------------------------------------------------------------------------
// Platform
// ---------------------------------------------------------------------------

// The short command name the kernel keeps for this process, without a line
// end, into `name` (`size` bytes, NUL included). Returns its length; 0 or
// less when it cannot be read, and then `name` holds nothing to use.
int32_t logPlatformProcessName(char *name, int32_t size);

// How many descriptors numbered below `limit` are open, from the system's
// own listing of them (whose descriptor may count too). `limit` when the
// listing cannot be opened for want of descriptors; -1 when there is none.
int64_t logPlatformOpenDescriptors(int64_t limit);

// A regular file without a name in the open folder `folder`, read-write and
// close-on-exec, that no other process can open meanwhile. The descriptor,
// or -1 when the system or the folder's file system makes no such file.
int logPlatformOpenUnnamed(int folder);
// Gives the file `fd` from logPlatformOpenUnnamed the name `name` in
// `folder`, never replacing what stands there. 0, or -1 with errno: EEXIST
// when the name is taken; ENOENT, EPERM or EOPNOTSUPP when the system gives
// unnamed files no names here (no other name will do either).
int logPlatformNameUnnamed(int fd, int folder, const char *name);

// Up to `length` random bytes from the kernel into `out`, without a device
// file and never waiting for the kernel's pool to fill. Returns how many were
// delivered; 0 when there are none now or the system has no such call.
int32_t logPlatformRandom(uint8_t *out, int32_t length);

// Gives the bytes [from, from + length) of the file `fd` disk blocks without
// changing its size, so that stores into a mapping of them cannot meet a
// full disk. 0, or -1 with errno (EINTR: to be tried again).
int logPlatformReserve(int fd, int64_t from, int64_t length);
// Makes the mapped pages of [address, address + length) present and
// writable now, where the kernel can; nothing changes where it cannot.
// REQUIRES: `address` page-aligned, inside one mapping of a file.
void logPlatformPrefault(void *address, size_t length);
// Keeps the mapping at `address` (`length` bytes) out of any child made by
// fork: the child has nothing mapped there. 0, or -1 when refused.
int logPlatformMapNotInherited(void *address, size_t length);

// Makes the descriptor `to` name what `from` names, close-on-exec, in one
// step: at no moment is `to` closed, so no other thread's open gets its
// number meanwhile. `from` stays open. 0, or -1 with errno.
int logPlatformReplaceDescriptor(int from, int to);

// Marks the file `fd` as being rewritten in place (`held` 1) or no longer
// (0), for readers that follow it while it is written: a write lock on its
// first byte, owned by the open file, that the kernel drops when the process
// dies. 0, or -1 when refused (the trace does not depend on it).
int logPlatformMarkRewrite(int fd, int held);

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

// 1 when the kernel's own wall clock counts with the processor's cycle
// counter, so the counter runs at one rate and in step on every processor;
// 0 otherwise. Reads the system's settings on every call.
int logPlatformCyclesUsable(void);
// 1 when this thread may read the cycle counter: reading it then fails
// nothing that reading the wall clock would not; 0 otherwise.
int logPlatformCyclesAllowed(void);
// The processor's cycle counter, not ordered with the instructions around it.
// REQUIRES: logPlatformCyclesUsable() and, on this thread,
// logPlatformCyclesAllowed() said 1.
uint64_t logPlatformCycles(void);
// The wall clock as the kernel set it at its last tick (or step), in
// nanoseconds since the epoch: it moves at every tick and at every step.
// -1 when the system has no such clock.
int64_t logPlatformCoarseWallNs(void);
// A clock that only counts (neither stepped nor slewed), in nanoseconds:
// what the cycle counter's rate is measured against. -1 without one.
int64_t logPlatformRawNs(void);

// Loads libcrypto by the file names it has on this system, its current
// major version first, binding every symbol now. The handle, or NULL.
void *logPlatformOpenCrypto(void);

}  // extern "C"

#endif  // KUVLOG_LOG_PLATFORM_H
