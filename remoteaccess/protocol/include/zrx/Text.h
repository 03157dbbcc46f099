// Text on the wire is UTF-8 (our "ANSI code page"); classes hold UTF-16. The conversions are
// those of the tree's text library, with the protocol's own rule for a lone surrogate.
#pragma once

#include <cstddef>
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
