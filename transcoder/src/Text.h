// Wide text of the transcoder (UTF-16, char16_t) and its conversion at the edges.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

// UTF-8 to UTF-16. Malformed or truncated sequences are dropped, as the XML library does
// when it widens document text.
std::u16string Utf8ToWide(std::string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, so the result is always valid text.
std::string WideToUtf8(std::u16string_view text);

// ASCII-only case mapping, byte by byte: the profile keywords are ASCII and the program runs
// in the C locale, so bytes above 0x7F stay as they are.
std::string AsciiLower(std::string text);
std::string AsciiUpper(std::string text);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace qvt
