// Text helpers of the client library's utility layer: duplicates, URL and quote escapes, time
// texts, code-page conversions and file times.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "vxl/text/Utf.h"
#include "vxlipc/VeskUtil.h"

namespace vxlipc {

namespace {

constexpr std::size_t kMaxQuoteEscaped = 1021;
constexpr std::size_t kMaxQuoteUnescaped = 2045;

void appendHex(std::u16string& out, unsigned byte) {
  char buf[4];
  // Masking to one byte keeps the text at three characters, which with the terminator fills buf
  // exactly.
  std::snprintf(buf, sizeof buf, "%%%02X", byte & 0xFFu);
  for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
}

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Value of two hex digits at text[i], or -1 (bounds checked).
int hexPair(std::u16string_view text, std::size_t i) {
  // Lets callers pass an index at or past the end, as happens when '%' is the last character.
  if (i + 2 > text.size()) return -1;
  const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool inRange(char16_t c, char16_t a, char16_t b) { return c >= a && c <= b; }

struct QuoteToken {
  char16_t c;
  const char16_t* token;
};
// Each token is exactly four characters long; VeskQuoteUnescape relies on that when it compares
// and skips.
constexpr QuoteToken kQuoteTokens[] = {
    {u'\'', u"^1q9"}, {u'"', u"^2d9"}, {u'&', u"^3n9"}, {u',', u"^4c9"}, {u'%', u"^5p9"}};

}  // namespace

char16_t* VeskDuplicateWideText(const char16_t* text) {
  if (!text) return nullptr;
  const std::size_t n = std::char_traits<char16_t>::length(text);
  auto* copy = new char16_t[n + 1];
  // n + 1 takes the terminator along. The caller releases the copy with delete[].
  std::char_traits<char16_t>::copy(copy, text, n + 1);
  return copy;
}

char* VeskDuplicateText(const char* text) {
  if (!text) return nullptr;
  const std::size_t n = std::strlen(text);
  auto* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

// Above 255: "__U__" and the low then high byte; the URL delimiters and punctuation as %XX.
std::u16string VeskUrlEscape(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c > 255) {
      out += u"__U__";
      char buf[5];
      // U+20AC becomes "__U__AC20". A character outside the basic plane is two surrogate units and
      // so gives two such groups.
      std::snprintf(buf, sizeof buf, "%02X%02X", c & 0xFFu, (c >> 8) & 0xFFu);
      for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
    } else if (inRange(c, 32, 45) || c == 47 || inRange(c, 58, 64) || inRange(c, 91, 96) || c > 122) {
      // The underscore (95) is in these ranges, so a literal "__U__" in the text becomes
      // "%5F%5FU%5F%5F" and is not taken for the marker when read back. Letters, digits, '.' and
      // control characters below 32 pass unchanged.
      appendHex(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::u16string VeskUrlEscapeAscii(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    // Unlike VeskUrlEscape this also escapes '.' (46), as "%2E", and leaves units above 255 as
    // they are. U+00E9 becomes "%E9", its code value and not its UTF-8 bytes.
    if (c < 256 && (inRange(c, 32, 47) || inRange(c, 58, 64) || inRange(c, 91, 96) || c > 122))
      appendHex(out, c);
    else
      out.push_back(c);
  }
  return out;
}

// Works in one pass and does not look at its output again, so "%2541" becomes "%41" and "%2B"
// stays a plus. An escape with missing or wrong digits is copied as ordinary text.
std::u16string VeskUrlUnescape(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == u'%') {
      const int v = hexPair(text, i + 1);
      if (v >= 0) {
        out.push_back(static_cast<char16_t>(v));
        i += 3;
        continue;
      }
    } else if (text.substr(i, 5) == u"__U__") {
      const int lo = hexPair(text, i + 5), hi = hexPair(text, i + 7);
      if (lo >= 0 && hi >= 0) {
        out.push_back(static_cast<char16_t>(hi << 8 | lo));
        // Five characters of marker and four digits.
        i += 9;
        continue;
      }
    } else if (text[i] == u'+') {
      out.push_back(u' ');
      ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Decodes %XX and '+' but not the "__U__" form. Each step writes one unit and reads one or three,
// so w never passes r and no unread text is overwritten.
void VeskUrlUnescapeInPlace(std::u16string& text) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size();) {
    const int v = text[r] == u'%' ? hexPair(text, r + 1) : -1;
    if (v >= 0) {
      text[w++] = static_cast<char16_t>(v);
      r += 3;
    } else {
      text[w++] = text[r] == u'+' ? u' ' : text[r];
      ++r;
    }
  }
  text.resize(w);
}

std::string VeskUrlEscapeSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Nothing else is escaped, not even '%', so existing escapes survive.
    if (c == ' ')
      out += "%20";
    else
      out.push_back(c);
  }
  return out;
}

std::optional<std::u16string> VeskQuoteEscape(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    const char16_t* token = nullptr;
    for (const QuoteToken& t : kQuoteTokens)
      if (t.c == c) token = t.token;
    if (token)
      out += token;
    else
      out.push_back(c);
    // Checked after each character, so a token may cross the limit: 1019 plain characters and a
    // quote make 1023, and the result is empty.
    if (out.size() > kMaxQuoteEscaped) return std::nullopt;
  }
  return out;
}

std::optional<std::u16string> VeskQuoteUnescape(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const QuoteToken& t : kQuoteTokens) {
      // Near the end substr() returns fewer than four characters, which match no token and are
      // copied singly.
      if (text.substr(i, 4) == t.token) {
        out.push_back(t.c);
        i += 4;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(text[i++]);
    // The limit applies to the unescaped result, not to the input.
    if (out.size() > kMaxQuoteUnescaped) return std::nullopt;
  }
  return out;
}

std::u16string VeskMillisToText(int millis) {
  // Negative times count as 0 and give "0:00:00".
  const long v = millis < 0 ? 0 : millis;
  // 3723045 splits into 1, 2, 3 and 45 and prints as "1:02:03.045"; 3723000 prints as "1:02:03".
  const long h = v / 3600000, m = (v % 3600000) / 60000, s = (v % 60000) / 1000, ms = v % 1000;
  char buf[48];
  if (ms == 0)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", h, m, s);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld.%03ld", h, m, s, ms);
  return vxl::text::Utf8ToUtf16(buf);
}

// Parts fill from the left, with missing ones 0: "1:2:3:45" gives 3723045, while "5" means five
// hours. Reading stops at the first other character, so the point in "1:02:03.045" ends it and the
// result is 3723000.
int VeskTextToMillis(const char16_t* text) {
  if (!text) return 0;
  long parts[4] = {0, 0, 0, 0};
  int k = 0;
  // The test of k ends the loop at a fourth colon, before parts[4] could be touched.
  for (const char16_t* p = text; *p && k < 4; ++p) {
    if (*p == u':') {
      ++k;
    } else if (*p >= u'0' && *p <= u'9') {
      if (parts[k] < 100000000) parts[k] = parts[k] * 10 + (*p - u'0');  // no overflow on junk
    } else {
      break;
    }
  }
  return static_cast<int>(parts[0] * 3600000 + parts[1] * 60000 + parts[2] * 1000 + parts[3]);
}

std::optional<std::u16string> VeskAnsiToString(const char* text) {
  // An empty text has a span and a length of 0 and so is caught too. Only spaces count as blank; a
  // single tab is converted.
  if (!text || std::strspn(text, " ") == std::strlen(text)) return std::nullopt;
  return vxl::text::Utf8ToUtf16(text);
}

std::optional<std::string> VeskStringToAnsi(const char16_t* text) {
  // Text of spaces only is converted here, unlike in VeskAnsiToString.
  if (!text || !*text) return std::nullopt;
  return vxl::text::Utf16ToUtf8(text);
}

std::optional<VeskFileDate> VeskGetFileAccessTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::tm t{};
  if (!::gmtime_r(&st.st_atim.tv_sec, &t)) return std::nullopt;
  // tm counts years from 1900 and months from 0, hence the corrections; the day of the week stays
  // as in tm, with 0 for Sunday. Nanoseconds are cut to milliseconds: 123456789 gives 123.
  return VeskFileDate{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                      t.tm_min,         t.tm_sec,     t.tm_wday, static_cast<int>(st.st_atim.tv_nsec / 1000000)};
}

}  // namespace vxlipc
