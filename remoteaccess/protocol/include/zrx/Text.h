// Text on the wire is UTF-8 (our "ANSI code page"); classes hold UTF-16. The conversions are
// those of the tree's text library, with the protocol's own rule for a lone surrogate.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <vxl/text/Utf.h>

// UTF-16 to UTF-8; an unpaired surrogate becomes '?'.
inline std::string zrx_to_ansi(const std::u16string& text) { return vxl::text::Utf16ToUtf8(text, U'?'); }
// Byte count of zrx_to_ansi(text) without building it.
inline size_t zrx_ansi_length(const std::u16string& text) { return vxl::text::Utf8Length(text, U'?'); }
// UTF-8 to UTF-16; each maximal ill-formed subpart becomes U+FFFD. Embedded NULs are kept.
inline std::u16string zrx_from_ansi(const char* bytes, size_t count) {
  return vxl::text::Utf8ToUtf16(std::string_view(bytes, count));
}
inline std::u16string zrx_from_ansi(const std::string& s) { return zrx_from_ansi(s.data(), s.size()); }

// Text into a fixed field of cap bytes, NUL-terminated, cut on a UTF-8 character boundary.
inline void zrx_copy_field(char* field, size_t cap, const std::string& text) {
  if (cap == 0) return;
  size_t n = text.size() < cap ? text.size() : cap - 1;
  // Never end inside a multi-byte character: drop its leading bytes too.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
