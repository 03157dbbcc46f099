// Request URIs of the media streaming server: percent-decoding with the checks that keep a URI
// from reaching a path or a header it should not, the composite ("marked") resource URLs and
// the "/provider/name" form of the presenter's resource URLs. No I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dmstransfer {

enum class UriCheck { Ok, Bad };

// Percent-decodes (and reads '+' as a space). Bad for a broken escape, an encoded '/' (it would
// change which segment is the name), any control character (NUL, CR, LF ...) and text that is
// not well-formed UTF-8 after decoding (overlong forms, surrogates, code points past U+10FFFF).
UriCheck DecodeRequestUri(std::string_view raw, std::string* decoded);

// Strict UTF-8 check (no overlong forms, no surrogates, at most U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

// A value that may go into a response header: no CR, LF, NUL or other control character.
bool IsSafeHeaderValue(std::string_view value);

// Composite resource URL: segments starting with a two-character marker. Present only when
// the decoded URI holds "M$".
struct MarkedUrl {
  std::string profile;   // "P$": DLNA profile name
  std::string mimeType;  // first "I$" value (holds one '/')
  std::string resId;     // second "I$" value
  std::string duration;  // "M$"
  std::string object;    // "O$"
  std::string subtitle;  // "S$"
};
bool ParseMarkedUrl(std::string_view decoded, MarkedUrl* out);

// The one grammar of resource URLs: "/provider/name" or the absolute form
// "http://host[:port]/provider/name". The name is one segment; its leading decimal number is the
// resource number, plus one for an album-art name (".ALBUM"), as the presenter writes those URLs.
struct ResourceName {
  std::string provider;
  std::string name;
  int64_t resId = -1;     // -1 when the name does not start with a number that fits a row id
  bool albumArt = false;  // the name holds ".ALBUM": resId is the number plus one
};
bool SplitResourcePath(std::string_view decoded, ResourceName* out);

}  // namespace dmstransfer
