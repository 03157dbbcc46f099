// Helpers shared by the core tests.
#pragma once

#include <cstdlib>
#include <string>

#include "vxl/VXLString.h"

namespace vxltest {

// A fresh folder under the system temp folder, removed by the caller if it cares.
inline std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vxlcore-XXXXXX";
  char* made = mkdtemp(&tmpl[0]);
  return made ? std::string(made) : std::string();
}

inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::string Ascii(const VXLChar* s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 128 ? static_cast<char>(*s) : '?';
  return out;
}

inline std::string Ascii(const VXLString* s) { return s ? Ascii(s->GetBuffer()) : std::string("<null>"); }

}  // namespace vxltest
