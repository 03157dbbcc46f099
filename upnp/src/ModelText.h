// Small helpers for the model's owned text fields.
#pragma once

#include <new>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

namespace upnp_detail {

// Replaces the field with a copy of v (none for null).
inline void SetText(VXLString*& field, const VXLString* v) {
  delete field;
  field = v != nullptr && v->GetBuffer() != nullptr ? new (std::nothrow) VXLString(v) : nullptr;
}
inline VXLString* CopyOrEmpty(const VXLString* field) {
  return field != nullptr ? new (std::nothrow) VXLString(field) : new (std::nothrow) VXLString();
}
inline VXLString* CopyOrNull(const VXLString* field) {
  return field != nullptr ? new (std::nothrow) VXLString(field) : nullptr;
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

}  // namespace upnp_detail
