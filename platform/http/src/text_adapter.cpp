/*
 * Converts between platform strings and UTF-8, and hands callers results that own their memory.
 */
#include "text_adapter.h"

namespace vxl_http {

std::unique_ptr<VXLString> Utf8ToText(const char* bytes) {
  std::unique_ptr<VXLString> text(VXLUtf8ToString(bytes ? bytes : ""));
  // A null conversion result becomes an empty string, so callers never receive null.
  return text ? std::move(text) : std::make_unique<VXLString>();
}

std::string TextToUtf8(const VXLString* text) {
  char* bytes = VXLStringToUtf8(text);
  if (bytes == nullptr) return std::string();
  std::string copy(bytes);
  // The converted buffer is ours to free once copied.
  VXLMemFree(bytes);
  return copy;
}

std::string TextToUtf8(vxl_http_text::View text) {
  if (text.empty()) return std::string();
  return TextToUtf8(NewText(text).get());
}

}  // namespace vxl_http
