// Platform strings as UTF-8 for test expectations.
#pragma once

#include <string>

#include <vxl/http/Platform.h>

namespace httptest {

// "<null>" for a null string.
inline std::string Narrow(const VXLString* s) {
  if (s == nullptr) return "<null>";
  char* bytes = VXLStringToUtf8(s);
  std::string out = bytes ? bytes : "";
  VXLMemFree(bytes);
  return out;
}

}  // namespace httptest
