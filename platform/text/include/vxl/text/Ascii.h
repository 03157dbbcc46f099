// ASCII case helpers: only 'A'-'Z' and 'a'-'z' change, so UTF-8 and UTF-16 text pass through intact.
#pragma once

#include <string>
#include <string_view>

namespace vxl::text {

// The sum is an int, hence the cast back: 'G' (0x47) + 32 gives 'g' (0x67). Bytes above 0x7F fail
// the range test whether char is signed or not.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
constexpr char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
constexpr char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The copies keep the length of the input, since each unit maps to exactly one unit.
std::string AsciiLowerCopy(std::string_view s);
std::string AsciiUpperCopy(std::string_view s);
std::u16string AsciiLowerCopy(std::u16string_view s);
std::u16string AsciiUpperCopy(std::u16string_view s);

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
// An empty prefix matches any text, and a text shorter than the prefix never matches.
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
bool StartsWithIgnoreAsciiCase(std::u16string_view text, std::u16string_view prefix);

}  // namespace vxl::text
