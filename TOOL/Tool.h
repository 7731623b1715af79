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
 *  3. Failures are results: 0 or a TOOL_E_* code, NULL, or 0 for false.
 *  4. A broken precondition (a null list node or key, an impossible table
 *     size) stops the process through the standard assertion, naming the
 *     source "TOOL/Tool".
 *  5. A file descriptor of 0 means "no file".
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

typedef struct HashItem {
  int32_t state;   /* HT_EMPTY, HT_USED or HT_DELETED */
  uint32_t hash;   /* htHashString of the key */
  char *key;       /* counted-block copy of the key, owned; NULL unless used */
  uintptr_t value; /* the caller's value; never owned or dereferenced */
} HashItem;

/* A hash of key texts that a table may be made with in place of htHashString. */
typedef uint32_t (*HtHashFunction)(const char *key);

typedef struct HashTable {
  HashItem *items;     /* htPrimes[power] slots, or NULL while power is 0 */
  int32_t power;       /* index into htPrimes; 0: no slot array */
  int32_t count;       /* slots in state HT_USED */
  HtHashFunction hash; /* the table's hash of its keys; NULL: htHashString */
} HashTable;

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
/* The hash of a key. REQUIRES: key != NULL (asserted). */
uint32_t htHashString(const char *key);
/* The value stored under the key, or 0 when absent. */
uintptr_t htFind(HashTable *ht, const char *key);
/* The slot a probe for the key ends on, or NULL (see the hash table's file). */
HashItem *htFindItem(HashTable *ht, uint32_t hash, const char *key, int32_t insert);
/* 0, TOOL_E_EXISTS (value left as it was) or TOOL_E_NO_MEMORY. An insert whose
 * growth after storing failed keeps the key stored and still reports
 * TOOL_E_NO_MEMORY. */
uint32_t htInsert(HashTable *ht, const char *key, uintptr_t value);
/* Rebuilds into htPrimes[power + step] slots (step +1 or -1); 0 or
 * TOOL_E_NO_MEMORY, the table unchanged on failure. */
uint32_t htRehash(HashTable *ht, int32_t step);
/* Removes a key; an absent key does nothing. */
void htRemove(HashTable *ht, const char *key);
/* The next used slot after `previous` (NULL to start), or NULL at the end.
 * Nothing may be inserted or removed during an enumeration. */
HashItem *htEnum(HashTable *ht, HashItem *previous);

/* ------------------------------------------------------------------------ */
/* Clocks and calendar (all values signed 64-bit)                            */
/* ------------------------------------------------------------------------ */

int64_t std_time(void);          /* epoch seconds */
int64_t std_time_ms(void);       /* timer milliseconds (wall clock, not monotonic) */
int64_t std_timer_ms(void);      /* timer milliseconds, same reading */
int64_t std_local_time_ms(void); /* timer milliseconds shifted by the UTC offset */
int64_t std_local_time(void);    /* local milliseconds / 1000 */
int64_t std_since_boot_ms(void); /* milliseconds since the kernel's boot moment */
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
/* Fold the text in place; return it. */
char *std_strupr(char *text);
char *std_strlwr(char *text);
/* strtok_r with the caller's state place. */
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

typedef struct ListNode {
  struct ListNode *next; /* following node; for the head, the first element */
  struct ListNode *prev; /* preceding node; for the head, the last element */
} ListNode;

typedef struct PtrListNode {
  ListNode node;
  uintptr_t value;
} PtrListNode;

typedef struct StrListNode {
  ListNode node;
  char text[1]; /* NUL-terminated; the block is sizeof(ListNode) + len + 1 */
} StrListNode;

void listInit(ListNode *pList);
void listInsertAfter(ListNode *pAfter, ListNode *pNode);
void listInsertBefore(ListNode *pNode, ListNode *pBefore);
void listRemove(ListNode *pNode);
void listDelete(ListNode *pNode);
void listFreeNodeByOffset(ListNode *pNode, int32_t offset);
ListNode *listRemoveFirst(ListNode *pList);
ListNode *listRemoveLast(ListNode *pList);
void listFreeAllByOffset(ListNode *pList, int32_t offset);
int32_t listSize(ListNode *pList);
uint32_t ptrListInsertAfter(ListNode *pAfter, uintptr_t value);
uint32_t ptrListInsertBefore(uintptr_t value, ListNode *pBefore);
PtrListNode *ptrListFind(ListNode *pList, uintptr_t value);
StrListNode *strAllocNode(const char *text);
StrListNode *strListFind(ListNode *pList, const char *text);
StrListNode *strListFindI(ListNode *pList, const char *text);

/* ------------------------------------------------------------------------ */
/* Handle dictionary: (type name, 32-bit id) to a pointer-sized value        */
/* ------------------------------------------------------------------------ */

void dictionaryInit(void);
int32_t dictionaryFree(void);
uintptr_t dictionaryFind(const char *type, uint32_t id);
uint32_t dictionaryGetNextId(const char *type);
void dictionaryInsert(const char *type, uint32_t id, uintptr_t value);
uint32_t dictionaryInsertNew(const char *type, uintptr_t value);
void dictionaryRemove(const char *type, uint32_t id);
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

/* UTF-8 takes forms of 1 to 6 bytes, overlong forms and surrogates as they
 * come; UTF-16LE passes a lone low surrogate through and stops at a broken
 * pair; Windows-1252 writes '?' for what it cannot hold (U+0080-U+009F too). */
int32_t utf8_get(const void *source, int32_t available, uint32_t *codePoint);
int32_t utf16le_get(const void *source, int32_t available, uint32_t *codePoint);
int32_t ansi_get(const void *source, int32_t available, uint32_t *codePoint);
int32_t utf8_set(void *destination, uint32_t codePoint);
int32_t utf16le_set(void *destination, uint32_t codePoint);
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
uint32_t utf16le_symbol(const void *text, int32_t index);
/* Bytes to keep of the text (length -1: terminated) so that at most `limit`
 * bytes remain and no character is split; stops after a NUL or before a bad
 * sequence. */
int32_t cut_utf8(const char *text, int32_t length, int32_t limit);

/* ------------------------------------------------------------------------ */
/* Byte and number encodings                                                 */
/* ------------------------------------------------------------------------ */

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

typedef struct KuvSemaphore {
  sem_t *semaphore; /* the platform semaphore */
} KuvSemaphore;

int32_t std_rand(void);
int32_t std_open_file(const char *path, int32_t readWrite);
void std_close(int32_t fd);
int32_t std_seek(int32_t fd, int32_t offset);
int32_t std_read(int32_t fd, void *buffer, int32_t count);
int32_t std_write(int32_t fd, const void *data, int32_t count);
int32_t std_getFileSize(int32_t fd);
int32_t std_setFileSize(int32_t fd);
int32_t std_delete(const char *path);
int32_t std_lock(int32_t fd);
int32_t std_try_lock(int32_t fd);
int32_t std_unlock(int32_t fd);
void *loadKuvLib(const char *baseName);
void *checkLibVersion(void *library);
void getModuleVersion(int32_t *major, int32_t *minor, int32_t *third, int32_t *fourth);
int32_t isRDP(void);
int32_t isRDP_Citrix(void);
/* 1 when obtained, 0 on time-out or error; timeout in ms, -1 for no limit. */
int32_t unix_wait_semaphore(KuvSemaphore *handle, int32_t timeout);

#ifdef __cplusplus
}
#endif

#endif /* TOOL_TOOL_H */
