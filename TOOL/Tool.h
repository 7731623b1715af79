/* TOOL/Tool.h: the tool library that every module of the middleware shares.
 *
 * Counted memory blocks, a string hash table, intrusive lists, a process-wide
 * handle dictionary, clocks, text, character sets, byte encodings, an in-buffer
 * heap, result codes and thin platform services. Compiles as C11 and as C++.
 *
 * Conventions:
 *  1. Heap memory is taken as counted blocks (std_malloc and friends) and is
 *     released with std_free or std_free_ex, never with free().
 *  2. Lengths and counts are signed 32-bit numbers unless said otherwise.
 *  3. Failures are results, and nothing is logged. Their form goes with the
 *     kind of result; a declaration says only where it differs:
 *     - uint32_t result codes: 0, or a TOOL_E_* code;
 *     - pointers: NULL;
 *     - yes/no answers (int32_t 1 or 0): 0, for "no" and failure alike;
 *     - amounts (bytes, characters, units): what was done before the input
 *       ran out or turned invalid, 0 when nothing was;
 *     - the file services (Platform services): the system's result passed
 *       on, -1 with errno set, except where their declaration says;
 *     - void: cannot fail, or drops the failure (the handle dictionary);
 *     - the hexadecimal writer alone answers with PKCS#11 values (TOOL_CKR_*).
 *  4. A broken precondition (a null list node or key, an impossible table
 *     size) stops the process through the standard assertion, naming the
 *     source "TOOL/Tool"; the declarations name what is asserted. Any other
 *     misuse (a NULL the contract does not allow, a block that is not a
 *     counted block) is not detected.
 *  5. A file descriptor of 0 means "no file".
 *  6. Functions without state may be called from any thread. A table, list
 *     or in-buffer heap is used by one thread at a time; the handle
 *     dictionary locks for itself.
 */
#ifndef TOOL_TOOL_H
#define TOOL_TOOL_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Result codes                                                              */
/* ------------------------------------------------------------------------ */

/* 0xFFFF0000 plus a small number: negative when read as int32_t. */
#define TOOL_E_FAILED 0xFFFF0002u
#define TOOL_E_NOT_SUPPORTED 0xFFFF0003u
#define TOOL_E_INVALID_ARG 0xFFFF0004u
#define TOOL_E_BAD_FORMAT 0xFFFF0005u
#define TOOL_E_BUFFER_TOO_SMALL 0xFFFF0006u
#define TOOL_E_NO_MEMORY 0xFFFF0007u
#define TOOL_E_ACCESS_DENIED 0xFFFF000Au
#define TOOL_E_NOT_FOUND 0xFFFF000Bu
#define TOOL_E_EXISTS 0xFFFF000Cu
#define TOOL_E_CARD_REMOVED 0xFFFF0014u
#define TOOL_E_NO_CARD 0xFFFF0015u
#define TOOL_E_CANCELLED 0xFFFF0016u
#define TOOL_E_DEVICE_BUSY 0xFFFF0017u
#define TOOL_E_UNSUPPORTED_CARD 0xFFFF0018u
#define TOOL_E_READER_UNAVAILABLE 0xFFFF0019u

/* The tool library's code for a C library error number; 0 for 0,
 * TOOL_E_FAILED for any number it does not know. */
uint32_t convertErrLibC(int32_t err);
/* The tool library's code for a PC/SC result; 0 for SCARD_S_SUCCESS,
 * TOOL_E_FAILED for any result it does not know. */
uint32_t convertErrScard(uint32_t scardResult);

/* ------------------------------------------------------------------------ */
/* Counted blocks                                                            */
/* ------------------------------------------------------------------------ */

/* A new block of `length` usable bytes, not initialised; NULL when
 * length <= 0 or memory is exhausted. */
void *std_malloc(int32_t length);
/* A new zero-filled block of count * size bytes; NULL when that product is
 * not a positive signed 32-bit length or memory is exhausted. */
void *std_calloc(size_t count, size_t size);
/* The block moved to a new block of `length` bytes (contents kept up to the
 * shorter length); NULL with the old block already released when length <= 0
 * or memory is exhausted. NULL block: as std_malloc. */
void *std_realloc(void *block, int32_t length);
/* Clears and releases a block; NULL does nothing. */
void std_free(void *block);
/* As std_free; a non-zero `wipe` clears byte by byte with stores the compiler
 * may not remove (key material). */
void std_free_ex(void *block, int32_t wipe);
/* Writes zero into `count` bytes one at a time, never optimised away. */
void std_zeroMem(void *buffer, int32_t count);
/* The usable length of a counted block. REQUIRES: block is a counted block. */
int32_t std_blockLength(const void *block);

#ifdef TOOL_MEM_FAULTS
/* Test builds only (compiled with TOOL_MEM_FAULTS, never into libTOOL.a):
 * counting restarts, and the counted-block allocations number `from`,
 * from + 1, ... (counting from 1) fail, `count` of them, or all when count is
 * -1. `from` 0 lets every allocation succeed again. */
void std_memFaultsArm(int64_t from, int64_t count);
/* The allocations asked for since the last std_memFaultsArm. */
int64_t std_memFaultsCounted(void);
/* The counted blocks allocated and not yet released, since the start. */
int64_t std_memFaultsLive(void);
#endif

/* ------------------------------------------------------------------------ */
/* String hash table: text keys to pointer-sized values, open addressing     */
/* ------------------------------------------------------------------------ */

#define HT_EMPTY 0
#define HT_USED 1
#define HT_DELETED 2

/* One slot of a table. */
typedef struct HashItem {
  int32_t state;   /* HT_EMPTY, HT_USED or HT_DELETED */
  uint32_t hash;   /* htHashString of the key */
  char *key;       /* counted-block copy of the key, owned; NULL unless used */
  uintptr_t value; /* the caller's value; never owned or dereferenced */
} HashItem;

/* A hash of key texts that a table may be made with in place of htHashString. */
typedef uint32_t (*HtHashFunction)(const char *key);

/* A table; zeroed or after htInit it is empty and holds no memory. */
typedef struct HashTable {
  HashItem *items;     /* htPrimes[power] slots, or NULL while power is 0 */
  int32_t power;       /* index into htPrimes; 0: no slot array */
  int32_t count;       /* slots in state HT_USED */
  HtHashFunction hash; /* the table's hash of its keys; NULL: htHashString */
} HashTable;

/* The slot counts a table grows and shrinks through, indexed by its power;
 * entry 0 (no slot array) is 0. */
extern const int32_t htPrimes[23];

/* Makes the table empty without releasing anything, hashing with
 * htHashString. A zeroed table is empty. */
void htInit(HashTable *ht);
/* As htInit, but the table hashes its keys with `hash` (NULL: htHashString):
 * for a table whose slot order nobody outside the process sees. Slots then
 * hold hash(key), and htFindItem must be given that hash. */
void htInitHashed(HashTable *ht, HtHashFunction hash);
/* Releases the key copies and the slot array; values are not touched. The
 * table keeps its hash function. */
void htFree(HashTable *ht);
/* The hash of a key. REQUIRES: key != NULL (asserted, as by every function
 * below that takes a key). */
uint32_t htHashString(const char *key);
/* The value stored under the key, or 0 when absent (a stored 0 reads the
 * same). */
uintptr_t htFind(HashTable *ht, const char *key);
/* The slot holding the key; else, with insert 0, the empty slot the probe
 * ends on, with insert non-zero the first deleted slot passed before it (or
 * that empty slot). NULL with no slot array or when every slot was probed.
 * `hash` is the table's hash of the key. */
HashItem *htFindItem(HashTable *ht, uint32_t hash, const char *key, int32_t insert);
/* Stores value under a copy of the key: 0, TOOL_E_EXISTS (value left as it
 * was) or TOOL_E_NO_MEMORY. An insert whose growth after storing failed keeps
 * the key stored and still reports TOOL_E_NO_MEMORY. */
uint32_t htInsert(HashTable *ht, const char *key, uintptr_t value);
/* Rebuilds into htPrimes[power + step] slots (step +1 or -1); 0 or
 * TOOL_E_NO_MEMORY, the table unchanged on failure. Asserts that the table is
 * below its largest size, whichever the step. */
uint32_t htRehash(HashTable *ht, int32_t step);
/* Removes a key; at a quarter load or less the table shrinks a step (never
 * below 53 slots). An absent key does nothing; a failed shrink leaves the
 * removal standing. */
void htRemove(HashTable *ht, const char *key);
/* The next used slot after `previous` (NULL to start), or NULL at the end.
 * Nothing may be inserted or removed during an enumeration. */
HashItem *htEnum(HashTable *ht, HashItem *previous);

/* ------------------------------------------------------------------------ */
/* Clocks and calendar (all values signed 64-bit)                            */
/* ------------------------------------------------------------------------ */

/* The clock reads keep no state, read afresh on every call and cannot fail:
 * the system clocks are taken to answer. */

/* Epoch seconds, as time() gives them. */
int64_t std_time(void);
/* Timer milliseconds: the wall clock in milliseconds since the epoch. Not
 * monotonic: it jumps when the system clock is set. */
int64_t std_time_ms(void);
/* The same reading as std_time_ms, under the name the timers use. */
int64_t std_timer_ms(void);
/* Timer milliseconds shifted by the local zone's offset from UTC in the
 * current second (daylight saving included); no shift when the local time
 * cannot be found. */
int64_t std_local_time_ms(void);
/* std_local_time_ms() / 1000, truncating: local seconds. */
int64_t std_local_time(void);
/* Milliseconds since the system started (suspend included): now minus the
 * boot moment, each with its microseconds cut to milliseconds first. */
int64_t std_since_boot_ms(void);
/* Epoch seconds of the fields read as UTC, or -1 when a field is out of range
 * (year < 0, month 1-12, day 1-31 whatever the month, hour 0-23, minute and
 * second 0-59). 1969-12-31 23:59:59 also gives -1. */
int64_t date_to_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                     int32_t second);
/* Local calendar fields of `moment`; 1, or 0 with nothing written for -1 or a
 * moment the calendar cannot hold. */
int32_t time_to_date(int32_t *year, int32_t *month, int32_t *day, int32_t *hour, int32_t *minute,
                     int32_t *second, int64_t moment);

/* ------------------------------------------------------------------------ */
/* Text utilities                                                            */
/* ------------------------------------------------------------------------ */

/* Case folding uses toupper/tolower on ASCII bytes; bytes from 0x80 up keep
 * their negative signed values and never fold. */

/* Characters before the NUL, at most `maximum`; a negative maximum: no limit. */
int32_t std_strnlen(const char *text, int32_t maximum);
/* First place of pattern in text ignoring case; text for an empty pattern;
 * NULL when there is none. */
char *std_stristr(const char *text, const char *pattern);
/* Folds every byte of the text to upper case in place; returns the text.
 * REQUIRES: a writable text, not NULL. */
char *std_strupr(char *text);
/* As std_strupr, folding to lower case. */
char *std_strlwr(char *text);
/* The next token of the text (NULL: go on from *state) as strtok_r gives it,
 * keeping its place in the caller's *state; NULL when no token is left.
 * Writes a NUL behind each token. */
char *std_strtok(char *text, const char *delimiters, char **state);
/* 0 when the first `length` bytes are equal ignoring case, else the folded
 * first differing byte of `first` minus that of `second`. length <= 0: 0. */
int32_t std_memicmp(const void *first, const void *second, int32_t length);
/* Counted-block copy cut to maximum - 1 characters (negative: no limit), in a
 * block of strnlen(text, maximum) + 1 bytes; NULL for NULL, empty text,
 * maximum 0 or no memory. Released with std_free. */
char *std_strndup(const char *text, int32_t maximum);
/* Counted-block copy of the whole text; NULL for empty text or no memory. */
char *std_strdup(const char *text);
/* vsnprintf into buffer; the result is the length of the whole output, so a
 * result >= size means the text was cut. A size <= 0 writes nothing. */
int32_t std_sprintfn(char *buffer, int32_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* 1 when text equals one item of the comma-separated list, ignoring case;
 * blanks belong to the items. The list is written to during the call and
 * restored, so it must be writable and not read meanwhile. */
int32_t findStrInListWithCommas(const char *text, char *list);

/* ------------------------------------------------------------------------ */
/* Intrusive lists                                                           */
/* ------------------------------------------------------------------------ */

/* A list is its head node, a sentinel that is never counted, returned or
 * released. An element is a counted block holding its ListNode at a fixed
 * byte offset (0 for the ready-made records); the by-offset functions release
 * it from the node and that offset. A removed node keeps its stale links, so
 * it must not be removed again or used as a position. No locking. */

typedef struct ListNode {
  struct ListNode *next; /* following node; for the head, the first element */
  struct ListNode *prev; /* preceding node; for the head, the last element */
} ListNode;

/* A counted block of sizeof(PtrListNode): the node, then the caller's value. */
typedef struct PtrListNode {
  ListNode node;
  uintptr_t value; /* never owned or dereferenced */
} PtrListNode;

/* A counted block: the node, then the text right behind it. */
typedef struct StrListNode {
  ListNode node;
  char text[1]; /* NUL-terminated; the block is sizeof(ListNode) + len + 1 */
} StrListNode;

/* Makes an empty list: both links of the head point at it. Asserts pList. */
void listInit(ListNode *pList);
/* Links pNode right after pAfter (after the head: at the front). Asserts
 * pNode, pAfter and both links of pAfter. */
void listInsertAfter(ListNode *pAfter, ListNode *pNode);
/* Links pNode right before pBefore (before the head: at the back); note the
 * order of the arguments. Asserts pNode, pBefore and both links of pBefore. */
void listInsertBefore(ListNode *pNode, ListNode *pBefore);
/* Unlinks pNode from its list. Asserts pNode and both its links. */
void listRemove(ListNode *pNode);
/* Unlinks pNode as listRemove does, then releases the counted block that
 * starts with it. */
void listDelete(ListNode *pNode);
/* Releases the counted block that holds pNode `offset` bytes from its start,
 * without unlinking it; NULL does nothing. REQUIRES: pNode already unlinked. */
void listFreeNodeByOffset(ListNode *pNode, int32_t offset);
/* The first element, unlinked; NULL for an empty list. Asserts pList. */
ListNode *listRemoveFirst(ListNode *pList);
/* The last element, unlinked; NULL for an empty list. Asserts pList. */
ListNode *listRemoveLast(ListNode *pList);
/* Unlinks and releases every element front to back, each block starting
 * `offset` bytes before its node; the head is left an empty list. Asserts
 * pList. */
void listFreeAllByOffset(ListNode *pList, int32_t offset);
/* The number of elements. Tests nothing: REQUIRES an initialised head. */
int32_t listSize(ListNode *pList);
/* Links a new pointer node holding value right after pAfter: 0, or
 * TOOL_E_NO_MEMORY with nothing linked. Asserts as listInsertAfter. */
uint32_t ptrListInsertAfter(ListNode *pAfter, uintptr_t value);
/* As ptrListInsertAfter, linking right before pBefore (value comes first). */
uint32_t ptrListInsertBefore(uintptr_t value, ListNode *pBefore);
/* The first pointer node, front to back, holding value; NULL if none.
 * REQUIRES: every element is a PtrListNode. */
PtrListNode *ptrListFind(ListNode *pList, uintptr_t value);
/* A new, unlinked string node holding a copy of the text (NULL: the empty
 * text), released with listDelete or a by-offset function with offset 0;
 * NULL when memory runs out. */
StrListNode *strAllocNode(const char *text);
/* The first string node, front to back, whose text equals `text` (strcmp);
 * NULL if none or for a NULL text. REQUIRES: every element is a
 * StrListNode. */
StrListNode *strListFind(ListNode *pList, const char *text);
/* As strListFind, ignoring case (strcasecmp). */
StrListNode *strListFindI(ListNode *pList, const char *text);

/* ------------------------------------------------------------------------ */
/* Handle dictionary: (type name, 32-bit id) to a pointer-sized value        */
/* ------------------------------------------------------------------------ */

/* One table for the whole process under one recursive mutex: any thread may
 * call any function but init and free, which run once each while no other
 * thread uses the dictionary (at load and at unload). The key is "%s_%08x" of
 * type and id cut to 1023 characters, a NULL type counting as the empty one.
 * Values are the callers' own, never freed or dereferenced; a stored 0 reads
 * as absent. Ids whose signed value lies in -254..254 are never handed out.
 * Only dictionaryFree reports a failure. */

/* Creates the lock and makes the table empty. */
void dictionaryInit(void);
/* Releases the table (keys and slots; values untouched), then destroys the
 * lock: 0, or the error number pthread_mutex_destroy gives. */
int32_t dictionaryFree(void);
/* The value stored under (type, id), or 0 when there is none. */
uintptr_t dictionaryFind(const char *type, uint32_t id);
/* A fresh id: the low 16 bits of rand() above a 16-bit counter, drawn again
 * while reserved or, for a type, while it holds a value under that type.
 * NULL type: the table is not asked. Retries without bound. */
uint32_t dictionaryGetNextId(const char *type);
/* Stores value under (type, id). A present key keeps its old value; when
 * memory runs out the pair may or may not be stored, unreported. */
void dictionaryInsert(const char *type, uint32_t id, uintptr_t value);
/* Draws an id as dictionaryGetNextId and stores value under it, both under
 * the lock; the id, also when the store failed (a find then gives 0). */
uint32_t dictionaryInsertNew(const char *type, uintptr_t value);
/* Removes (type, id); an absent key does nothing. */
void dictionaryRemove(const char *type, uint32_t id);
/* Initialises *mutex as a recursive mutex (its owner may lock it again).
 * The system's errors are not reported. */
void unix_create_mutex(pthread_mutex_t *mutex);

/* ------------------------------------------------------------------------ */
/* Character set conversion: UTF-8 (1), UTF-16LE (2), Windows-1252 (3)       */
/* ------------------------------------------------------------------------ */

#define UTF_CODEC_UTF8 1
#define UTF_CODEC_UTF16LE 2
#define UTF_CODEC_ANSI 3

/* Bytes the character at `source` occupies (1 to 6), 0 when no complete,
 * valid character starts within `available` bytes. codePoint may be NULL. */
typedef int32_t (*utf_get_fn)(const void *source, int32_t available, uint32_t *codePoint);
/* Bytes of the encoding of codePoint (at least 1), written when destination
 * is not NULL. Never fails: what cannot be encoded is replaced. */
typedef int32_t (*utf_set_fn)(void *destination, uint32_t codePoint);

/* Code points of the bytes 0x80-0x9F; 63 ('?') for the five undefined ones. */
extern const uint32_t ansi_codes_from_80_to_9f[32];

/* The codecs, as utf_get_fn and utf_set_fn. */
/* A UTF-8 form of 1 to 6 bytes, overlong forms, surrogates and values above
 * U+10FFFF taken as they come; 0 for a following byte, 0xFE or 0xFF as lead,
 * a bad following byte or a form longer than `available`. */
int32_t utf8_get(const void *source, int32_t available, uint32_t *codePoint);
/* One 16-bit unit, low byte first, or a high surrogate with the low one after
 * it (4 bytes); a lone low surrogate is its own code point. 0 with fewer than
 * 2 bytes, or for a high surrogate without a low one within `available`. */
int32_t utf16le_get(const void *source, int32_t available, uint32_t *codePoint);
/* One Windows-1252 byte (0x80-0x9F through ansi_codes_from_80_to_9f, the rest
 * as they are); 0 only when nothing is available. */
int32_t ansi_get(const void *source, int32_t available, uint32_t *codePoint);
/* The shortest UTF-8 form, 1 to 6 bytes; from 0x80000000 up the lead byte
 * is one utf8_get refuses. */
int32_t utf8_set(void *destination, uint32_t codePoint);
/* One unit up to U+FFFF (surrogate values as they are), else a surrogate
 * pair, low bytes first; no range check, so above U+10FFFF the pair is not
 * valid UTF-16. */
int32_t utf16le_set(void *destination, uint32_t codePoint);
/* One byte: the code point itself for 0-0x7F and 0xA0-0xFF, its byte for the
 * 27 characters Windows-1252 holds at 0x80-0x9F, '?' for everything else
 * (U+0080-U+009F too). */
int32_t ansi_set(void *destination, uint32_t codePoint);

/* index: source codec in bits 0-7, destination codec in bits 8-15. Returns
 * bytes written, or needed when destination is NULL (its length then
 * ignored). Stops at the first invalid character or the first one that does
 * not fit whole; never writes past destinationLength. 0 for a bad index, a
 * sourceLength <= 0 or a destinationLength <= 0 with a destination. */
int32_t utf_convert(uint32_t index, void *destination, int32_t destinationLength,
                    const void *source, int32_t sourceLength);
/* The entry points below: a negative source length converts up to and
 * including the terminator. */
/* Room and result in 16-bit units; source length in bytes. */
int32_t conv_utf8_to_utf16le(void *destination, int32_t destinationUnits, const char *source,
                             int32_t sourceLength);
/* Windows-1252 to UTF-8, lengths in bytes. */
int32_t conv_char_to_utf8(char *destination, int32_t destinationLength, const char *source,
                          int32_t sourceLength);
/* UTF-8 to Windows-1252, lengths in bytes. */
int32_t conv_utf8_to_char(char *destination, int32_t destinationLength, const char *source,
                          int32_t sourceLength);
/* Converts UTF-16LE to Windows-1252 (not to UTF-8, despite the name). Room
 * and result in bytes, source length in 16-bit units. */
int32_t conv_utf16le_to_utf8(char *destination, int32_t destinationLength, const void *source,
                             int32_t sourceUnits);
/* A counted block holding the UTF-16LE form of the text, always ended by a
 * zero unit (also when the text turns invalid part way: the units before the
 * bad sequence, then the zero); its length is the byte size. NULL when the
 * text yields no character or memory runs out. Released with std_free. */
void *copy_utf8_to_utf16le(const char *text);
/* Whole valid characters before `length` bytes end or the first bad one; a
 * NUL counts. */
int32_t utf8_count(const void *text, int32_t length);
/* Characters (a pair counts once) within `length` bytes, up to a broken pair. */
int32_t utf16le_count(const void *text, int32_t length);
/* Code point at `index` of a terminated text; 0 when a terminator or a bad
 * sequence comes first. */
uint32_t utf8_symbol(const char *text, int32_t index);
/* As utf8_symbol for a zero-terminated UTF-16LE text: 0 when a zero unit or a
 * broken pair comes first. */
uint32_t utf16le_symbol(const void *text, int32_t index);
/* Bytes to keep of the text (length -1: terminated) so that at most `limit`
 * bytes remain and no character is split; stops after a NUL or before a bad
 * sequence. */
int32_t cut_utf8(const char *text, int32_t length, int32_t limit);

/* ------------------------------------------------------------------------ */
/* Byte and number encodings                                                 */
/* ------------------------------------------------------------------------ */

/* The PKCS#11 results of conv_buf_to_HexString. */
#define TOOL_CKR_OK 0x000u
#define TOOL_CKR_ARGUMENTS_BAD 0x007u
#define TOOL_CKR_BUFFER_TOO_SMALL 0x150u

/* Upper-case hexadecimal, two digits a byte, a blank between bytes when
 * `separator` is non-zero; no NUL. PKCS#11 results: CKR_OK (also for no bytes
 * or count 0), CKR_ARGUMENTS_BAD (no length place, a negative count, or a
 * text longer than INT32_MAX), CKR_BUFFER_TOO_SMALL with the needed length
 * stored. With text NULL, stores the needed length. */
uint32_t conv_buf_to_HexString(const uint8_t *bytes, int32_t count, int32_t separator, char *text,
                               int32_t *textLength);
/* Reads "A1B2", "A1 B2", "0xA10xB2" or "0xA1 0xB2" (form decided from the
 * start). 0, or TOOL_E_BAD_FORMAT at the first bad digit with the bytes so far
 * written and counted. REQUIRES: bytes (if not NULL) holds length / 2 bytes;
 * byteCount != NULL. */
uint32_t conv_HexString_to_buf(const char *text, int32_t length, uint8_t *bytes,
                               int32_t *byteCount);
/* Two digits a byte and a NUL; 1 with 2 * count stored in *textSize, or 0 with
 * nothing changed when *textSize < 2 * count + 1. */
int32_t bcd_to_ascii(const uint8_t *bcd, uint32_t count, char *text, uint32_t *textSize);
/* Bytes of the minimal big-endian form of value, 0 to 4. */
int32_t ee_Size(uint32_t value);
/* count less the leading zero bytes; a count <= 0 is returned unchanged. */
int32_t ee_BufSize(const uint8_t *bytes, int32_t count);
/* The big-endian value; 0 when no byte or more than 4 bytes are significant. */
uint32_t ee_Read(const uint8_t *bytes, int32_t count);
/* Writes the whole field: value right-aligned, zero-padded. A field narrower
 * than the value keeps its low bytes; nothing is written outside the field. */
void ee_Save(uint8_t *field, int32_t width, uint32_t value);
/* 1 when both numbers are given and equal ignoring leading zero bytes (empty
 * equals zero); 0 otherwise, also for a negative count. */
int32_t equBigInt(const uint8_t *a, int32_t aCount, const uint8_t *b, int32_t bCount);
/* Reverses the bytes in place; NULL or count < 2 does nothing. */
void bufReverse(uint8_t *bytes, int32_t count);
/* 1 when atr agrees with reference in every bit set in mask, over the atr's
 * length, which may stop short of `length` by the mask's trailing zero bytes
 * (its first byte excepted); else 0. */
int32_t compareATRwithMASK(const uint8_t *reference, const uint8_t *mask, int32_t length,
                           const uint8_t *atr, int32_t atrLength);

/* ------------------------------------------------------------------------ */
/* In-buffer heap: first fit inside a caller's area                          */
/* ------------------------------------------------------------------------ */

/* Every operation takes the area and its size; only size & ~15 bytes (the
 * usable size) are used, and all bookkeeping lives inside them. An area with a
 * usable size of 0 holds no block and is never written. Callers serialise. */

/* Makes the area one free block. */
void heapMemInit(void *area, int32_t size);
/* 1 when the heap is one free block (as after heapMemInit), else 0. */
int32_t heapMemIsEmpty(const void *area, int32_t size);
/* A payload of at least `requested` bytes from the first free block that
 * holds it, or NULL (requested <= 0, no such block, inconsistent chain). */
void *heapMemAlloc(void *area, int32_t size, int32_t requested);
/* 1 for NULL or a freed block (merged with free neighbours); 0 with nothing
 * changed for an address that is not a payload in use in this area. */
int32_t heapMemFree(void *area, int32_t size, void *address);
/* Payload of the largest free block (requestable as it is); 0 for none or an
 * inconsistent chain. */
int32_t heapMemGetLargestFreeBlock(const void *area, int32_t size);
/* Sum of the free payloads; 0 for an inconsistent chain. */
int32_t heapMemGetFreeMem(const void *area, int32_t size);
/* 1 when the chain of blocks ends exactly at the usable size, else 0. */
int32_t heapMemCheck(const void *area, int32_t size);

/* ------------------------------------------------------------------------ */
/* Platform services                                                         */
/* ------------------------------------------------------------------------ */

/* Thin and stateless, defined by the platform's own file (platform_linux.cc),
 * which also gives the portable files the few hooks of the private
 * tool_platform.h: nothing else of the library calls the system in a way that
 * differs between systems. The file services pass the system's result on
 * (convention 3): one call each, never repeated, -1 with errno set on
 * failure. Offsets and sizes are 32-bit: files of 2 GiB or more are outside
 * their range. */

typedef struct KuvSemaphore {
  sem_t *semaphore; /* the platform semaphore */
} KuvSemaphore;

/* The next value of the C library's rand(), 0 to RAND_MAX; never seeded here. */
int32_t std_rand(void);
/* Opens an existing file, read-write when the low byte of readWrite is
 * non-zero, else read-only; nothing is created or truncated. The descriptor,
 * never 0, or 0 when the file cannot be opened or path is NULL. */
int32_t std_open_file(const char *path, int32_t readWrite);
/* Closes the descriptor, reporting nothing; 0 is left alone. */
void std_close(int32_t fd);
/* Moves to `offset` bytes from the start of the file: that offset, or -1. */
int32_t std_seek(int32_t fd, int32_t offset);
/* Bytes read, 0 at the end of the file, or -1 (EINVAL for a negative count). */
int32_t std_read(int32_t fd, void *buffer, int32_t count);
/* Bytes written, perhaps fewer than count, or -1 (EINVAL for a negative
 * count). */
int32_t std_write(int32_t fd, const void *data, int32_t count);
/* The size of the file, or -1; the file position is restored. */
int32_t std_getFileSize(int32_t fd);
/* Cuts or extends the file to the current position: 0 or -1. */
int32_t std_setFileSize(int32_t fd);
/* Removes the file: 0, or the system's error number itself (for
 * convertErrLibC), EFAULT for a NULL path. */
int32_t std_delete(const char *path);
/* Takes the whole-file lock, an exclusive record lock on the file's first
 * byte (the byte every process taking part must lock), waiting until it is
 * granted: 0 or -1. The process holds it, not the thread: it excludes other
 * processes only, and closing any descriptor of the file releases it. */
int32_t std_lock(int32_t fd);
/* As std_lock without waiting: 1 when granted at once, else 0. */
int32_t std_try_lock(int32_t fd);
/* Releases the whole-file lock: 0 or -1. */
int32_t std_unlock(int32_t fd);
/* Loads the companion library "lib" + baseName + the platform's suffix of the
 * same version (see checkLibVersion): through the loader's search first, then
 * from the folder of the calling module. Its handle for dlsym and dlclose, or
 * NULL, with nothing left loaded, when neither attempt yields one, for a NULL
 * name or a name or path beyond 1023 characters. */
void *loadKuvLib(const char *baseName);
/* The library when it exports KUV_VERSION_10_2; otherwise it is unloaded
 * (dlclose) and the result is NULL. NULL gives NULL. */
void *checkLibVersion(void *library);
/* Stores this module's version, 10.2.100.0. REQUIRES: four places, not NULL. */
void getModuleVersion(int32_t *major, int32_t *minor, int32_t *third, int32_t *fourth);
/* 0: remote desktop sessions are a Windows notion; no process here runs in
 * one. */
int32_t isRDP(void);
/* 0, likewise for Citrix remote access. */
int32_t isRDP_Citrix(void);
/* Waits for the semaphore: 1 when obtained, 0 on time-out, error, or a NULL
 * handle or semaphore. timeout in ms; -1 or 0x7FFFFFFF: no limit; other
 * negative values count microseconds. A signal does not end the wait. */
int32_t unix_wait_semaphore(KuvSemaphore *handle, int32_t timeout);

#ifdef __cplusplus
}
#endif

#endif /* TOOL_TOOL_H */
