#include "text_adapter.h"

namespace vxl_http {

VXLString* Utf8ToText(const char* bytes) {
  VXLString* text = VXLUtf8ToString(bytes ? bytes : "");
  return text ? text : new VXLString();
}

std::string TextToUtf8(const VXLString* text) {
  char* bytes = VXLStringToUtf8(text);
  if (bytes == nullptr) return std::string();
  std::string copy(bytes);
  VXLMemFree(bytes);
  return copy;
}

std::string TextToUtf8(vxl_http_text::View text) {
  if (text.empty()) return std::string();
  VXLString* s = NewText(text);
  std::string bytes = TextToUtf8(s);
  delete s;
  return bytes;
}

}  // namespace vxl_http
