/*
 * Builds the case copies and comparisons from two templates, one mapping each unit and one
 * comparing folded units, so the char and char16_t overloads share the same logic.
 */
#include <vxl/text/Ascii.h>

namespace vxl::text {
namespace {

template <class Ch, class Fn>
std::basic_string<Ch> Mapped(std::basic_string_view<Ch> s, Fn fn) {
  std::basic_string<Ch> out(s);
  for (Ch& c : out) c = fn(c);
  return out;
}

template <class Ch>
bool SameIgnoringCase(std::basic_string_view<Ch> a, std::basic_string_view<Ch> b) {
  // Equal lengths are required first, which also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace

std::string AsciiLowerCopy(std::string_view s) {
  // The lambda selects the char overload; the bare name AsciiLower is an overload set from which
  // Fn couldn't be deduced.
  return Mapped(s, [](char c) { return AsciiLower(c); });
}
std::string AsciiUpperCopy(std::string_view s) {
  return Mapped(s, [](char c) { return AsciiUpper(c); });
}
std::u16string AsciiLowerCopy(std::u16string_view s) {
  return Mapped(s, [](char16_t c) { return AsciiLower(c); });
}
std::u16string AsciiUpperCopy(std::u16string_view s) {
  return Mapped(s, [](char16_t c) { return AsciiUpper(c); });
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) { return SameIgnoringCase(a, b); }
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) { return SameIgnoringCase(a, b); }
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  // The length test comes first, because substr would quietly shorten the view at the end of a
  // short text.
  return text.size() >= prefix.size() && SameIgnoringCase(text.substr(0, prefix.size()), prefix);
}
bool StartsWithIgnoreAsciiCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace vxl::text
