// The device name the access check takes from a client's User-Agent header (outside input).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string ua;
  for (size_t i = 0; i + 1 < size; i += 2) ua.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  std::u16string name = brannock::UserAgentName(ua);
  if (name.size() > ua.size()) __builtin_trap();
  return 0;
}
