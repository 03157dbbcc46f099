/*
 * Converts text between UTF-16 strings and UTF-8 bytes; despite the function names, no ANSI code
 * page is involved. Measuring and encoding both walk the text through each_code_point, so the
 * length reported equals the size of the encoded string. Malformed input is replaced, not
 * reported: '?' when encoding, U+FFFD when decoding.
 */
#include "zrx/Text.h"

namespace {

// Calls put(cp) for every code point of the UTF-16 text, '?' for an unpaired surrogate.
template <class Put>
void each_code_point(const std::u16string& s, Put put) {
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = '?';
    }
    put(c);
  }
}

// These limits must stay equal to the branches in zrx_to_ansi.
size_t utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

size_t zrx_ansi_length(const std::u16string& text) {
  size_t n = 0;
  each_code_point(text, [&](char32_t c) { n += utf8_width(c); });
  return n;
}

std::string zrx_to_ansi(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  });
  return out;
}

std::u16string zrx_from_ansi(const char* bytes, size_t count) {
  std::u16string out;
  out.reserve(count);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < count) {
    unsigned char b = p[i];
    char32_t c;
    size_t need;
    // Smallest value that needs this many bytes; it rejects overlong forms such as C0 80.
    char32_t min;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, need = 1, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, need = 2, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, need = 3, min = 0x10000;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    size_t k = 1;
    // Stops early at the end of input or at a byte that is no continuation, leaving k <= need.
    for (; k <= need && i + k < count && (p[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    if (k <= need || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      // E4 B8 41 gives k = 2, so one U+FFFD is written and 41 is still decoded as 'A'.
      i += k;  // skip the lead byte and the continuation bytes seen
      continue;
    }
    i += k;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}
