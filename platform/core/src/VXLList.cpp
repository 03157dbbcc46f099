/*
 * Keeps callers' data pointers in two kinds of doubly linked list. VXLLinkedList is an object with
 * head, tail, count and a cursor; stepping, InsertBefore and RemoveCurrent work from that cursor,
 * and single removals go through Unlink. VXLList has no separate head object: its first node
 * stands for the list, so the caller's pointer changes when VXLListRemove takes that node out. The
 * notification helpers at the end read such a list by position. Neither kind locks, so threads
 * sharing a list need a lock of their own.
 */
#include "vxl/VXLList.h"

#include <cstdlib>

#include "vxl/VXLPlatform.h"

// ---------- VXLLinkedList ----------

VXLLinkedList::~VXLLinkedList() {
  // Frees neither nodes nor data, so Clear or ClearAndFree has to run first on a list that still
  // holds entries.
  head_ = tail_ = cursor_ = nullptr;
  count_ = 0;
}

// The new node becomes the cursor, so MoveNext right after an Append returns null until the cursor
// is moved back.
int VXLLinkedList::Append(void* data) {
  if (!data) return 1;
  auto* n = static_cast<VXLListNode*>(VXLMemAllocMA(sizeof(VXLListNode)));
  if (!n) return 1;
  n->data = data;
  n->next = nullptr;
  n->prev = tail_;
  if (tail_)
    tail_->next = n;
  else
    head_ = n;
  tail_ = n;
  cursor_ = n;
  ++count_;
  return 0;
}

// The cursor stays on its node, so inserting A and then B before X gives A, B, X.
int VXLLinkedList::InsertBefore(void* data) {
  if (!data || !cursor_) return 1;
  auto* n = static_cast<VXLListNode*>(VXLMemAllocMA(sizeof(VXLListNode)));
  if (!n) return 1;
  n->data = data;
  n->next = cursor_;
  n->prev = cursor_->prev;
  if (cursor_->prev)
    cursor_->prev->next = n;
  else
    head_ = n;
  cursor_->prev = n;
  ++count_;
  return 0;
}

int VXLLinkedList::MoveFirst() {
  if (!head_) return 1;
  cursor_ = head_;
  return 0;
}

int VXLLinkedList::MoveLast() {
  if (!tail_) return 1;
  cursor_ = tail_;
  return 0;
}

// Steps first and reads afterwards: after MoveFirst, this returns the second entry's data. At the
// last node it returns null and the cursor stays put.
void* VXLLinkedList::MoveNext() {
  if (!cursor_ || !cursor_->next) return nullptr;
  cursor_ = cursor_->next;
  return cursor_->data;
}

void* VXLLinkedList::MovePrev() {
  if (!cursor_ || !cursor_->prev) return nullptr;
  cursor_ = cursor_->prev;
  return cursor_->data;
}

VXLListNode* VXLLinkedList::NextNode() {
  if (!cursor_ || !cursor_->next) return nullptr;
  cursor_ = cursor_->next;
  return cursor_;
}

// Every removal leaves the cursor on a neighbour of the removed node: the next one when there
// is one, else the previous one; head and tail follow from there.
void VXLLinkedList::Unlink(VXLListNode* node) {
  // Both neighbours are saved before the node is freed, as the relinking below needs them.
  VXLListNode* prev = node->prev;
  VXLListNode* next = node->next;
  VXLMemFree(node);
  if (--count_ <= 0) {
    head_ = tail_ = cursor_ = nullptr;
    count_ = 0;
    return;
  }
  if (prev) prev->next = next;
  if (next) next->prev = prev;
  cursor_ = next ? next : prev;
  if (!cursor_->next) tail_ = cursor_;
  if (!cursor_->prev) head_ = cursor_;
}

int VXLLinkedList::RemoveCurrent(VXLListFreeFunc freeFunc) {
  if (!cursor_) return 1;
  VXLListNode* n = cursor_;
  if (freeFunc) freeFunc(n->data);
  Unlink(n);
  return 0;
}

// Walks the list comparing addresses, so a node that belongs to another list gives 1 and is left
// untouched.
int VXLLinkedList::RemoveNode(VXLListNode* node) {
  if (!head_ || !node) return 1;
  for (VXLListNode* n = head_; n; n = n->next) {
    if (n == node) {
      Unlink(n);
      return 0;
    }
  }
  return 1;
}

// Takes out only the first node holding data and leaves the data itself to the caller. The result
// is 0 whether or not a node matched.
int VXLLinkedList::Remove(void* data) {
  if (!data) return 1;
  for (VXLListNode* n = head_; n; n = n->next) {
    if (n->data == data) {
      Unlink(n);
      break;
    }
  }
  return 0;
}

int VXLLinkedList::Clear(VXLListFreeFunc freeFunc) {
  VXLListNode* n = head_;
  while (n) {
    VXLListNode* next = n->next;
    if (freeFunc) freeFunc(n->data);
    VXLMemFree(n);
    n = next;
  }
  head_ = tail_ = cursor_ = nullptr;
  count_ = 0;
  return 0;
}

int VXLLinkedList::ClearAndFree() {
  VXLListNode* n = head_;
  while (n) {
    VXLListNode* next = n->next;
    VXLMemFree(n->data);
    VXLMemFree(n);
    n = next;
  }
  head_ = tail_ = cursor_ = nullptr;
  count_ = 0;
  return 0;
}

// ---------- VXLList ----------

VXLList* VXLListCreate() { return static_cast<VXLList*>(calloc(1, sizeof(VXLList))); }

// The first node's prev names the last node (null while the first is also the last), so
// that appending does not walk the list: a request head's field list is built by appends.
namespace {
VXLList* LastNode(VXLList* first) { return first->prev ? first->prev : first; }
}  // namespace

// A list fresh from VXLListCreate is one node without data, so the first append fills that node
// instead of adding another.
int VXLListAppend(VXLList* list, void* data) {
  if (!list || !data) return 1;
  if (!list->data && !list->next) {
    list->data = data;
    return 0;
  }
  auto* n = static_cast<VXLList*>(calloc(1, sizeof(VXLList)));
  if (!n) return 1;
  VXLList* last = LastNode(list);
  n->data = data;
  n->prev = last;
  last->next = n;
  list->prev = n;
  return 0;
}

void* VXLListGetData(VXLList* node) { return node ? node->data : nullptr; }

VXLList* VXLListGetNext(VXLList* node) { return node ? node->next : nullptr; }

// Returns 1 when nothing matches. Removing the sole node sets *list to null, and a later append
// then needs a new VXLListCreate.
int VXLListRemove(VXLList** list, void* data, VXLListFreeFunc freeFunc) {
  if (!list || !*list || !data) return 1;
  VXLList* first = *list;
  VXLList* n = first;
  while (n && n->data != data) n = n->next;
  if (!n) return 1;
  VXLList* last = LastNode(first);
  // With A, B, C, A's prev names C. Removing A hands that note to B; if only B remains, its prev
  // becomes null, since it is then first and last.
  if (n == first) {
    VXLList* second = n->next;
    *list = second;
    // The new first node takes over the note of the last node.
    if (second) second->prev = last == second ? nullptr : last;
  } else {
    n->prev->next = n->next;
    if (n->next)
      n->next->prev = n->prev;
    else
      first->prev = n->prev == first ? nullptr : n->prev;  // n was the last node
  }
  if (freeFunc) freeFunc(n->data);
  free(n);
  return 0;
}

int VXLListDestroy(VXLList* list, VXLListFreeFunc freeFunc) {
  if (!list) return 1;
  while (list) {
    VXLList* next = list->next;
    if (freeFunc && list->data) freeFunc(list->data);
    free(list);
    list = next;
  }
  return 0;
}

int VXLListDestroyAndFree(VXLList* list) {
  if (!list) return 1;
  while (list) {
    VXLList* next = list->next;
    free(list->data);
    free(list);
    list = next;
  }
  return 0;
}

int VXLFreeList(VXLList* list) {
  if (!list) return 2;
  VXLListDestroyAndFree(list);
  return 0;
}

int VXLFreeNotificationList(VXLList* list) { return VXLFreeList(list); }

int VXLGetNotificationType(VXLList* list, int* type) {
  if (!list || !type || !list->data) return 2;
  *type = *static_cast<int*>(list->data);
  return 0;
}

// *text points into the list's second entry and is no copy, so it must not be used once the list
// is freed.
int VXLGetNotificationIPAddress(VXLList* list, VXLChar** text) {
  if (!list || !text) return 2;
  if (!list->next || !list->next->data) return 13;
  *text = static_cast<VXLChar*>(list->next->data);
  return 0;
}
