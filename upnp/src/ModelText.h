// Small helpers for the model's owned text fields.
#pragma once

#include <memory>
#include <new>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

namespace upnp_detail {

// Replaces the field with a copy of v (none for null).
inline void SetText(std::unique_ptr<VXLString>& field, const VXLString* v) {
  field.reset(v != nullptr && v->GetBuffer() != nullptr ? new (std::nothrow) VXLString(v) : nullptr);
}
inline std::unique_ptr<VXLString> CopyOrEmpty(const VXLString* field) {
  return std::unique_ptr<VXLString>(field != nullptr ? new (std::nothrow) VXLString(field)
                                                     : new (std::nothrow) VXLString());
}
inline std::unique_ptr<VXLString> CopyOrNull(const VXLString* field) {
  return std::unique_ptr<VXLString>(field != nullptr ? new (std::nothrow) VXLString(field) : nullptr);
}
// Takes over a text a platform call returned as a new object (null stays null).
inline std::unique_ptr<VXLString> Own(VXLString* text) { return std::unique_ptr<VXLString>(text); }
// A new copy of `text` (empty for null) that the caller owns.
inline std::unique_ptr<VXLString> NewText(const VXLChar* text) {
  return std::unique_ptr<VXLString>(new (std::nothrow) VXLString(text));
}
// The deleter of a list whose items are T objects it owns: list->Clear(DeleteItem<T>).
template <class T>
void DeleteItem(void* p) {
  delete static_cast<T*>(p);
}
// Deletes every item of `list` (T objects it owns) and then the list; null is ignored.
template <class T>
void DeleteList(VXLLinkedList* list) {
  if (list == nullptr) return;
  list->Clear(DeleteItem<T>);
  delete list;
}
inline bool HasText(const VXLString* s) { return s != nullptr && s->GetBuffer() != nullptr && s->GetLength() > 0; }
// Whether `s` contains `keyword` ignoring case.
inline bool Has(const VXLString* s, const VXLChar* keyword) { return s != nullptr && s->FindNoCase(keyword) >= 0; }
// Whether `s` begins with `prefix` ignoring case.
inline bool BeginsNoCase(const VXLString* s, const VXLString* prefix) {
  return s != nullptr && prefix != nullptr && prefix->GetLength() <= s->GetLength() &&
         s->CompareNoCaseN(prefix, 0, prefix->GetLength()) == 0;
}
// The first item of `list`, seen as a T, for which `pred` holds; null if none.
template <class T, class Pred>
T* FindIn(VXLLinkedList* list, Pred pred) {
  if (list == nullptr) return nullptr;
  for (VXLListNode* n = list->GetHeadNode(); n != nullptr; n = n->next) {
    auto* item = static_cast<T*>(n->data);
    if (item != nullptr && pred(item)) return item;
  }
  return nullptr;
}
template <class T, class Pred>
T* FindIn(const std::unique_ptr<VXLLinkedList>& list, Pred pred) {
  return FindIn<T>(list.get(), pred);
}

}  // namespace upnp_detail
