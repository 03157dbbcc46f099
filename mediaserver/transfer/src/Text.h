// UTF-16 <-> UTF-8 at the edges of the transfer server.
#pragma once

#include <memory>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLString.h>

namespace dmstransfer {

inline std::string ToUtf8(const VXLChar* text) {
  if (text == nullptr) return std::string();
  char* s = VXLWideToUtf8(text);
  std::string out = s != nullptr ? s : "";
  VXLMemFree(s);
  return out;
}

inline std::u16string ToWide(const std::string& text) {
  VXLChar* w = VXLUtf8ToWide(text.c_str());
  std::u16string out = w != nullptr ? w : u"";
  VXLMemFree(w);
  return out;
}

// A text for the presenter adapter's look-ups.
inline std::unique_ptr<VXLString> WideText(const std::string& text) {
  return std::make_unique<VXLString>(ToWide(text).c_str());
}

// A heap text the engine's records own (VXLMemFree).
inline VXLChar* HeapWide(const std::string& text) { return VXLUtf8ToWide(text.c_str()); }

}  // namespace dmstransfer
