// Text on the wire is UTF-8 (our "ANSI code page"); classes hold UTF-16.
#pragma once

#include <cstddef>
#include <string>

// UTF-16 to UTF-8; an unpaired surrogate becomes '?'.
std::string zrx_to_ansi(const std::u16string& text);
// Byte count of zrx_to_ansi(text) without building it.
size_t zrx_ansi_length(const std::u16string& text);
// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD. Embedded NULs are kept.
std::u16string zrx_from_ansi(const char* bytes, size_t count);
inline std::u16string zrx_from_ansi(const std::string& s) { return zrx_from_ansi(s.data(), s.size()); }
