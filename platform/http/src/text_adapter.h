// The seam between the platform string type and the view-based text rules.
#pragma once

#include <memory>
#include <string>

#include <vxl/http_protocol/http_text.h>
#include <vxl/http/Platform.h>

namespace vxl_http {

inline vxl_http_text::View View(const VXLString* s) {
  if (s == nullptr || s->GetBuffer() == nullptr) return {};
  return vxl_http_text::View(s->GetBuffer(), static_cast<std::size_t>(s->GetLength()));
}

// New platform string holding `text` (which must not contain a zero character).
inline std::unique_ptr<VXLString> NewText(vxl_http_text::View text) {
  const std::u16string copy(text);
  return std::make_unique<VXLString>(copy.c_str());
}

// A new copy, or null for null.
inline std::unique_ptr<VXLString> CopyOrNull(const VXLString* text) {
  return text ? std::make_unique<VXLString>(text) : nullptr;
}

// Decodes UTF-8 bytes (terminated) into a new string; an empty text for no bytes.
std::unique_ptr<VXLString> Utf8ToText(const char* bytes);
// UTF-8 bytes of a string; empty for null or empty.
std::string TextToUtf8(const VXLString* text);
std::string TextToUtf8(vxl_http_text::View text);

}  // namespace vxl_http
