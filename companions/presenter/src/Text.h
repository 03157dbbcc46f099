// Text helpers shared by the presenter's sources.
#pragma once

#include <vxl/text/Ascii.h>
#include <vxl/text/Utf.h>

#include <cstdint>
#include <string>

namespace veltroy {

char* dupText(const char* s);            // malloc'd copy, null for null
char16_t* dupText16(const char16_t* s);  // malloc'd copy, null for null
size_t len16(const char16_t* s);

// UTF-8 <-> UTF-16; each byte that starts no well-formed sequence and each lone surrogate becomes
// U+FFFD (the stored access-list and folder texts were written that way).
inline std::u16string utf8To16(const char* s, size_t n) {
  return s ? vxl::text::Utf8ToUtf16(std::string_view(s, n), vxl::text::Malformed::PerByte) : std::u16string();
}
inline std::string utf16To8(const char16_t* s, size_t n) {
  return s ? vxl::text::Utf16ToUtf8(std::u16string_view(s, n)) : std::string();
}

// Appends `text` escaped for XML content or an attribute value. Characters that XML 1.0 cannot
// carry (control characters other than TAB/LF/CR, U+FFFE, U+FFFF) and malformed UTF-8 are dropped.
void appendXmlEscaped(std::string& out, const char* text, size_t n);
inline void appendXmlEscaped(std::string& out, const std::string& s) { appendXmlEscaped(out, s.data(), s.size()); }

// Appends text with & < > " ' written as entities (the text is known to be clean XML).
void appendEntityEscaped(std::string& out, const char* text, size_t n);

// %-escapes every byte outside the unreserved URL set.
void appendUrlEscaped(std::string& out, const char* text);

// `text` with each letter lower-cased beyond ASCII (the C.UTF-8 locale's mappings), as the
// trigram indexes fold it; ill-formed UTF-8 comes out as U+FFFD.
std::string foldCase(const char* text, size_t n);

inline bool asciiEqualNoCase(const char* a, const char* b) { return a && b && vxl::text::EqualsIgnoreAsciiCase(a, b); }

}  // namespace veltroy
