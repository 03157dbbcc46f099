/*
 * Turns the text of a request URI into checked parts. DecodeRequestUri undoes the escapes once and
 * refuses control characters and broken UTF-8. Its result suits the two parsers, which decode
 * nothing themselves: ParseMarkedUrl picks fields by their two-character markers, and
 * SplitResourcePath takes a provider and a single file name. Both parsers reset their output
 * before filling it, except that ParseMarkedUrl leaves it alone when it finds no "M$".
 */
#include "dmstransfer/RequestUri.h"

#include <climits>

namespace dmstransfer {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Text after `marker` up to the next '/' (or the end); `slashes` = 2 lets one '/' inside.
std::string AfterMarker(std::string_view text, std::string_view marker, int slashes, size_t* endOut) {
  // The first occurrence counts, wherever it stands in the text.
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) {
    *endOut = std::string_view::npos;
    return std::string();
  }
  const size_t from = at + marker.size();
  size_t end = from;
  // With two slashes, "I$image/jpeg/42" gives "image/jpeg", and the end is the slash before 42.
  for (int i = 0; i < slashes; ++i) {
    end = text.find('/', i == 0 ? from : end + 1);
    if (end == std::string_view::npos) break;
  }
  *endOut = end;
  return std::string(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

}  // namespace

bool IsWellFormedUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before its missing bytes are
    // read.
    if (s.size() - i <= static_cast<size_t>(more)) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and values
    // past 0x10FFFF are not characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

bool IsSafeHeaderValue(std::string_view value) {
  for (char c : value) {
    if (IsControl(static_cast<unsigned char>(c)) && c != '\t') return false;
  }
  return true;
}

// On Bad the output may hold the part decoded so far, so it counts only after Ok.
UriCheck DecodeRequestUri(std::string_view raw, std::string* decoded) {
  decoded->clear();
  decoded->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (raw.size() - i < 3) return UriCheck::Bad;
      const int hi = HexValue(raw[i + 1]);
      const int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return UriCheck::Bad;
      c = static_cast<char>(hi * 16 + lo);
      // An escaped separator would add a path segment that the raw URI did not show.
      if (c == '/' || c == '\\') return UriCheck::Bad;
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (IsControl(static_cast<unsigned char>(c))) return UriCheck::Bad;
    decoded->push_back(c);
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // %C3%A9.
  return IsWellFormedUtf8(*decoded) ? UriCheck::Ok : UriCheck::Bad;
}

bool ParseMarkedUrl(std::string_view text, MarkedUrl* out) {
  if (text.find("M$") == std::string_view::npos) return false;
  *out = MarkedUrl();
  size_t end = 0;
  out->profile = AfterMarker(text, "P$", 1, &end);
  out->mimeType = AfterMarker(text, "I$", 2, &end);
  // The id is the segment after the MIME type: "I$video/mp4/57/" gives "57". Without a slash after
  // the type it stays empty.
  if (end != std::string_view::npos) {
    const size_t next = text.find('/', end + 1);
    out->resId = std::string(text.substr(end + 1, next == std::string_view::npos ? next : next - end - 1));
  }
  out->duration = AfterMarker(text, "M$", 1, &end);
  out->object = AfterMarker(text, "O$", 1, &end);
  out->subtitle = AfterMarker(text, "S$", 1, &end);
  return true;
}

bool SplitResourcePath(std::string_view text, ResourceName* out) {
  *out = ResourceName();
  constexpr std::string_view kScheme = "http://";
  if (text.substr(0, kScheme.size()) == kScheme) {
    text.remove_prefix(kScheme.size());
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    text.remove_prefix(slash);
  }
  if (text.empty() || text.front() != '/') return false;
  text.remove_prefix(1);
  const size_t slash = text.find('/');
  // Refuses a path with no second slash and one with an empty provider, such as "//name".
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view provider = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  // One segment only: no further '/', no dot segments.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
  if (provider == "." || provider == "..") return false;
  out->provider = std::string(provider);
  out->name = std::string(name);
  out->albumArt = name.find(".ALBUM") != std::string_view::npos;
  // Row ids are 32-bit: a longer number names no resource.
  constexpr int64_t kMaxRowId = INT32_MAX;
  size_t digits = 0;
  int64_t number = 0;
  // Stops at the first value above the limit, so a long run of digits cannot overflow the 64-bit
  // number.
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && number <= kMaxRowId) {
    number = number * 10 + (name[digits] - '0');
    ++digits;
  }
  if (digits > 0) {
    // Album art names carry a number one below the row id: "41.ALBUM" gives 42. The limit is
    // tested after this step, so 2147483647 with ".ALBUM" sets no id.
    if (out->albumArt) ++number;
    if (number <= kMaxRowId) out->resId = number;
  }
  return true;
}

}  // namespace dmstransfer
