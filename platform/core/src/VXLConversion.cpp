/*
 * Converts text between UTF-16 and UTF-8, parses numbers, decodes URL escapes, escapes and
 * unescapes XML values, and prints debug text to stderr. Most conversions build a standard string
 * first and then copy it into the form the caller gets. Ownership depends on that form: blocks
 * from NarrowBlock and WideBlock are freed with VXLMemFree, the array from DupWideString with
 * delete[], and a VXLString with delete. The debug functions with UTF-16 formats all meet in
 * EmitWide, which filters by a mask from the environment.
 */
#include "vxl/VXLConversion.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vxl/text/Utf.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"
#include "wformat.h"

// ---------- conversions ----------

static char* NarrowBlock(const std::string& s) {
  // Compared as size_t before the cast to int, so a huge text cannot wrap to a small size. The
  // terminator counts: 1,572,863 bytes of text just fit.
  if (s.size() + 1 > static_cast<size_t>(VXL_MEM_MAX_ALLOC)) return nullptr;
  auto* block = static_cast<char*>(VXLMemAllocMA(static_cast<int>(s.size() + 1)));
  if (!block) return nullptr;
  memcpy(block, s.c_str(), s.size() + 1);
  return block;
}

static VXLChar* WideBlock(const std::u16string& s) {
  // The limit is in bytes, so the longest text is 786,431 characters plus the terminator.
  size_t bytes = (s.size() + 1) * sizeof(VXLChar);
  if (bytes > static_cast<size_t>(VXL_MEM_MAX_ALLOC)) return nullptr;
  auto* block = static_cast<VXLChar*>(VXLMemAllocMA(static_cast<int>(bytes)));
  if (!block) return nullptr;
  memcpy(block, s.c_str(), bytes);
  return block;
}

char* VXLWideToUtf8(const VXLChar* text) {
  if (!text) return nullptr;
  return NarrowBlock(vxl::text::Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(VXLStrLenW(text)))));
}

VXLChar* VXLUtf8ToWide(const char* text) {
  if (!text) return nullptr;
  return WideBlock(vxl::text::Utf8ToUtf16(std::string_view(text, strlen(text))));
}

char* VXLStringToUtf8(const VXLString* s) {
  // Empty text gives null here, while VXLWideToUtf8 returns a block for it. The stored length is
  // used below, not a search for the terminator.
  if (!s || !s->GetBuffer() || s->GetLength() == 0) return nullptr;
  return NarrowBlock(vxl::text::Utf16ToUtf8(std::u16string_view(s->GetBuffer(), static_cast<size_t>(s->GetLength()))));
}

// Narrow "ANSI" text is UTF-8 throughout, here and in VXLAnsiToString.
char* VXLStringToAnsi(const VXLString* s) { return VXLStringToUtf8(s); }

VXLString* VXLUtf8ToString(const char* text) {
  if (!text) return nullptr;
  std::u16string w = vxl::text::Utf8ToUtf16(std::string_view(text, strlen(text)));
  return new VXLString(w.c_str());
}

VXLString* VXLAnsiToString(const char* text) {
  if (!text || !*text) return nullptr;
  const char* p = text;
  while (*p == ' ') ++p;
  if (!*p) return nullptr;
  // The scan above only rejects text made of spaces; leading spaces are kept in the result.
  return VXLUtf8ToString(text);
}

int VXLStrLenA(const char* text) { return text ? static_cast<int>(strlen(text)) : 0; }

VXLChar* DupWideString(const VXLChar* text) {
  if (!text) return nullptr;
  int n = VXLStrLenW(text);
  auto* copy = new VXLChar[static_cast<size_t>(n) + 1];
  memcpy(copy, text, (static_cast<size_t>(n) + 1) * sizeof(VXLChar));
  return copy;
}

// ---------- numbers ----------

int VXLHexDigitValue(VXLChar c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

int VXLHexDigitValueOrZero(VXLChar c) {
  int v = VXLHexDigitValue(c);
  return v < 0 ? 0 : v;
}

// Stops at the first character that is not a hex digit and keeps the value so far, unlike
// VXLParseHexA, which then gives 0. The terminator is such a character, so count may exceed the
// text: "1F" with count 8 gives 31.
uint64_t VXLParseHexN(const VXLChar* text, int count) {
  if (!text) return 0;
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) {
    int d = VXLHexDigitValue(text[i]);
    if (d < 0) break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

uint64_t VXLParseHex(const VXLChar* text, int count) { return VXLParseHexN(text, count); }

uint64_t VXLParseHex8(const VXLChar* text) { return VXLParseHexN(text, 8); }

// Leading spaces are not skipped, so " 5" gives 0, as do null and text without digits.
int64_t VXLStringToInt64(const VXLString* s) {
  if (!s || !s->GetBuffer()) return 0;
  const VXLChar* p = s->GetBuffer();
  if (*p == u'+') ++p;
  bool neg = false;
  if (*p == u'-') {
    neg = true;
    ++p;
  }
  uint64_t v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - u'0');
  // The sum and the negation are unsigned, so the smallest int64_t parses without signed overflow;
  // larger magnitudes wrap silently.
  return static_cast<int64_t>(neg ? 0 - v : v);
}

// ---------- URL decoding ----------

namespace vxl {
// Decodes in place; returns the decoded length (up to the first zero character).
int UrlDecodeBuffer(VXLString* s) {
  // The buffer must exist; both callers check it. The write position never passes the read
  // position, which makes decoding in place possible: "a%20b+c" becomes "a b c" and 5 is returned.
  VXLChar* b = s->GetBuffer();
  const int len = s->GetLength();
  int out = 0;
  // Runs to len inclusive so that the terminator is copied too.
  for (int i = 0; i <= len; ++i) {
    VXLChar c = b[i];
    // An escape needs both of its digits inside the text: the terminator is never consumed.
    if (c == u'%' && i + 2 < len) {
      // Each escape becomes one UTF-16 unit, so "%C3%A9" yields two characters; VXLUrlDecodeUtf8
      // is the variant that joins them. A bad digit counts as 0: "%4G" gives 16 * 4 + 0 = 64, an
      // '@'.
      c = static_cast<VXLChar>(16 * VXLHexDigitValueOrZero(b[i + 1]) + VXLHexDigitValueOrZero(b[i + 2]));
      i += 2;
    } else if (c == u'+') {
      c = u' ';
    }
    b[out++] = c;
  }
  // Measured afresh because an escape such as "%00" may have put a zero character before the end.
  return VXLStrLenW(b);
}
}  // namespace vxl

void VXLUrlDecodeInPlace(VXLString* s) {
  if (!s || !s->GetBuffer()) return;
  int n = vxl::UrlDecodeBuffer(s);
  s->Truncate(n);
  // One more than the length, for the terminator.
  s->Reserve(n + 1);
}

// ---------- XML values ----------

static std::u16string EscapeXmlText(const VXLChar* in, int len) {
  std::u16string out;
  out.reserve(static_cast<size_t>(len) + 16);
  for (int i = 0; i < len; ++i) {
    VXLChar c = in[i];
    switch (c) {
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'&':
        out += u"&amp;";
        break;
      case u'\'':
        out += u"&apos;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      default:
        // Control characters become decimal references of one or two digits: 9 gives "&#9;", 13
        // gives "&#13;". Character 0 is outside the range and passes through; the callers build
        // their result from c_str(), so the text ends there.
        if (c >= 1 && c <= 0x1F) {
          out += u"&#";
          if (c >= 10) out += static_cast<VXLChar>(u'0' + c / 10);
          out += static_cast<VXLChar>(u'0' + c % 10);
          out += u';';
        } else {
          out += c;
        }
    }
  }
  return out;
}

static bool HasAt(const VXLChar* in, int len, int i, const char16_t* word) {
  for (int k = 0; word[k]; ++k) {
    // The bounds test comes first, so an entity cut off by the end of the text is never read past
    // len.
    if (i + k >= len || in[i + k] != word[k]) return false;
  }
  return true;
}

// One pass; entities must match whole; "&#" references need their ';' within the next five
// characters after the '#'. A reference of value 0 ends the text.
static std::u16string UnescapeXmlText(const VXLChar* in, int len) {
  static const struct {
    const char16_t* entity;
    VXLChar ch;
  } kEntities[] = {{u"&amp;", u'&'}, {u"&apos;", u'\''}, {u"&gt;", u'>'},
                   {u"&lt;", u'<'},  {u"&nbsp;", u' '},  {u"&quot;", u'"'}};
  std::u16string out;
  out.reserve(static_cast<size_t>(len));
  int i = 0;
  while (i < len) {
    if (in[i] != u'&') {
      out += in[i++];
      continue;
    }
    bool done = false;
    for (const auto& e : kEntities) {
      if (HasAt(in, len, i, e.entity)) {
        out += e.ch;
        // Moves past the whole entity, so its output is not examined again: "&amp;lt;" becomes
        // "&lt;" and not "<".
        i += VXLStrLenW(e.entity);
        done = true;
        break;
      }
    }
    if (!done && i + 1 < len && in[i + 1] == u'#') {
      int semi = -1;
      // Leaves room for four characters before the ';': "&#1234;" is decoded, whereas "&#65535;"
      // is copied unchanged.
      for (int k = i + 2; k <= i + 6 && k < len; ++k) {
        if (in[k] == u';') {
          semi = k;
          break;
        }
      }
      if (semi >= 0) {
        std::u16string digits(in + i + 2, in + semi);  // stops the number at the ';'
        uint32_t v;
        // Only a lower-case x marks hexadecimal: for "&#x41;" the digits are "x41", and "41"
        // parses to 65, an 'A'.
        if (!digits.empty() && digits[0] == u'x') {
          v = static_cast<uint32_t>(VXLParseHex8(digits.c_str() + 1));
        } else {
          VXLString num(digits.c_str());
          v = static_cast<uint32_t>(num.ToInt());
        }
        VXLChar c = static_cast<VXLChar>(v & 0xFFFF);
        if (c == 0) return out;
        out += c;
        i = semi + 1;
        done = true;
      }
    }
    // An '&' that starts nothing known is copied as plain text, which also keeps the loop moving.
    if (!done) out += in[i++];
  }
  return out;
}

VXLString* VXLConversion::DlnaEscapeXmlValue(const VXLString* s) {
  if (!s || !s->GetBuffer() || s->GetLength() == 0) return nullptr;
  std::u16string out = EscapeXmlText(s->GetBuffer(), s->GetLength());
  return new VXLString(out.c_str());
}

VXLString* VXLConversion::DlnaUnescapeXmlValue(const VXLString* s) {
  if (!s || !s->GetBuffer() || s->GetLength() == 0) return nullptr;
  std::u16string out = UnescapeXmlText(s->GetBuffer(), s->GetLength());
  return new VXLString(out.c_str());
}

VXLString* VXLConversion::DlnaEscapeXmlValueCds(const VXLString* s) {
  if (!s || !s->GetBuffer() || s->GetLength() == 0) return nullptr;
  std::u16string out = EscapeXmlText(s->GetBuffer(), s->GetLength());
  auto* r = new VXLString(out.c_str());
  // A VXLString can exist without a buffer when its capacity is refused or allocation fails. This
  // variant turns that into null, while DlnaEscapeXmlValue returns the object as it is.
  if (!r->GetBuffer()) {
    VXLDebugPrintA("[VXLConversion] Memory allocation fail!!!, DlnaEscapeXmlValue()");
    delete r;
    return nullptr;
  }
  return r;
}

// Changes its argument as well: the unescaped text is written back into s, and a separate copy is
// returned for the caller to delete. Empty text gives a new empty string, where
// DlnaUnescapeXmlValue gives null.
VXLString* VXLConversion::DlnaUnescapeXmlValueCds(VXLString* s) {
  if (!s || !s->GetBuffer()) return nullptr;
  if (s->GetLength() == 0) return new VXLString(u"");
  std::u16string out = UnescapeXmlText(s->GetBuffer(), s->GetLength());
  // The result is never longer than the input, so it fits the string's own buffer.
  memcpy(s->GetBuffer(), out.c_str(), (out.size() + 1) * sizeof(VXLChar));
  s->Truncate(static_cast<int>(out.size()));
  return new VXLString(out.c_str());
}

// ---------- debug print ----------

static std::atomic<int> g_debugLevel{0};

static int StderrMask() {
  // Read once, on the first call; later changes of the variable have no effect. Unset means 0,
  // which prints nothing.
  static const int mask = [] {
    const char* v = getenv("VXL_DEBUG_STDERR");
    return v ? atoi(v) : 0;
  }();
  return mask;
}

static void EmitWide(int level, const VXLChar* format, va_list ap) {
  // The level is a set of bits, and one shared bit is enough: mask 3 lets level 2 through and
  // stops level 4. The value from VXLSetDebugLevel plays no part here.
  if (!(StderrMask() & level) || !format) return;
  // Allocated only after the filter, so suppressed messages cost no buffer.
  std::vector<VXLChar> buf(VXLString::kFormatScratch, 0);
  int n = vxl::FormatWide(buf.data(), static_cast<int>(buf.size()), format, ap);
  std::string u8 = vxl::text::Utf16ToUtf8(std::u16string_view(buf.data(), static_cast<size_t>(n)));
  fputs(u8.c_str(), stderr);
}

void VXLSetDebugLevel(int level) {
  g_debugLevel.store(level);
  VXLDebugPrint(1, u"[VXLSetDebugLevel]Setting the Debug Print Level %d  \n", level);
}

int VXLGetDebugLevel() { return g_debugLevel.load(); }

int VXLDebugPrint(int level, const VXLChar* format, ...) {
  va_list ap;
  va_start(ap, format);
  EmitWide(level, format, ap);
  va_end(ap);
  return 0;
}

int VXLDebugPrintV(int level, const VXLChar* format, va_list args) {
  // The caller keeps the va_start and va_end pair and must not read args again after this call.
  EmitWide(level, format, args);
  return 0;
}

int VXLDebugPrintString(const VXLChar* format, ...) {
  va_list ap;
  va_start(ap, format);
  EmitWide(VXL_DEBUG_INFO, format, ap);
  va_end(ap);
  return 0;
}

int VXLDebugPrintA(const char* format, ...) {
  // Formats through the C library, so %s takes narrow text here and the kFormatScratch cut does
  // not apply.
  if (!(StderrMask() & VXL_DEBUG_ERROR) || !format) return 0;
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  return 0;
}
