#include <vxl/text/Utf.h>

#include <cstdint>
#include <cstring>

namespace vxl::text {
namespace {

// Decodes the sequence at p[i]. On success returns true with cp set and end past the sequence.
// On failure end is past the maximal subpart (the lead byte and the continuation bytes that could
// still have belonged to a well-formed sequence): at least one byte.
bool DecodeOne(const unsigned char* p, std::size_t len, std::size_t i, char32_t& cp, std::size_t& end) {
  unsigned c = p[i];
  end = i + 1;
  if (c < 0x80) {
    cp = c;
    return true;
  }
  int need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte (Unicode table 3-7)
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong three-byte forms
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return false;
  }
  for (int k = 0; k < need; ++k) {
    std::size_t j = i + 1 + k;
    if (j >= len) return false;
    unsigned b = p[j];
    unsigned bl = k == 0 ? lo : 0x80, bh = k == 0 ? hi : 0xBF;
    if (b < bl || b > bh) return false;
    cp = (cp << 6) | (b & 0x3F);
    end = j + 1;
  }
  return true;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Calls put(cp) for each code point; an unpaired surrogate gives loneSurrogate.
template <class Put>
void EachCodePoint(std::u16string_view s, char32_t loneSurrogate, Put put) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = loneSurrogate;
    }
    put(c);
  }
}

std::size_t Utf8Width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Passes over ASCII from i eight bytes at a time (the bulk of markup is ASCII) and returns where
// the byte-by-byte reading goes on: at the first word of eight that holds a byte above 0x7F.
std::size_t SkipAscii(const unsigned char* p, std::size_t size, std::size_t i) {
  std::uint64_t w;
  while (i + 8 <= size && (std::memcpy(&w, p + i, 8), (w & 0x8080808080808080ull) == 0)) i += 8;
  return i;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8, Malformed policy) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    std::size_t end = i + 1;
    if (DecodeOne(p, utf8.size(), i, cp, end)) {
      AppendUtf16(out, cp);
      i = end;
    } else {
      out.push_back(u'\uFFFD');
      i = policy == Malformed::PerSubpart ? end : i + 1;
    }
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Where the first ill-formed sequence at or after i starts (size when there is none); end is
// where its maximal subpart ends.
std::size_t NextMalformed(const unsigned char* p, std::size_t size, std::size_t i, std::size_t& end) {
  while (i < size) {
    if (p[i] < 0x80) {
      i = SkipAscii(p, size, i + 1);
      continue;
    }
    char32_t cp = 0;
    end = i + 1;
    if (!DecodeOne(p, size, i, cp, end)) return i;
    i = end;
  }
  return size;
}

}  // namespace

void AppendWellFormedUtf8(std::string& out, std::string_view utf8, Malformed policy) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  std::size_t i = 0, end = 0;
  while ((i = NextMalformed(p, utf8.size(), i, end)) < utf8.size()) {
    out.append(utf8.data() + run, i - run);
    AppendUtf8(out, 0xFFFD);
    i = policy == Malformed::PerSubpart ? end : i + 1;
    run = i;
  }
  out.append(utf8.data() + run, utf8.size() - run);
}

bool IsWellFormedUtf8(std::string_view utf8) {
  std::size_t end = 0;
  return NextMalformed(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), 0, end) == utf8.size();
}

std::string Utf16ToUtf8(std::u16string_view utf16, char32_t loneSurrogate) {
  std::string out;
  out.reserve(utf16.size() * 3);
  EachCodePoint(utf16, loneSurrogate, [&](char32_t c) { AppendUtf8(out, c); });
  return out;
}

std::size_t Utf8Length(std::u16string_view utf16, char32_t loneSurrogate) {
  std::size_t n = 0;
  EachCodePoint(utf16, loneSurrogate, [&](char32_t c) { n += Utf8Width(c); });
  return n;
}

}  // namespace vxl::text
