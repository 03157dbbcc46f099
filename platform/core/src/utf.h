// UTF-8 <-> UTF-16 with surrogate pairs. Malformed input becomes U+FFFD (one per maximal
// ill-formed subsequence for UTF-8, one per unpaired surrogate for UTF-16), as the original
// platform's converters did.
#pragma once

#include <cstddef>
#include <string>

namespace vxl {
std::u16string Utf8ToUtf16(const char* s, size_t len);
std::string Utf16ToUtf8(const char16_t* s, size_t len);
}  // namespace vxl
