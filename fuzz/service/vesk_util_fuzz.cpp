// libFuzzer target: the text decoders of the utility layer (URL and quote unescapes, time texts),
// which take text from outside (URLs, stored values).
#include <cstddef>
#include <cstdint>
#include <string>

#include "vxlipc/VeskUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const std::u16string decoded = vxlipc::VeskUrlUnescape(text);
  std::u16string inPlace = text;
  vxlipc::VeskUrlUnescapeInPlace(inPlace);
  if (inPlace.size() > text.size()) __builtin_trap();
  (void)vxlipc::VeskQuoteUnescape(text);
  // Escaping then unescaping gives the text back.
  if (vxlipc::VeskUrlUnescape(vxlipc::VeskUrlEscape(decoded)) != decoded) __builtin_trap();
  if (auto q = vxlipc::VeskQuoteEscape(decoded)) {
    if (vxlipc::VeskQuoteUnescape(*q) != decoded && q->size() <= 1021) {
      // Tokens already in the text ("^1q9") are not escaped: only texts without them round-trip.
      if (decoded.find(u'^') == std::u16string::npos) __builtin_trap();
    }
  }
  const std::u16string zeroEnded(text.c_str());
  (void)vxlipc::VeskTextToMillis(zeroEnded.c_str());
  return 0;
}
