// Intrusive lists: order of insertion at both ends, removal from an empty,
// one-element and longer list, release by offset, the ready-made pointer and
// string records, and the preconditions in the order they are tested.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "TOOL/Tool.h"

namespace {

// A record that embeds its node 8 bytes in, as callers with a header do.
struct Record {
  // Moves the node away from the start of the record, so that freeing the node's own address would
  // be wrong and the offset matters.
  uint64_t tag;
  ListNode node;
  int32_t id;
};

// The records must be heap blocks of their own, because the list functions release them one by
// one.
Record *newRecord(int32_t id) {
  auto *r = static_cast<Record *>(std_calloc(1, sizeof(Record)));
  r->tag = 0xABCD;
  r->id = id;
  return r;
}

int32_t idOf(ListNode *node) {
  // Steps back from the embedded node to its record. The head must not be passed, as no record
  // surrounds it.
  return reinterpret_cast<Record *>(reinterpret_cast<char *>(node) - offsetof(Record, node))->id;
}

std::vector<int32_t> forward(ListNode *head) {
  std::vector<int32_t> ids;
  // The list is a ring through the head, so the walk ends when it is back at the head and not at a
  // null link.
  for (ListNode *n = head->next; n != head; n = n->next) ids.push_back(idOf(n));
  return ids;
}

std::vector<int32_t> backward(ListNode *head) {
  std::vector<int32_t> ids;
  // Inserting at the front turns the backward walk round, so both walks can be compared with the
  // same expected order.
  for (ListNode *n = head->prev; n != head; n = n->prev) ids.insert(ids.begin(), idOf(n));
  return ids;
}

// Both directions must tell the same story.
void expectOrder(ListNode *head, const std::vector<int32_t> &ids) {
  // One walk uses only the next links and the other only the prev links, so an operation that sets
  // just one of them fails here.
  EXPECT_EQ(forward(head), ids);
  EXPECT_EQ(backward(head), ids);
  EXPECT_EQ(listSize(head), static_cast<int32_t>(ids.size()));
}

// The head is a bare node that carries no id. TearDown frees what is still linked, so a test that
// unlinks a record must free it itself.
struct RecordList : ::testing::Test {
  ListNode head;
  void SetUp() override { listInit(&head); }
  void TearDown() override { listFreeAllByOffset(&head, offsetof(Record, node)); }
  void fill(int n) {
    // Before the head means at the tail, so fill(3) gives 1, 2, 3. The ids start at 1 again on
    // each call.
    for (int i = 1; i <= n; i++) listInsertBefore(&newRecord(i)->node, &head);
  }
};

TEST_F(RecordList, EmptyList) {
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  EXPECT_EQ(listSize(&head), 0);
  // An empty list gives null, not the head that its links point to.
  EXPECT_EQ(listRemoveFirst(&head), nullptr);
  EXPECT_EQ(listRemoveLast(&head), nullptr);
  listFreeAllByOffset(&head, offsetof(Record, node));
  expectOrder(&head, {});
}

TEST_F(RecordList, InsertAfterTheHeadPrependsBeforeItAppends) {
  // Each record goes directly behind the head and pushes the earlier ones back, hence 3, 2, 1.
  for (int i = 1; i <= 3; i++) listInsertAfter(&head, &newRecord(i)->node);
  expectOrder(&head, {3, 2, 1});
  for (int i = 4; i <= 6; i++) listInsertBefore(&newRecord(i)->node, &head);
  expectOrder(&head, {3, 2, 1, 4, 5, 6});
  // In the middle: after 1, before 4.
  ListNode *one = head.next->next->next;
  listInsertAfter(one, &newRecord(7)->node);
  // Record 7 now follows 1, so two steps on is 4, and 8 lands between 7 and 4.
  listInsertBefore(&newRecord(8)->node, one->next->next);
  expectOrder(&head, {3, 2, 1, 7, 8, 4, 5, 6});
}

TEST_F(RecordList, RemoveFirstAndLast) {
  fill(3);
  ListNode *first = listRemoveFirst(&head);
  EXPECT_EQ(idOf(first), 1);
  expectOrder(&head, {2, 3});
  ListNode *last = listRemoveLast(&head);
  EXPECT_EQ(idOf(last), 3);
  expectOrder(&head, {2});
  // Unlinked records are out of reach for TearDown.
  listFreeNodeByOffset(first, offsetof(Record, node));
  listFreeNodeByOffset(last, offsetof(Record, node));
}

TEST_F(RecordList, RemovingTheOnlyElementLeavesAnEmptyHead) {
  fill(1);
  ListNode *only = head.next;
  // Both neighbours of a sole node are the head, so the removal has to write both links of the
  // same node.
  listRemove(only);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  // The removed node keeps its old links.
  EXPECT_EQ(only->next, &head);
  EXPECT_EQ(only->prev, &head);
  listFreeNodeByOffset(only, offsetof(Record, node));

  // Reuses the emptied head, this time taking the only record from the tail end.
  fill(1);
  ListNode *last = listRemoveLast(&head);
  EXPECT_EQ(idOf(last), 1);
  expectOrder(&head, {});
  listFreeNodeByOffset(last, offsetof(Record, node));
}

TEST_F(RecordList, RemoveFromTheMiddle) {
  fill(4);
  ListNode *second = head.next->next;
  listRemove(second);
  expectOrder(&head, {1, 3, 4});
  listFreeNodeByOffset(second, offsetof(Record, node));
}

TEST_F(RecordList, FreeAllReleasesEachRecordFromItsStart) {
  // Under AddressSanitizer a release from the wrong address fails at once.
  fill(5);
  listFreeAllByOffset(&head, offsetof(Record, node));
  expectOrder(&head, {});
  // The head needs no new listInit after a full release.
  fill(2);
  expectOrder(&head, {1, 2});
}

TEST(PtrList, InsertFindAndDelete) {
  ListNode head;
  listInit(&head);
  ASSERT_EQ(ptrListInsertBefore(10, &head), 0u);
  ASSERT_EQ(ptrListInsertBefore(20, &head), 0u);
  ASSERT_EQ(ptrListInsertAfter(&head, 20), 0u);  // a second 20, now at the front
  ASSERT_EQ(listSize(&head), 3);

  PtrListNode *found = ptrListFind(&head, 20);
  ASSERT_NE(found, nullptr);
  // The order is 20, 10, 20, and the search returns the first match from the front.
  EXPECT_EQ(&found->node, head.next);
  EXPECT_EQ(std_blockLength(found), static_cast<int32_t>(sizeof(PtrListNode)));
  EXPECT_EQ(ptrListFind(&head, 30), nullptr);

  // Unlinks and frees in one call, so found must not be used afterwards.
  listDelete(&found->node);
  PtrListNode *other = ptrListFind(&head, 20);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(&other->node, head.prev);
  EXPECT_EQ(ptrListFind(&head, 10)->node.next, &other->node);
  // Offset 0 fits because the record starts with its node.
  listFreeAllByOffset(&head, 0);
  EXPECT_EQ(listSize(&head), 0);
  EXPECT_EQ(ptrListFind(&head, 10), nullptr);
}

TEST(StrList, NodesHoldCopiesInExactBlocks) {
  StrListNode *empty = strAllocNode(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty->text, "");
  // The block holds the two links, the characters and a NUL: 0 + 1 here, 5 + 1 for "Alpha" below.
  EXPECT_EQ(std_blockLength(empty), static_cast<int32_t>(sizeof(ListNode)) + 1);
  EXPECT_EQ(empty->node.next, nullptr);
  EXPECT_EQ(empty->node.prev, nullptr);

  char source[] = "Alpha";
  StrListNode *alpha = strAllocNode(source);
  ASSERT_NE(alpha, nullptr);
  // Changing the source afterwards shows that the node has its own copy of the text.
  source[0] = 'X';
  EXPECT_STREQ(alpha->text, "Alpha");
  EXPECT_EQ(std_blockLength(alpha), static_cast<int32_t>(sizeof(ListNode)) + 6);

  ListNode head;
  listInit(&head);
  listInsertBefore(&empty->node, &head);
  listInsertBefore(&alpha->node, &head);
  StrListNode *second = strAllocNode("alpha");
  listInsertBefore(&second->node, &head);

  EXPECT_EQ(strListFind(&head, "Alpha"), alpha);
  EXPECT_EQ(strListFind(&head, "alpha"), second);
  EXPECT_EQ(strListFind(&head, "ALPHA"), nullptr);
  // Two nodes match when case is ignored; the one nearer the front wins.
  EXPECT_EQ(strListFindI(&head, "ALPHA"), alpha);
  EXPECT_EQ(strListFind(&head, ""), empty);
  // Searching for null finds nothing, although strAllocNode turned null into the empty text that
  // the search above does find.
  EXPECT_EQ(strListFind(&head, nullptr), nullptr);
  EXPECT_EQ(strListFindI(&head, nullptr), nullptr);

  listDelete(&alpha->node);
  EXPECT_EQ(strListFindI(&head, "ALPHA"), second);
  listFreeAllByOffset(&head, 0);
  EXPECT_EQ(strListFindI(&head, "alpha"), nullptr);
}

// The assertion message names exactly the expression that failed.
std::string failed(const char *expression) {
  // The closing quote belongs to the pattern, so that "pAfter" can't match a failure of
  // "pAfter->prev".
  return std::string("Assertion `") + expression + "' failed";
}

TEST(ListDeathTest, PreconditionsInTheirOrder) {
  ListNode head;
  listInit(&head);
  ListNode unlinked = {nullptr, nullptr};
  // Its next link is set and its prev link is null, so only the prev test can fail.
  ListNode halfLinked = {&head, nullptr};
  // The new node is tested before the position.
  EXPECT_DEATH(listInsertAfter(nullptr, nullptr), "TOOL/Tool:.*Assertion `pNode' failed");
  EXPECT_DEATH(listInsertAfter(nullptr, &unlinked), failed("pAfter"));
  // Both links are null here, so the message also shows that prev is tested before next.
  EXPECT_DEATH(listInsertAfter(&unlinked, &unlinked), failed("pAfter->prev"));
  EXPECT_DEATH(listInsertAfter(&halfLinked, &unlinked), failed("pAfter->prev"));
  // Now prev is set and next is null, which lets the calls get past the first test to the second.
  // The later calls with this node rely on it too.
  halfLinked = {nullptr, &head};
  EXPECT_DEATH(listInsertAfter(&halfLinked, &unlinked), failed("pAfter->next"));
  EXPECT_DEATH(listInsertBefore(nullptr, nullptr), failed("pNode"));
  EXPECT_DEATH(listInsertBefore(&unlinked, nullptr), failed("pBefore"));
  EXPECT_DEATH(listInsertBefore(&unlinked, &unlinked), failed("pBefore->prev"));
  EXPECT_DEATH(listInsertBefore(&unlinked, &halfLinked), failed("pBefore->next"));
  EXPECT_DEATH(listInit(nullptr), failed("pList"));
  EXPECT_DEATH(listRemove(nullptr), failed("pNode"));
  EXPECT_DEATH(listRemove(&unlinked), failed("pNode->prev"));
  EXPECT_DEATH(listRemove(&halfLinked), failed("pNode->next"));
  // Deleting stops at the same check as removing, so the node is not freed before its links are
  // tested.
  EXPECT_DEATH(listDelete(&unlinked), failed("pNode->prev"));
  EXPECT_DEATH(listRemoveFirst(nullptr), failed("pList"));
  EXPECT_DEATH(listRemoveLast(nullptr), failed("pList"));
  EXPECT_DEATH(listFreeAllByOffset(nullptr, 0), failed("pList"));
}

}  // namespace
