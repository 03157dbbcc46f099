// Feeds outside-looking text through every decoder of the core: UTF-8 and UTF-16 conversion,
// XML value unescaping, both URL decoders, number parsing and safe file names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vxl/DMSApp.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

static void Exercise(const VXLChar* text) {
  VXLString s(text);
  std::unique_ptr<VXLString> a(VXLConversion::DlnaUnescapeXmlValue(&s));
  std::unique_ptr<VXLString> b(VXLConversion::DlnaEscapeXmlValue(&s));
  std::unique_ptr<VXLString> c(VXLUrlDecodeUtf8(&s));
  std::unique_ptr<VXLString> d(VXLMakeSafeFileName(&s));
  VXLStringToInt64(&s);
  VXLParseHex8(s.GetBuffer());
  s.ToInt();
  s.ToInt64();
  VXLString t(text);
  std::unique_ptr<VXLString> e(VXLConversion::DlnaUnescapeXmlValueCds(&t));
  VXLString u(text);
  VXLUrlDecodeInPlace(&u);
  VXLString v(text);
  VXLUrlDecodeInPlaceCds(&v);
  char* u8 = VXLStringToUtf8(&s);
  VXLMemFree(u8);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As UTF-8 text.
  std::string narrow(reinterpret_cast<const char*>(data), size);
  VXLChar* wide = VXLUtf8ToWide(narrow.c_str());
  if (wide) {
    Exercise(wide);
    VXLMemFree(wide);
  }
  // As raw UTF-16 units (lone surrogates included).
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) memcpy(&units[0], data, units.size() * 2);
  units = units.c_str();  // up to the first zero unit
  Exercise(units.c_str());
  char* back = VXLWideToUtf8(units.c_str());
  VXLMemFree(back);
  return 0;
}
