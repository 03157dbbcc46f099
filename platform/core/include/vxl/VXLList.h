// The two lists of the server core. Neither owns the pointers it stores unless an operation
// says so, and neither locks: the owner guards it.
#pragma once

#include "vxl/VXLTypes.h"

struct VXLListNode {
  void* data;
  VXLListNode* next;
  VXLListNode* prev;
};

// Called on a stored pointer when a list drops it.
typedef void (*VXLListFreeFunc)(void* data);

// A doubly linked list with a built-in cursor. Results: 0 done, 1 refused, unless stated.
// Nodes come from VXLMemAllocMA. The destructor does not free nodes: owners call Clear or
// ClearAndFree first.
//
// Iteration: GetFirst, MoveFirst, then work on the data and MoveNext until it returns null.
// To drop the current element, RemoveCurrent and continue with GetCurrent.
class VXLLinkedList : public VXLUncopyable {
 public:
  VXLLinkedList() = default;
  ~VXLLinkedList() override;

  int Append(void* data);        // cursor moves to the new node
  int InsertBefore(void* data);  // before the cursor; cursor stays
  void* GetFirst() const { return head_ ? head_->data : nullptr; }
  void* GetLast() const { return tail_ ? tail_->data : nullptr; }
  void* GetCurrent() const { return cursor_ ? cursor_->data : nullptr; }
  int GetCount() const { return count_; }
  VXLListNode* GetHeadNode() const { return head_; }
  VXLListNode* GetCurrentNode() const { return cursor_; }
  int MoveFirst();
  int MoveLast();
  void* MoveNext();  // null at the end; the cursor stays
  void* MovePrev();
  VXLListNode* NextNode();  // null at the end; the cursor stays
  int RemoveCurrent(VXLListFreeFunc freeFunc = nullptr);
  int RemoveNode(VXLListNode* node);
  int Remove(void* data);  // first node holding data; 0 also when none did
  int Clear(VXLListFreeFunc freeFunc = nullptr);
  int ClearAndFree();  // frees each data with VXLMemFree

 private:
  void Unlink(VXLListNode* node);

  VXLListNode* head_ = nullptr;
  VXLListNode* tail_ = nullptr;
  VXLListNode* cursor_ = nullptr;
  int count_ = 0;
};

// The plain C list: referred to by its first node; an empty list is one node with null data.
// Nodes come from the C runtime heap. Results: 0 done, 1 refused, unless stated. The first
// node's prev names the last node (so appends take constant time); the others' prev the node
// before them.
typedef VXLListNode VXLList;

VXLList* VXLListCreate();
int VXLListAppend(VXLList* list, void* data);
void* VXLListGetData(VXLList* node);
VXLList* VXLListGetNext(VXLList* node);
// Unlinks the first node holding data; *list moves to the second node when the first goes,
// or becomes null when it was the only one.
int VXLListRemove(VXLList** list, void* data, VXLListFreeFunc freeFunc);
int VXLListDestroy(VXLList* list, VXLListFreeFunc freeFunc);
int VXLListDestroyAndFree(VXLList* list);  // data freed with the C runtime heap
int VXLFreeList(VXLList* list);            // 2 for null, else 0

// Notification list: entry 1 an int block (2 interface up, 3 interface down), entry 2 the
// interface address text (absent when there is none).
int VXLFreeNotificationList(VXLList* list);                      // 2 for null, else 0
int VXLGetNotificationType(VXLList* list, int* type);            // 2 for null arguments
int VXLGetNotificationIPAddress(VXLList* list, VXLChar** text);  // 2 null arguments, 13 no address
