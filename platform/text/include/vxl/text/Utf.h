// UTF-8 <-> UTF-16 conversion for the whole tree (see API.md).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vxl::text {

// How Utf8ToUtf16 replaces ill-formed input (both give U+FFFD).
enum class Malformed {
  PerSubpart,  // one U+FFFD per maximal subpart of an ill-formed sequence (Unicode's recommendation)
  PerByte,     // one U+FFFD per byte that does not start a well-formed sequence
};

std::u16string Utf8ToUtf16(std::string_view utf8, Malformed policy = Malformed::PerSubpart);
std::string Utf16ToUtf8(std::u16string_view utf16, char32_t loneSurrogate = 0xFFFD);
std::size_t Utf8Length(std::u16string_view utf16, char32_t loneSurrogate = 0xFFFD);

// Appends `utf8` to `out` with each ill-formed part replaced by U+FFFD, as
// Utf16ToUtf8(Utf8ToUtf16(utf8, policy)) would give, but without the round trip: well-formed
// runs are copied as they are.
void AppendWellFormedUtf8(std::string& out, std::string_view utf8, Malformed policy = Malformed::PerSubpart);
// Whether AppendWellFormedUtf8 would append `utf8` unchanged: a text that is, can be used as it is.
bool IsWellFormedUtf8(std::string_view utf8);

// Appends one code point (at most U+10FFFF, surrogates excluded by the caller) as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace vxl::text
