// Helpers of the control point's namespace tests: reading the profile's notice lists, and
// opening a control-point profile on the sample MediaServer description.
#pragma once

#include <cstdlib>
#include <string>

#include <vxl/upnp/GPInterface.h>
#include "StartUp.h"

#include "GenericCPProfile.h"
#include "stack_fixture.h"

namespace upnptest {

inline std::string S(const VXLChar* t) {
  if (t == nullptr) return std::string();
  VXLString s(t);
  return N(&s);
}

// The index-th GPParam of a notice list, or null.
inline GPParam* Param(VXLList* list, int index) {
  for (VXLList* n = list; n != nullptr && n->data != nullptr; n = n->next, --index)
    if (index == 0) return static_cast<GPParam*>(n->data);
  return nullptr;
}

// Opens and starts a control-point profile whose own description (with its SCPDs: what to look
// for and which events to take) is the sample one, copied to `folder`. The profile id, or 0.
inline int OpenControlPoint(const std::string& folder, const UICallbackInit& table) {
  if (std::system(("cp -r '" + SourceDir() + "/data/MediaServer' '" + folder + "'").c_str()) != 0) return 0;
  VXLString path(W(folder).get());
  UICallbackInit copy = table;
  const int id = VXLInitProfile(&copy, 0, path.GetBuffer());
  if (id <= 0 || VXLStartProfile(id, nullptr) != 0) return 0;
  return id;
}

}  // namespace upnptest
