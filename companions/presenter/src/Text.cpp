#include "Text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>

namespace veltroy {

char* dupText(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  char* p = static_cast<char*>(malloc(n + 1));
  if (p) memcpy(p, s, n + 1);
  return p;
}

size_t len16(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

char16_t* dupText16(const char16_t* s) {
  if (!s) return nullptr;
  size_t n = len16(s);
  char16_t* p = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
  if (p) memcpy(p, s, (n + 1) * sizeof(char16_t));
  return p;
}

// Reads one UTF-8 sequence at s[i] for the XML check below (conversions go through vxl_text);
// returns the code point or -1 for a malformed sequence and advances i past what was consumed (at
// least one byte).
static long decode8(const unsigned char* s, size_t n, size_t& i) {
  unsigned c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  unsigned long cp;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= n) {
      ++i;
      return -1;
    }
    unsigned cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are malformed.
  if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += extra + 1;
  return static_cast<long>(cp);
}

// Printable ASCII that both escapers copy as it is.
static bool plainAscii(unsigned c) {
  return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

void appendXmlEscaped(std::string& out, const char* text, size_t n) {
  if (!text) return;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < n) {
    // Runs of plain characters are copied whole: most of a title or a URL is one run.
    size_t run = i;
    while (i < n && plainAscii(u[i])) ++i;
    if (i > run) out.append(text + run, i - run);
    if (i == n) break;
    unsigned c = u[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '\t':
          out += "&#9;";
          break;
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        default:
          break;  // other control characters and DEL cannot be carried
      }
      continue;
    }
    size_t start = i;
    long cp = decode8(u, n, i);
    if (cp < 0 || cp == 0xFFFE || cp == 0xFFFF || (cp >= 0x80 && cp <= 0x9F)) continue;
    out.append(text + start, i - start);
  }
}

// Markup is mostly characters to replace, so the answer is sized once (the table gives each
// byte's growth) and written in place instead of appended to piece by piece.
void appendEntityEscaped(std::string& out, const char* text, size_t n) {
  static const struct Table {
    unsigned char grow[256] = {};
    Table() {
      grow[static_cast<unsigned char>('&')] = 4;   // &amp;
      grow[static_cast<unsigned char>('<')] = 3;   // &lt;
      grow[static_cast<unsigned char>('>')] = 3;   // &gt;
      grow[static_cast<unsigned char>('"')] = 5;   // &quot;
      grow[static_cast<unsigned char>('\'')] = 5;  // &apos;
    }
  } kTable;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  size_t size = n;
  for (size_t i = 0; i < n; ++i) size += kTable.grow[u[i]];
  size_t at = out.size();
  out.resize(at + size);
  char* d = &out[at];
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = u[i];
    if (!kTable.grow[c]) {
      *d++ = static_cast<char>(c);
      continue;
    }
    const char* e = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : "&apos;";
    size_t len = kTable.grow[c] + 1u;
    memcpy(d, e, len);
    d += len;
  }
}

void appendUrlEscaped(std::string& out, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
    unsigned c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

std::string foldCase(const char* text, size_t n) {
  // One locale for the process, never freed: towlower_l reads it from any thread.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const std::u16string wide = utf8To16(text, n);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c < 0x80)
      c = static_cast<char32_t>(vxl::text::AsciiLower(static_cast<char>(c)));
    else if (utf8)
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
    vxl::text::AppendUtf8(out, c);
  }
  return out;
}

}  // namespace veltroy
