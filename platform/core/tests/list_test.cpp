/*
 * Tests for two list types: VXLLinkedList, which has a cursor, and the VXLList node chain with its
 * C-style functions, also used for notification data. Both store bare pointers, so most tests use
 * addresses of static or local ints and take care that nothing tries to free them. The functions
 * return 0 on success and a nonzero code on refusal.
 */
#include <gtest/gtest.h>

#include <vector>

#include <cstdlib>
#include <cstring>

#include "vxl/VXLList.h"
#include "vxl/VXLPlatform.h"

namespace {
int A = 1, B = 2, C = 3;

// A list of A, B, C with the cursor on C, as Append moves the cursor to the new element. Clear
// drops the nodes but not the data, which is static here.
struct Abc {
  VXLLinkedList list;
  Abc() {
    list.Append(&A);
    list.Append(&B);
    list.Append(&C);
  }
  ~Abc() { list.Clear(); }
};

int g_freed = 0;
void CountFree(void*) { ++g_freed; }
}  // namespace

// Where the cursor goes depends on the position removed: from the tail it steps back to the new
// tail, from the head it moves on to the next element.
TEST(VXLLinkedList, RemoveCurrentMovesCursor) {
  Abc t;
  EXPECT_EQ(t.list.GetCurrent(), &C);
  EXPECT_EQ(t.list.RemoveCurrent(), 0);
  EXPECT_EQ(t.list.GetCurrent(), &B);
  EXPECT_EQ(t.list.GetLast(), &B);

  Abc u;
  u.list.MoveFirst();
  u.list.RemoveCurrent();
  EXPECT_EQ(u.list.GetCurrent(), &B);
  EXPECT_EQ(u.list.GetFirst(), &B);
  EXPECT_EQ(u.list.GetCount(), 2);
}

// On an empty list InsertBefore, RemoveCurrent and MoveFirst all refuse with 1, so the first
// element has to come in through Append. A null element is refused too.
TEST(VXLLinkedList, OnlyElementAndEmpty) {
  VXLLinkedList l;
  EXPECT_EQ(l.InsertBefore(&A), 1);
  EXPECT_EQ(l.RemoveCurrent(), 1);
  l.Append(&A);
  g_freed = 0;
  EXPECT_EQ(l.RemoveCurrent(CountFree), 0);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(l.GetCurrentNode(), nullptr);
  EXPECT_EQ(l.GetFirst(), nullptr);
  EXPECT_EQ(l.MoveFirst(), 1);
  EXPECT_EQ(l.Append(nullptr), 1);
}

TEST(VXLLinkedList, InsertBeforeHeadAndIteration) {
  Abc t;
  t.list.MoveFirst();
  int Z = 0;
  EXPECT_EQ(t.list.InsertBefore(&Z), 0);
  EXPECT_EQ(t.list.GetFirst(), &Z);
  // InsertBefore leaves the cursor on A, so the loop below needs MoveFirst to start at Z.
  EXPECT_EQ(t.list.GetCurrent(), &A);
  // Iteration as the core does it, dropping B on the way.
  int seen = 0;
  void* d = t.list.GetFirst();
  t.list.MoveFirst();
  while (d) {
    ++seen;
    if (d == &B) {
      t.list.RemoveCurrent();
      // Removing B has already moved the cursor to C, so the loop reads the current element;
      // calling MoveNext here would skip C. The loop therefore sees Z, A, B and C, four in all.
      d = t.list.GetCurrent();
      continue;
    }
    d = t.list.MoveNext();
  }
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(t.list.GetCount(), 3);
  EXPECT_EQ(t.list.MoveNext(), nullptr);  // on the tail: stays
  EXPECT_EQ(t.list.GetCurrent(), &C);
}

TEST(VXLLinkedList, RemoveDuplicatesAndNodes) {
  VXLLinkedList l;
  l.Append(&A);
  l.Append(&B);
  l.Append(&A);
  // Just the first match goes: A, B, A becomes B, A.
  EXPECT_EQ(l.Remove(&A), 0);
  EXPECT_EQ(l.GetCount(), 2);
  EXPECT_EQ(l.GetFirst(), &B);
  EXPECT_EQ(l.GetLast(), &A);
  EXPECT_EQ(l.Remove(&C), 0);  // not there: still 0
  EXPECT_EQ(l.Remove(nullptr), 1);
  VXLListNode stray{};
  // A node that isn't in the list is refused, and the list stays unchanged.
  EXPECT_EQ(l.RemoveNode(&stray), 1);
  EXPECT_EQ(l.RemoveNode(l.GetHeadNode()), 0);
  EXPECT_EQ(l.GetFirst(), &A);
  void* owned = VXLMemAllocMA(8);
  l.Append(owned);
  // A is a static int and must leave the list before ClearAndFree, which frees the data of every
  // remaining element.
  l.Remove(&A);
  EXPECT_EQ(l.ClearAndFree(), 0);  // frees owned
  EXPECT_EQ(l.GetCount(), 0);
}

// Take the row {3, 4, 0}: after 3 and 4 are gone the last node is 2, and removing 0 makes 1 the
// first node, which must now hold the note. Appending 5 then gives 1, 2, 5.
TEST(VXLList, CListAppendsAfterEveryRemovalInOrder) {
  // Appends go to the last node, which the list notes at its first node: every removal
  // (first, middle, last) must keep that note right.
  int v[6] = {0, 1, 2, 3, 4, 5};
  struct Case {
    std::vector<int> remove;
    std::vector<int> want;  // after removing, then appending 5
  } cases[] = {
      {{0}, {1, 2, 3, 4, 5}}, {{4}, {0, 1, 2, 3, 5}}, {{2}, {0, 1, 3, 4, 5}}, {{4, 3}, {0, 1, 2, 5}},
      {{0, 1, 2, 3}, {4, 5}}, {{0, 1, 2, 3, 4}, {5}}, {{3, 4, 0}, {1, 2, 5}}, {{1, 0, 4, 3, 2}, {5}},
  };
  for (const Case& c : cases) {
    VXLList* list = VXLListCreate();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(VXLListAppend(list, &v[i]), 0);
    // The list is passed by address because removing the first element changes the head, and
    // removing the last one left sets it to null. That's why a new list may be needed before the
    // append.
    for (int r : c.remove) ASSERT_EQ(VXLListRemove(&list, &v[r], nullptr), 0);
    if (list == nullptr) list = VXLListCreate();
    ASSERT_EQ(VXLListAppend(list, &v[5]), 0);
    std::vector<int> got;
    for (VXLList* n = list; n; n = VXLListGetNext(n)) got.push_back(*static_cast<int*>(VXLListGetData(n)));
    EXPECT_EQ(got, c.want);
    VXLListDestroy(list, nullptr);
  }
}

TEST(VXLList, CListAndNotificationList) {
  VXLList* list = VXLListCreate();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(VXLListAppend(list, &A), 0);
  // VXLListCreate returns a node without data, and the first append fills that node instead of
  // adding one, so list itself now carries A.
  EXPECT_EQ(VXLListGetData(list), &A);
  VXLListAppend(list, &B);
  EXPECT_EQ(VXLListGetData(VXLListGetNext(list)), &B);
  EXPECT_EQ(VXLListRemove(&list, &C, nullptr), 1);
  EXPECT_EQ(VXLListRemove(&list, &A, nullptr), 0);
  EXPECT_EQ(VXLListGetData(list), &B);
  EXPECT_EQ(VXLListRemove(&list, &B, nullptr), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(VXLListDestroy(nullptr, nullptr), 1);

  // In a notification list the first element points to the type and the second to the address
  // text. With only the type present, asking for the address gives 13.
  VXLList* n = VXLListCreate();
  int* kind = static_cast<int*>(VXLMemAllocMA(sizeof(int)));
  *kind = 3;
  VXLListAppend(n, kind);
  int type = 0;
  EXPECT_EQ(VXLGetNotificationType(n, &type), 0);
  EXPECT_EQ(type, 3);
  VXLChar* ip = nullptr;
  EXPECT_EQ(VXLGetNotificationIPAddress(n, &ip), 13);
  // Four units hold the three characters of 1.2 and the terminator. Both elements come from the
  // heap, as the list is handed to VXLFreeNotificationList and the test frees neither itself.
  auto* text = static_cast<VXLChar*>(malloc(4 * sizeof(VXLChar)));
  memcpy(text, u"1.2", 4 * sizeof(VXLChar));
  VXLListAppend(n, text);
  EXPECT_EQ(VXLGetNotificationIPAddress(n, &ip), 0);
  // The address is returned as the stored pointer, not as a copy, so the caller must not free it
  // separately.
  EXPECT_EQ(ip, text);
  EXPECT_EQ(VXLGetNotificationType(nullptr, &type), 2);
  EXPECT_EQ(VXLFreeNotificationList(n), 0);
  EXPECT_EQ(VXLFreeList(nullptr), 2);
}
