// Small owners for the texts that cross between the application (UTF-16 VXLString) and the
// presenter (UTF-8, malloc'd), so every early return frees what it made.
#pragma once

#include <cstdlib>
#include <memory>

#include <vxl/VXLPlatform.h>
#include <vxl/VXLConversion.h>
#include <vxl/VXLString.h>

namespace dmsapp {

struct VXLMemDeleter {
  void operator()(char* p) const { VXLMemFree(p); }
};
struct MallocDeleter {
  void operator()(char* p) const { std::free(p); }
};
// UTF-8 from VXLStringToUtf8 (VXLMemAllocMA block).
using Utf8Text = std::unique_ptr<char, VXLMemDeleter>;
// A text the presenter handed out (malloc).
using PresenterText = std::unique_ptr<char, MallocDeleter>;

// UTF-8 copy; null for no string or an empty one.
inline Utf8Text ToUtf8Text(const VXLString* s) { return Utf8Text(VXLStringToUtf8(s)); }
// As ToUtf8Text, but "" where there is no text.
inline const char* OrEmpty(const Utf8Text& t) { return t ? t.get() : ""; }
// New VXLString from UTF-8 (null stays null).
inline VXLString* FromUtf8(const char* text) { return text != nullptr ? VXLUtf8ToString(text) : nullptr; }

}  // namespace dmsapp
