// TOOL/list.cc: circular doubly linked lists whose links live inside the records
// they chain, with ready-made pointer and string records.
//
// The head is a sentinel node, never an element. Records are counted blocks, so
// a record can be released from its node alone given the node's offset in it.
// No locking: a list belongs to one thread at a time.
#include <stddef.h>
#include <string.h>
#include <strings.h>

#include "TOOL/Tool.h"
#include "TOOL/tool_assert.h"

namespace {

// The record that holds `node` `offset` bytes from its start.
void *recordOf(ListNode *node, int32_t offset) {
  return reinterpret_cast<char *>(node) - offset;
}

PtrListNode *newPtrNode(uintptr_t value) {
  auto *record = static_cast<PtrListNode *>(std_malloc(sizeof(PtrListNode)));
  if (record == nullptr) return nullptr;
  record->node.next = nullptr;
  record->node.prev = nullptr;
  record->value = value;
  return record;
}

}  // namespace

extern "C" {

void listInit(ListNode *pList) {
  TOOL_ASSERT(pList, "pList");
  pList->next = pList;
  pList->prev = pList;
}

void listInsertAfter(ListNode *pAfter, ListNode *pNode) {
  TOOL_ASSERT(pNode, "pNode");
  TOOL_ASSERT(pAfter, "pAfter");
  TOOL_ASSERT(pAfter->prev, "pAfter->prev");
  TOOL_ASSERT(pAfter->next, "pAfter->next");
  pNode->next = pAfter->next;
  pNode->prev = pAfter;
  pAfter->next->prev = pNode;
  pAfter->next = pNode;
}

void listInsertBefore(ListNode *pNode, ListNode *pBefore) {
  TOOL_ASSERT(pNode, "pNode");
  TOOL_ASSERT(pBefore, "pBefore");
  TOOL_ASSERT(pBefore->prev, "pBefore->prev");
  TOOL_ASSERT(pBefore->next, "pBefore->next");
  pNode->next = pBefore;
  pNode->prev = pBefore->prev;
  pBefore->prev->next = pNode;
  pBefore->prev = pNode;
}

// The removed node keeps its stale links: callers must not remove it twice.
void listRemove(ListNode *pNode) {
  TOOL_ASSERT(pNode, "pNode");
  TOOL_ASSERT(pNode->prev, "pNode->prev");
  TOOL_ASSERT(pNode->next, "pNode->next");
  pNode->prev->next = pNode->next;
  pNode->next->prev = pNode->prev;
}

void listDelete(ListNode *pNode) {
  listRemove(pNode);
  std_free_ex(pNode, 0);
}

void listFreeNodeByOffset(ListNode *pNode, int32_t offset) {
  if (pNode == nullptr) return;
  std_free_ex(recordOf(pNode, offset), 0);
}

ListNode *listRemoveFirst(ListNode *pList) {
  TOOL_ASSERT(pList, "pList");
  if (pList->next == pList) return nullptr;
  ListNode *first = pList->next;
  listRemove(first);
  return first;
}

ListNode *listRemoveLast(ListNode *pList) {
  TOOL_ASSERT(pList, "pList");
  if (pList->next == pList) return nullptr;
  ListNode *last = pList->prev;
  listRemove(last);
  return last;
}

void listFreeAllByOffset(ListNode *pList, int32_t offset) {
  TOOL_ASSERT(pList, "pList");
  while (pList->next != pList) {
    ListNode *first = pList->next;
    listRemove(first);
    std_free_ex(recordOf(first, offset), 0);
  }
}

int32_t listSize(ListNode *pList) {
  int32_t count = 0;
  for (ListNode *node = pList->next; node != pList; node = node->next) count++;
  return count;
}

uint32_t ptrListInsertAfter(ListNode *pAfter, uintptr_t value) {
  PtrListNode *record = newPtrNode(value);
  if (record == nullptr) return TOOL_E_NO_MEMORY;
  listInsertAfter(pAfter, &record->node);
  return 0;
}

uint32_t ptrListInsertBefore(uintptr_t value, ListNode *pBefore) {
  PtrListNode *record = newPtrNode(value);
  if (record == nullptr) return TOOL_E_NO_MEMORY;
  listInsertBefore(&record->node, pBefore);
  return 0;
}

PtrListNode *ptrListFind(ListNode *pList, uintptr_t value) {
  for (ListNode *node = pList->next; node != pList; node = node->next) {
    auto *record = reinterpret_cast<PtrListNode *>(node);
    if (record->value == value) return record;
  }
  return nullptr;
}

StrListNode *strAllocNode(const char *text) {
  if (text == nullptr) text = "";
  size_t length = strlen(text);
  // The node is followed directly by the text: the block is exactly
  // sizeof(ListNode) + length + 1, not sizeof(StrListNode) + length.
  size_t size = offsetof(StrListNode, text) + length + 1;
  if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
  auto *record = static_cast<StrListNode *>(std_malloc(static_cast<int32_t>(size)));
  if (record == nullptr) return nullptr;
  record->node.next = nullptr;
  record->node.prev = nullptr;
  memcpy(record->text, text, length + 1);
  return record;
}

StrListNode *strListFind(ListNode *pList, const char *text) {
  if (text == nullptr) return nullptr;
  for (ListNode *node = pList->next; node != pList; node = node->next) {
    auto *record = reinterpret_cast<StrListNode *>(node);
    if (strcmp(record->text, text) == 0) return record;
  }
  return nullptr;
}

StrListNode *strListFindI(ListNode *pList, const char *text) {
  if (text == nullptr) return nullptr;
  for (ListNode *node = pList->next; node != pList; node = node->next) {
    auto *record = reinterpret_cast<StrListNode *>(node);
    if (strcasecmp(record->text, text) == 0) return record;
  }
  return nullptr;
}

}  // extern "C"
