// TOOL/dictionary.cc: the process-wide handle dictionary.
//
// (type name, 32-bit id) to a pointer-sized value, for modules that hand out
// opaque numeric handles. One recursive mutex guards the table and the id
// counter; the values are the callers' own and are never touched here.
#include <pthread.h>
#include <stdlib.h>

#include "TOOL/Tool.h"

namespace {

// Private to this file: a module that links the tool library may have
// globals of these names of its own.
HashTable dictionary;
pthread_mutex_t locker;
uint16_t handleCounter;

// "%s_%08x": the type name, an underscore and the id in eight lower-case hex
// digits, cut to 1023 characters. A missing type name counts as the empty
// one, so every call gets a key.
constexpr int32_t kKeySize = 1024;

void formKey(char (&key)[kKeySize], const char *type, uint32_t id) {
  std_sprintfn(key, kKeySize, "%s_%08x", type != nullptr ? type : "", id);
}

// Ids whose signed value lies in -254..254 are never handed out: callers
// keep small numbers and -1 for their own meanings.
bool isReserved(uint32_t id) {
  int32_t value = static_cast<int32_t>(id);
  return value >= -254 && value <= 254;
}

}  // namespace

extern "C" {

void unix_create_mutex(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void dictionaryInit(void) {
  unix_create_mutex(&locker);
  htInit(&dictionary);
}

int32_t dictionaryFree(void) {
  htFree(&dictionary);
  return pthread_mutex_destroy(&locker);
}

uintptr_t dictionaryFind(const char *type, uint32_t id) {
  char key[kKeySize];
  formKey(key, type, id);
  pthread_mutex_lock(&locker);
  uintptr_t value = htFind(&dictionary, key);
  pthread_mutex_unlock(&locker);
  return value;
}

uint32_t dictionaryGetNextId(const char *type) {
  char key[kKeySize];
  uint32_t id;
  pthread_mutex_lock(&locker);
  for (;;) {
    handleCounter++;
    // rand() is never seeded here: the high half only spreads ids apart,
    // uniqueness comes from the counter and the table check.
    id = (static_cast<uint32_t>(rand()) << 16) | handleCounter;
    if (isReserved(id)) continue;
    if (type == nullptr) break;
    formKey(key, type, id);
    if (htFind(&dictionary, key) == 0) break;
  }
  pthread_mutex_unlock(&locker);
  return id;
}

void dictionaryInsert(const char *type, uint32_t id, uintptr_t value) {
  char key[kKeySize];
  formKey(key, type, id);
  pthread_mutex_lock(&locker);
  // A present key keeps its old value; a failed insert is not reported.
  htInsert(&dictionary, key, value);
  pthread_mutex_unlock(&locker);
}

uint32_t dictionaryInsertNew(const char *type, uintptr_t value) {
  // Held across both steps so that no other thread draws or stores the same
  // id in between; both lock again, hence the recursive mutex.
  pthread_mutex_lock(&locker);
  uint32_t id = dictionaryGetNextId(type);
  dictionaryInsert(type, id, value);
  pthread_mutex_unlock(&locker);
  return id;
}

void dictionaryRemove(const char *type, uint32_t id) {
  char key[kKeySize];
  formKey(key, type, id);
  pthread_mutex_lock(&locker);
  htRemove(&dictionary, key);
  pthread_mutex_unlock(&locker);
}

}  // extern "C"
