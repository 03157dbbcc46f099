/*
 * Matches request arguments against the names an action accepts, and builds the URL base from the
 * local address facing the control point and the streaming port, which must be set beforehand.
 */
#include "CDSActionUtil.h"

#include <memory>

#include "dmsapp/DMSAppHelper.h"

namespace dmsapp {

bool WalkArguments(DMSAppActionInfo* info, std::initializer_list<const VXLChar*> names,
                   const std::function<bool(int, VXLString*&)>& take) {
  VXLLinkedList* list = info->GetArgumentList();
  for (VXLListNode* n = list->GetHeadNode(); n != nullptr; n = n->next) {
    auto* arg = static_cast<CDSArgument*>(n->data);
    if (arg == nullptr || arg->name == nullptr || arg->name->GetLength() == 0) {
      continue;
    }
    int index = 0;
    int found = -1;
    for (const VXLChar* name : names) {
      if (arg->name->CompareNoCase(name) == 0) {
        found = index;
        break;
      }
      ++index;
    }
    // The index follows the order of names, so a caller that reorders its list must change its
    // take callback too.
    if (found < 0 || !take(found, arg->value)) {
      return false;
    }
  }
  return true;
}

int BuildURLBase(DMSAppActionInfo* info, VXLString** out) {
  const VXLString* cp = info->GetIPAddress();
  if (cp == nullptr || cp->GetBuffer() == nullptr || cp->GetLength() == 0) {
    return kInvalidArgs;
  }
  std::unique_ptr<VXLString> local(DMSAppGetInterfaceAddress(cp->GetBuffer()));
  if (!local) {
    return kInvalidArgs;
  }
  const int port = DMSAppGetStreamingPort();
  if (local->GetLength() == 0 || port <= 0) {
    return kFailed;
  }
  auto* base = new VXLString(127);
  if (base->GetBuffer() == nullptr) {
    delete base;
    return kFailed;
  }
  // Written to *out only once complete; the caller then owns the string and deletes it. Failures
  // leave *out untouched.
  base->Append(u"http://");
  base->Append(local.get());
  base->Append(u":");
  base->AppendInt(port);
  *out = base;
  return kOk;
}

}  // namespace dmsapp
