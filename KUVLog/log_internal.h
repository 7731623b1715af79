// KUVLog/log_internal.h: what the trace engine's files share among themselves.
//
// The library-wide trace state, the per-thread trace context and the internal
// operations of the engine, settings and start-up. Nothing here is exported
// from libKUVLog.so; the engine's unit tests link these sources directly.
#ifndef KUVLOG_LOG_INTERNAL_H
#define KUVLOG_LOG_INTERNAL_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>

#include "KUVLog/KUVLog.h"
#include "KUVLog/format/kuv_format.h"
#include "KUVLog/log_admin.h"
#include "KUVLog/log_clock.h"
#include "TOOL/Tool.h"

extern "C" {

// ---------------------------------------------------------------------------
// Library-wide trace state: written by start-up before any thread traces,
// read by the engine. Only logEnabled changes afterwards.
// ---------------------------------------------------------------------------

#define LOG_LEVEL_NONE 2147483647

extern std::atomic<int32_t> logEnabled;  // tracing is on while non-zero (relaxed)
extern int32_t logLevel;                 // lowest level traced
extern int32_t logMaxFileSize;           // bytes, LOG_MIN_FILE_SIZE..LOG_MAX_FILE_SIZE
extern int64_t logDeadLine;              // end of the enable window, UTC epoch s; -1 none
// Setting "Mapped": non-zero writes every trace file through a shared mapping
// of it (log_map.cc) instead of a write per block.
extern int32_t logMapped;
extern char logFolder[LOG_PATH_SIZE];  // the run folder
extern char logProcessName[LOG_PATH_SIZE];
// The run folder held open since start-up, so that trace files are made in
// it even if its path is later made to lead elsewhere; -1: none, and then no
// trace file is made (never by the path logFolder).
extern std::atomic<int> logFolderFd;
// This process's id as registerTls and fork saw it; a context made under
// another value was inherited through fork and is given up unwritten.
extern int32_t logProcessId;

// The level threshold: logLevel while tracing is on, else LOG_LEVEL_NONE.
// Inline: it is the whole of a call start while tracing is off.
static inline int32_t logThreshold(void) {
  return logEnabled.load(std::memory_order_relaxed) != 0 ? logLevel : LOG_LEVEL_NONE;
}

// ---------------------------------------------------------------------------
// Trace file vocabulary: the format's own constants are KUVLog/format's;
// these are the engine's limits on what it writes.
// ---------------------------------------------------------------------------

#define LOG_KEY_SCHEDULE_SIZE 244
// Room kept in front of the pending records for the head of the block that
// carries them (at most LOG_HEAD_MAX_SIZE bytes), so that the block goes out
// in one piece.
#define LOG_PENDING_HEAD_ROOM 16

// A block head (or the label block) assembled before it is written.
typedef struct BlockBuffer {
  int32_t fill;      // bytes used in data
  uint8_t data[64];  // the label block is the largest thing built here
} BlockBuffer;
static_assert(sizeof(BlockBuffer::data) >= LOG_LABEL_SIZE, "a label fits a block buffer");

// ---------------------------------------------------------------------------
// The trace context of one thread
// ---------------------------------------------------------------------------

// The texts of the thread's last call start and their string ids, so that the
// same call starting again skips the table (registerCallName). Filled only
// from ids the table held, and valid while the thread is in that cycle and
// no text has missed the table since (stringMisses unchanged).
#define LOG_CALL_NAME_SIZE 64  // longer texts are not kept
typedef struct LogCallNames {
  uint32_t callId;  // 0: nothing kept
  uint32_t outerId;
  uint32_t tag;
  uint16_t cycle;
  uint32_t misses;
  char outer[LOG_CALL_NAME_SIZE];
  char call[LOG_CALL_NAME_SIZE];
} LogCallNames;

// Parameter names by the caller's pointer (callers pass literals), so that a
// name traced again skips the table (registerName). An entry holds a copy of
// the text and counts only while the caller's text still equals it, in the
// cycle and with the misses it was filled under, as lastCall does.
#define LOG_NAME_CACHE_SIZE 8  // entries, a power of two
#define LOG_NAME_TEXT_SIZE 40  // longer names are not kept
typedef struct LogNameEntry {
  const char *name;  // the caller's pointer; NULL: nothing kept
  uint32_t misses;
  uint16_t cycle;
  uint16_t id;
  uint8_t tag;
  char text[LOG_NAME_TEXT_SIZE];
} LogNameEntry;

typedef struct LogThread {
  int32_t fd;               // trace file descriptor; 0: no file
  uint32_t timeNow;         // low 32 bits of timer ms at the last clock refresh
  uint32_t timeLast;        // low 32 bits of timer ms at the last timed block
  int32_t fileSize;         // bytes of content in the file, where the next block goes (the
                            // file's length but while mapped: then mapEnd)
  HashTable strings;        // registered texts (or composed keys) to string ids
  int32_t pendingSize;      // length of the pending parameter bytes
  int32_t pendingCapacity;  // bytes the pending block holds for records; 0 without one
  uint8_t *pending;         // whole parameter records, LOG_PENDING_HEAD_ROOM bytes
                            // into a counted block; or NULL
  int32_t depth;            // enter blocks written minus leave blocks written
  int32_t enabled;          // per-thread switch (vdLogEnable); 0 is off
  uint16_t cycle;           // +1 at every cycle mark; high half of call handles
  int32_t markOffset;       // offset right behind the cycle mark; 0: no mark yet
  int64_t markLocalTime;    // local ms at the last cycle mark
  int64_t startLocalTime;   // local ms at creation
  int64_t startTimer;       // timer ms at creation
  int32_t markDepth;        // depth at the last cycle mark
  uint32_t sealCounter;     // block counter of protected buffers under the current key
  uint8_t initialCounter[LOG_COUNTER_BLOCK_SIZE];  // initial counter block
  uint8_t wrappedKey[LOG_WRAPPED_KEY_SIZE];        // trace key under the RSA key
  uint8_t keySchedule[LOG_KEY_SCHEDULE_SIZE];      // expanded AES-192 key
  int32_t hasKey;                                  // 1 once the trace key exists
  void *sealCipher;                         // EVP cipher context keyed with the trace key, or NULL
  int32_t pid;                              // logProcessId when made: a forked child makes its own
  uint32_t stringMisses;                    // texts registerString did not find in the table
  LogCallNames lastCall;                    // the last call start's texts and ids
  LogNameEntry names[LOG_NAME_CACHE_SIZE];  // parameter names by pointer
  int32_t mapMode;    // 1: blocks go through the mapping (log_map.cc); 0: the write path
  int32_t mapEnd;     // while mapped the file's length, the cover's end; 0: not mapped
  uint8_t *mapBase;   // the window onto the file, or NULL
  int64_t mapStart;   // file offset of the window's first byte
  LogClock clock;     // the last full reading of the wall clock (getTimer)
} LogThread;

// Per-thread storage. The loading thread's context lives in mainTlsData,
// never in thread-specific storage, so unload can release it.
extern pthread_t mainThreadId;
extern LogThread *mainTlsData;
extern pthread_key_t tlsIndex;
extern void (*tlsThreadFinalize)(void *);

// The calling thread's own slot, read by every trace operation without the
// thread-specific storage call. `context` mirrors what tlsGet holds (the
// storage key stays, for its destructor); `nesting` counts the trace
// operations running on the thread, so that one entered from a signal
// handler while another runs finds it above 1 and does nothing. The model is
// global-dynamic, compiled as TLS descriptors: the loader puts the slot in
// static TLS when room is left there (one load per access) and in a dynamic
// block otherwise, so loading the library by dlopen never fails for want of
// static TLS, as it can with initial-exec. `errnoAt` is the thread's errno,
// kept at its first operation: the C library's errno is a function call.
typedef struct LogTls {
  LogThread *context;
  uint32_t nesting;
  int *errnoAt;  // NULL until the thread's first operation
} LogTls;
extern constinit thread_local LogTls logTls;

// ---------------------------------------------------------------------------
// Byte layout of blocks and records (the one place that builds file bytes)
// ---------------------------------------------------------------------------

// Sets fill to 3, writes the header byte and id, then the first number and
// the payload length in their size classes.
void blockInit(BlockBuffer *block, int32_t kind, int32_t firstNumber, int32_t payloadLength,
               uint32_t id);
// The bytes a number of `sizeClass` takes (0: none, 1: 1 byte, 2: 2 bytes,
// 3: 4 bytes); only the low two bits of `sizeClass` count.
int32_t blockClassBytes(int32_t sizeClass);
// The length of the head blockInit builds for these numbers, 3 to 11 bytes.
int32_t blockHeadSize(int32_t firstNumber, int32_t payloadLength);
// Writes that head at `out` (blockHeadSize bytes) and returns its length.
int32_t blockWriteHead(uint8_t *out, int32_t kind, int32_t firstNumber, int32_t payloadLength,
                       uint32_t id);
// Appends `number` in `sizeClass` (0: none, 1: 1 byte, 2: 2 bytes, 3: 4 bytes).
void outParam(BlockBuffer *block, int32_t sizeClass, int32_t number);
// The size class of a number as a signed 32-bit value.
int32_t blockSizeClass(int32_t number);
// The low 32 bits of the calling thread's identifier, as labels and trace
// file names carry it.
uint32_t logThreadId(void);
// Builds the label block (LOG_LABEL_SIZE bytes).
void blockLabel(BlockBuffer *block, int64_t localMs, uint32_t timerMs);
// Builds the cycle mark (LOG_CYCLE_MARK_SIZE bytes).
void blockCycleMark(BlockBuffer *block);
// Writes `count` placeholders, LOG_PLACEHOLDER_SIZE bytes each, to `out`.
// REQUIRES: `out` holds count * LOG_PLACEHOLDER_SIZE bytes.
void blockPlaceholders(uint8_t *out, int32_t count);
// What the head of one block in a trace file says.
typedef struct BlockHead {
  int32_t kind;
  uint32_t id;
  int32_t headSize;  // LOG_HEAD_MIN_SIZE to LOG_HEAD_MAX_SIZE
  int64_t length;    // the whole block, head and payload
} BlockHead;
// Reads the head at `bytes` (`have` bytes at hand) into `head`; false when
// they do not hold a whole head of a kind that is ever written.
bool blockReadHead(const uint8_t *bytes, int64_t have, BlockHead *head);
// Builds the head of a parameter record (3 to 5 bytes) into `head`; returns
// its length. REQUIRES: 0 <= valueLength <= LOG_MAX_VALUE_LENGTH.
int32_t blockRecordHead(uint8_t head[LOG_RECORD_HEAD_MAX_SIZE], uint32_t nameId, uint32_t type,
                        int32_t valueLength);
// The length blockRecordHead gives for this type and value length.
int32_t blockRecordHeadSize(uint32_t type, int32_t valueLength);
// Writes the key-info block of the thread's trace key; 1 when it is in the
// file, 0 when the write failed (nothing of it stays).
int outKeyInfo(LogThread *context);

// ---------------------------------------------------------------------------
// Writing to the trace file
// ---------------------------------------------------------------------------

// Writes one whole block, `length` bytes in one buffer, with one pwrite at
// fileSize (more only after a short write) and advances fileSize by its
// length. Returns 1 when the whole block is in the file; 0 when the context
// has no file or the write fell short, and then nothing of the block stays
// (fileSize and the file end where they were).
int logWriteBuffer(LogThread *context, const uint8_t *bytes, size_t length);
// As logWriteBuffer for a block made of `count` pieces (at most 8): small
// blocks gathered for one pwrite, larger ones with one pwritev.
int logWriteBlock(LogThread *context, const struct iovec *pieces, int count);
// The mapped writer (log_map.cc): stores the block of `count` pieces at
// fileSize through the thread's mapping (made on first use) and advances
// fileSize; 1 when it is in. -1 when the block is to go through the write
// path, the file cut back to its content first: too long for the window (the
// mapping is closed, mapMode stays), or the mapping could not be made or
// grown (mapMode becomes 0). 0 when the block is lost, as with a failed
// write: the cut back failed, and the file still ends in its cover.
// REQUIRES: context->fd != 0, 1 <= count <= 8.
int logMapWrite(LogThread *context, const struct iovec *pieces, int count);
// Cuts the file back to its content and drops the mapping (a context
// inherited through fork only forgets it); the next logMapWrite maps again.
// 1 when the file holds its content alone (or was not mapped); 0 when the
// cut failed, and then the mapping stays as it was.
int logMapClose(LogThread *context);
// logMapClose, and the mapping dropped even where the cut failed (the file
// then keeps its cover): for a context being released.
void logMapRelease(LogThread *context);
// Writes an enter, message or leave block of `kind` and `id`: the time delta
// timeNow - timeLast, the pending records as payload. 1 when it is in the
// file (timeLast then becomes timeNow). The pending bytes are emptied either way.
int logTimedBlock(LogThread *context, int32_t kind, uint32_t id);
// 1 when a write ending at file offset `end` stays within the soft
// RLIMIT_FSIZE, whose passing raises SIGXFSZ (fatal to a host that does not
// catch it). The limit is read again when `end` passes the value last read
// and once a second besides; logFileLimitRefresh reads it now (each new
// trace context does).
int logWithinFileLimit(int64_t end);
// Reads the soft RLIMIT_FSIZE now for logWithinFileLimit; cannot fail (an
// unreadable limit counts as none).
void logFileLimitRefresh(void);
// The most pieces one block is written from.
#define LOG_WRITE_MAX_PIECES 8
// Writes the `count` pieces (1 to LOG_WRITE_MAX_PIECES) at `offset` of `fd`
// until every byte is in or the file refuses more: a write that fails or
// takes nothing ends it
// (EINTR is tried again), and so does `goOn` returning 0 when asked, after a
// write that took only part, whether the rest may start at `next` (NULL: it
// may). One piece goes with pwrite unless `vectored`, several with pwritev,
// one call each time. Returns how many bytes went in, from the first on.
int64_t logWriteWhole(int fd, const struct iovec *pieces, int count, int64_t offset, int vectored,
                      int (*goOn)(int64_t next));

// ---------------------------------------------------------------------------
// Thread trace contexts
// ---------------------------------------------------------------------------

// The calling thread's context, made (with its trace file) at its first
// operation while tracing is on and the window open; a context inherited
// across fork is given up first. NULL with tracing off, past the window,
// without a run folder or a storage key, within a second of a refusal for
// want of descriptors, or when memory or the file cannot be had.
LogThread *getLogThread(void);
// The calling thread's context as getLogThread gives it, from the thread's
// slot when it holds one; NULL inside a trace operation that interrupted
// another on this thread (a signal handler's), which must touch nothing.
// REQUIRES: inside a LogBusyMark (a LogErrnoGuard holds one); `tls` is
// &logTls, passed by an operation that holds it already (each computation of
// the address is a call through the TLS descriptor).
static inline LogThread *logContext(LogTls *tls = &logTls) {
  if (tls->nesting != 1) return nullptr;
  LogThread *context = tls->context;
  if (context != nullptr && logEnabled.load(std::memory_order_relaxed) != 0) return context;
  return getLogThread();
}
// Makes the calling thread's trace file in the run folder, named "%s D%08X
// P%d T%d.trc" (logProcessName, the epoch second, the process id, the thread
// identifier), or with "_1", "_2", ... before ".trc" when that name is taken.
// The file appears under its name with `label` (its first block) already in
// it. Never opens anything that stands in the folder already, nor makes a
// file that would leave the host fewer free descriptors than its reserve
// (logDescriptorReserve). Returns the descriptor (placed by
// logDescriptorPlace), never 0, or 0 when no file could be made.
int logCreateTraceFile(const BlockBuffer *label);
// 0 while a trace file was refused for want of descriptors less than a second
// ago, else 1. Reads only the clock, so a refused thread costs no system call.
int logDescriptorMayCreate(void);
// 1 when a trace file may be made now, keeping the reserve free (the soft
// limit as read at most a second ago); the caller then calls
// logDescriptorEndCreate once it is made or failed. 0 when refused.
int logDescriptorBeginCreate(void);
// Ends what a logDescriptorBeginCreate that returned 1 began. REQUIRES: one
// call for each such begin.
void logDescriptorEndCreate(void);
// Moves a descriptor the library keeps to a number at or above 1024 where the
// limit allows, else as high as it can under the limit, close-on-exec; never
// leaves it at 0. Returns the descriptor to keep, or 0 (closed) for none.
int logDescriptorPlace(int fd);
// Closes a descriptor that logDescriptorPlace returned; 0 does nothing.
void logDescriptorClose(int fd);
// The free descriptor numbers below `limit`; a count that reaches `enough`
// may stop there.
int64_t logFreeDescriptors(int64_t limit, int64_t enough);
// The calling thread's stored context (the loading thread's is kept apart),
// NULL when it has none or there is no storage key.
LogThread *tlsGet(void);
// Stores the calling thread's context (NULL: none) and its thread-local
// slot; a failed store leaves the slot NULL, which tlsGet then tells.
void tlsSet(LogThread *context);
// Creates the thread-storage key whose destructor `finaliser` releases a
// thread's context, and the fork handler (once per process). 0, or the
// pthread_key_create error, after which no context is ever made.
int registerTls(void (*finaliser)(void *));
// Reads the timer into context->timeNow; 0 when the window has closed (and
// tracing goes off for every thread), else 1.
int getTimer(LogThread *context);
// Appends `length` bytes of `source` to the pending bytes (NULL source: room
// only, not filled), growing their block by doubling. Returns where they
// stand, or NULL (nothing appended) when the length is negative, the total
// would pass INT32_MAX or memory cannot be had.
uint8_t *outBuffered(LogThread *context, const void *source, int32_t length);
// Appends a whole record (head and value) or nothing. Returns the value bytes
// in the pending buffer, or NULL when nothing was appended.
uint8_t *paramOutRecord(LogThread *context, uint32_t nameId, uint32_t type, const void *value,
                        int32_t valueLength);
// Appends only a record's head for a value of `valueLength` bytes that the
// caller appends itself; nothing when the length is out of range or memory
// cannot be had.
void paramOutBuffered(LogThread *context, uint32_t nameId, uint32_t type, int32_t valueLength);
// Writes `head` and the pending bytes (its payload; head's payload length was
// taken from pendingSize) as one block, then empties the pending bytes,
// whatever the write achieved. 1 when the block is in the file.
int flushBuffered(LogThread *context, const BlockBuffer *head);
// Releases the pending bytes unwritten.
void logDropPending(LogThread *context);
// Empties the pending bytes unwritten, keeping their block for the next
// records unless it grew beyond a few KiB (then as logDropPending).
void logEmptyPending(LogThread *context);
// The id of `text` (NULL: "") under `parentId` and `tag` in the thread's
// string table, its definition block written first when it is new. 0 when
// the table is full, the text too long, or the definition not in the file
// (then the text gets its chance again next time).
uint32_t registerString(LogThread *context, uint32_t parentId, const char *text, uint32_t tag);
// The call's string id as registerString(context, registerString(context, 0,
// outer, 0), call, tag) gives it, without the table when the thread's last
// call start had the same texts (compared by content) and tag.
uint32_t registerCallName(LogThread *context, const char *outer, const char *call, uint32_t tag);
// A parameter name's id as registerString(context, 0, name, tag) gives it,
// without the table when the thread's name cache holds the same pointer with
// the same text and tag.
uint32_t registerName(LogThread *context, const char *name, uint32_t tag);
// The hash of the thread's string table: every byte of the key spread over
// all 32 bits, so that texts that differ in a digit or two do not cluster.
uint32_t logStringHash(const char *key);
// Releases a context: its key material wiped, its file's mapping released
// and descriptor closed, its pending bytes, table and record freed. NULL
// does nothing; clears the thread's slot only when it names this context.
void log_TlsFinalize(LogThread *context);
// The storage key's destructor: log_TlsFinalize, keeping errno.
void thread_Final(void *context);

// ---------------------------------------------------------------------------
// Calls, cycling, protected buffers
// ---------------------------------------------------------------------------

// Takes a reference to this library that is never dropped (RTLD_NODELETE),
// once per process, so that the storage key's destructor outlives the host's
// dlclose; a failure leaves it as it was.
void pinCurrentModule(void);
// At a call start: rewrites the file when it passed the maximum size and has
// a mark, and writes the mark once it passes half the maximum. Nothing
// without a file; failures leave the file as the rewrite's model allows.
void checkCyclicFile(LogThread *context);
// Moves the rolling part (behind markOffset) to the front of the file behind
// a new label and the placeholders, and cuts the rest, so that a process
// killed at any write leaves a file that reads from the start. 1 when the
// old mark is gone from the file (markOffset is then 0), 0 when the file was
// left as it was.
int logRewriteFile(LogThread *context);
// Appends the protected record of `buffer` (the value type as a record head
// holds it, not 0; unit arrays, the codes 10 and 11, are sealed by the
// parameter module through logSealedRecord) to the pending bytes, making the
// thread's key first if needed.
void logSealedBuffer(LogThread *context, uint32_t nameId, uint32_t valueType, const void *buffer,
                     int32_t count);
// The string tag of a protected value's name: LOG_TYPE_WCHARS or
// LOG_TYPE_ULONGS for a value of those types, whose sealed bytes (a
// LOG_TYPE_SEALED_BYTES record) are then read back as such units; else 0.
uint32_t logSealedNameTag(uint32_t valueType);
// Appends the head and 4-byte block counter of a protected record of
// `recordType` with `length` (0..LOG_MAX_SEALED_LENGTH) enciphered bytes,
// first making the thread's key, or a new one when the counter is near its
// end. Returns where the `length` bytes go, to be filled by logSealEncipher
// before anything else is appended; NULL when nothing is to be filled (no
// memory, or no usable key: a type-0 record then stands for the value).
uint8_t *logSealedRecord(LogThread *context, uint32_t nameId, uint32_t recordType, int32_t length);
// Called whenever the pending bytes are emptied: a key whose counter is near
// its end is replaced now, while no record enciphered under it waits.
void logSealRenewDue(LogThread *context);
// From this block counter on, a key is replaced at the first moment no record
// enciphered under it is pending. The margin (2^29 blocks) is more than the
// pending bytes can hold, so the counter never reaches its wrap.
#define LOG_SEAL_RENEW_FROM 0xE0000000u
#define LOG_KEY_MATERIAL_SIZE 40  // bytes 0-23 the AES-192 key, 24-39 the initial counter
// Makes the thread's trace key from `material` (in place of any key it had),
// starts its block counter at 0 and writes its key-info block; 1 on success,
// 0 with no key kept when a cryptographic call failed. The material is wiped
// either way.
int logSealMakeKey(LogThread *context, uint8_t material[LOG_KEY_MATERIAL_SIZE]);
// Bytes of a protected buffer: the block counter precedes them in the record.
#define LOG_MAX_SEALED_LENGTH (LOG_MAX_VALUE_LENGTH - LOG_SEAL_COUNTER_SIZE)
// Enciphers `length` bytes from `in` into `out` (which may be `in`) under the
// thread's key, advancing sealCounter by one per 16-byte or shorter block.
// REQUIRES: context->hasKey.
void logSealEncipher(LogThread *context, uint8_t *out, const uint8_t *in, int32_t length);
// Wipes the thread's key and releases its cipher context (hasKey becomes 0).
// The context release calls it; NULL does nothing.
void logSealRelease(LogThread *context);
// Fills `out` from the kernel's random sources; returns how many bytes were
// delivered (the rest of `out` is left as it was).
int32_t logRandomBytes(uint8_t *out, int32_t length);
// The random source of trace keys: logRandomBytes, replaced only by tests.
extern int32_t (*logSealRandom)(uint8_t *out, int32_t length);

// The cryptographic entry points resolved at start-up (all or none).
typedef struct LibCrypto {
  void *(*BN_bin2bn)(const unsigned char *s, int len, void *ret);
  void *(*RSA_new)(void);
  void (*RSA_free)(void *rsa);
  int (*RSA_public_encrypt)(int flen, const unsigned char *from, unsigned char *to, void *rsa,
                            int padding);
  int (*AES_set_encrypt_key)(const unsigned char *userKey, int bits, void *key);
  void (*AES_encrypt)(const unsigned char *in, unsigned char *out, const void *key);
  int (*RSA_set0_key)(void *rsa, void *n, void *e, void *d);
  void (*BN_free)(void *bn);  // a number that RSA_set0_key did not take over
  // AES-192 at the hardware's speed: the same keystream as AES_encrypt.
  void *(*EVP_CIPHER_CTX_new)(void);
  void (*EVP_CIPHER_CTX_free)(void *ctx);
  const void *(*EVP_aes_192_ecb)(void);
  int (*EVP_EncryptInit_ex)(void *ctx, const void *cipher, void *engine, const unsigned char *key,
                            const unsigned char *iv);
  int (*EVP_EncryptUpdate)(void *ctx, unsigned char *out, int *outLength, const unsigned char *in,
                           int inLength);
  int (*EVP_CIPHER_CTX_set_padding)(void *ctx, int padding);
} LibCrypto;
extern LibCrypto libCrypto;

// The built-in RSA-2048 public modulus, big-endian.
extern const uint8_t logSealModulus[256];

// ---------------------------------------------------------------------------
// Settings and start-up
// ---------------------------------------------------------------------------

// The build's folders, the settings reader proper, the enable window and the
// trace root's checks are declared in log_admin.h, which the administrator
// commands share.
// cfgReadFile into the four targets; a target is written only by a valid
// line for its key. A missing or unreadable file changes nothing.
void cfgParseFile(const char *path, int32_t *level, int32_t *maxFileSize, int32_t *enabled,
                  int32_t *days);
// As cfgParseFile, and the key "Mapped" into `mapped` (NULL: not read).
void cfgParseFileEx(const char *path, int32_t *level, int32_t *maxFileSize, int32_t *enabled,
                    int32_t *days, int32_t *mapped);
// Makes `folder` (an open run folder, or -1 for none) the run folder that
// trace files are made in, and releases the one held before.
void logHoldRunFolder(int folder);
// The run folder to make a trace file in: the one held, or, when that was
// removed (its link count is 0), the run folder under logFolder's name again,
// opened as start-up opens it (no link followed, a real folder with the
// sticky bit, in a root that passes the owner rule). -1 when there is none.
// One fstat per call: for the making of a trace file, never per operation.
int logRunFolder(void);
// The kernel's short name of this process into `name` (LOG_PATH_SIZE bytes),
// or "unknown".
void getCurrentProcessName(char *name);
// 1 when `name` equals the process's short name ignoring case, else 0.
int isProcessName(const char *name);
// Start-up of the trace engine: settings, enable window, then (only while
// tracing stays on) crypto, run folder and process name, into the
// library-wide trace state. Without crypto tracing is off and the settings
// are left as at load.
void log_Init(void);
// log_Init, then, when it left tracing on, the thread-storage key; returns
// registerTls's result, or 0 with tracing off.
int dll_Init(void);
// Switches tracing off for every thread.
void dll_Final(void);
// The load hook: the handle dictionary, dll_Init (tracing off when it
// fails), the unload hook registered; keeps errno.
void dll_init_unix(void);
// The unload hook: dll_Final, the dictionary freed, the loading thread's
// context released, the storage key deleted, the run folder closed; keeps
// errno.
void dll_final_unix(void);

}  // extern "C"

// Marks the calling thread busy in a trace operation while it lives
// (logContext). The signal fences keep the compiler from moving the
// operation's work out from between the marks.
// The slot's address is taken once and kept for the unmarking: the compiler
// would otherwise compute it again, through another descriptor call, rather
// than keep it (the empty asm hides where the value came from).
static inline LogTls *logTlsSlot(void) {
  LogTls *tls = &logTls;
  asm("" : "+r"(tls));
  return tls;
}
struct LogBusyMark {
  LogTls *const tls = logTlsSlot();
  LogBusyMark() {
    tls->nesting += 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  LogBusyMark(const LogBusyMark &) = delete;
  LogBusyMark &operator=(const LogBusyMark &) = delete;
  ~LogBusyMark() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tls->nesting -= 1;
  }
};

// The calling thread's errno, through its slot.
static inline int *logErrnoOf(LogTls *tls) {
  int *at = tls->errnoAt;
  if (at == nullptr) {
    at = &errno;
    tls->errnoAt = at;
  }
  return at;
}

// Saves errno when made and puts it back when destroyed, the thread marked
// busy meanwhile: the frame of every exported trace operation but vdLogEnable.
struct LogErrnoGuard {
  LogBusyMark busy;
  int *const errnoAt = logErrnoOf(busy.tls);
  const int saved = *errnoAt;
  LogErrnoGuard() = default;
  LogErrnoGuard(const LogErrnoGuard &) = delete;
  LogErrnoGuard &operator=(const LogErrnoGuard &) = delete;
  ~LogErrnoGuard() { *errnoAt = saved; }
  // logContext through the slot address the mark holds.
  LogThread *context() const { return logContext(busy.tls); }
};

#endif  // KUVLOG_LOG_INTERNAL_H
