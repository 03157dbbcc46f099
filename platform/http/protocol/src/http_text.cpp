/*
 * Text helpers for HTTP and UPnP messages held as UTF-16: they find header fields, read numbers,
 * split and join URLs, parse the request line and build error replies and dates. The case-blind
 * searches share one ASCII-only folding, and numbers go through one saturating parser, narrowed by
 * ClampInt where an int is returned. Header values are read up to the next CR LF, so callers pass
 * the raw header with its line ends. Nothing is kept between calls except constant tables; a
 * missing item shows as nullopt, npos or a fallback number.
 */
#include <vxl/http_protocol/http_text.h>

#include <climits>
#include <cstdio>
#include <initializer_list>

namespace vxl_http_text {

// Folds A to Z only; other characters, accented letters included, compare as they are.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::size_t FindNoCase(View haystack, View needle, std::size_t from) {
  // The test of from comes before the subtraction, which would wrap around for an offset past the
  // end. An empty needle counts as not found.
  if (needle.empty() || from > haystack.size() || haystack.size() - from < needle.size()) return npos;
  // The last start that still leaves room for the needle: 10 characters and a needle of 3 give 7,
  // so haystack[i + k] stays in range.
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t i = from; i <= last; ++i) {
    std::size_t k = 0;
    while (k < needle.size() && Lower(haystack[i + k]) == Lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return npos;
}

// An empty prefix matches any text.
bool StartsWithNoCase(View text, View prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EqualsNoCase(View a, View b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Widens byte by byte without decoding, so the input has to be plain ASCII.
Text FromAscii(std::string_view ascii) { return Text(ascii.begin(), ascii.end()); }

namespace {

// The value that starts at `from`: leading spaces dropped, up to the next CR LF.
std::optional<Text> ValueAt(View header, std::size_t from) {
  while (from < header.size() && header[from] == u' ') ++from;
  const std::size_t end = header.find(u"\r\n", from);
  // An unterminated line and an empty value both count as no value: "SID:" followed by blanks and
  // CR LF gives nullopt.
  if (end == npos || end == from) return std::nullopt;
  return Text(header.substr(from, end - from));
}

// C runtime _wtoi rules: leading white space, optional sign, digits; clamped to int.
std::int64_t LeadingNumber(View text, bool* hadDigits = nullptr) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  // The index moves past either sign, but only a minus sets the flag.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::int64_t value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    digits = true;
    // The margin keeps value * 10 + 9 inside the type. Once saturated, value fails this test for
    // every further digit and stays at INT64_MAX, whose negation still fits.
    if (value < INT64_MAX / 10 - 10)
      value = value * 10 + (text[i] - u'0');
    else
      value = INT64_MAX;  // saturate: anything this large is refused later anyway
  }
  if (hadDigits) *hadDigits = digits;
  return negative ? -value : value;
}

int ClampInt(std::int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

// The CR LF in front and the colon behind tie the match to a whole field name: SID is not found
// inside "X-SID:". The very first line has no CR LF before it and is therefore not searched.
std::optional<Text> HeaderValue(View header, View name) {
  Text line = u"\r\n";
  line.append(name);
  line.push_back(u':');
  const std::size_t at = FindNoCase(header, line);
  if (at == npos) return std::nullopt;
  return ValueAt(header, at + line.size());
}

// Without the leading CR LF, the match may lie on the first line or in the middle of a longer
// name. The caller supplies the colon, since the value is read from right after the given text.
std::optional<Text> HeaderValueAnywhere(View header, View nameWithColon) {
  const std::size_t at = FindNoCase(header, nameWithColon);
  if (at == npos) return std::nullopt;
  return ValueAt(header, at + nameWithColon.size());
}

int TimeoutSeconds(View header) {
  // GENA: TIMEOUT: Second-1800 or Second-infinite (the latter reads as 0).
  const std::size_t at = header.find(u"Second-");
  // No timeout given means 1800 seconds. The search is case-sensitive, so "second-300" also ends
  // here, while "Second-300" gives 300.
  if (at == npos) return 1800;
  return ClampInt(LeadingNumber(header.substr(at + 7)));
}

std::optional<Text> SubscriptionId(View header) {
  // Header names vary in case between control points; the SID itself is "uuid:" + id.
  std::optional<Text> value = HeaderValue(header, u"SID");
  if (!value) return std::nullopt;
  const std::size_t uuid = value->find(u"uuid:");
  // "uuid:" with nothing after it is refused too, so a returned id has at least one character.
  if (uuid == npos || uuid + 5 >= value->size()) return std::nullopt;
  return value->substr(uuid + 5);
}

// A missing, unreadable or negative length gives 0. The result is not narrowed to int, and a huge
// number saturates at INT64_MAX, so callers must check it before using it as a size.
std::int64_t ContentLength(View header) {
  constexpr View kName = u"content-length:";
  const std::size_t at = FindNoCase(header, kName);
  if (at == npos) return 0;
  std::size_t i = at + kName.size();
  while (i < header.size() && (header[i] == u' ' || header[i] == u'\t')) ++i;
  const std::int64_t value = LeadingNumber(header.substr(i));
  return value < 0 ? 0 : value;
}

// The CR LF in the needle requires "chunked" to end its line, so "chunked, gzip" does not match.
bool IsChunked(View header) { return FindNoCase(header, u"chunked\r\n") != npos; }

int LeadingInt(View value) { return ClampInt(LeadingNumber(value)); }

int PortNumber(View text) {
  const std::size_t colon = text.find(u':');
  if (colon == npos) return 0;
  std::size_t end = text.find(u'/', colon + 1);
  if (end == npos) end = text.size();
  if (end == colon + 1) return -1;
  return ClampInt(LeadingNumber(text.substr(colon + 1, end - colon - 1)));
}

UrlParts SplitUrl(View url) {
  Text rest(url);
  std::size_t scheme = rest.find(u"http://");
  // The scheme goes first because both PortNumber and the host search below stop at the first
  // colon.
  if (scheme != npos) {
    rest.erase(scheme, 7);
  } else if ((scheme = rest.find(u"https://")) != npos) {
    rest.erase(scheme, 8);
  }
  UrlParts parts;
  parts.port = PortNumber(rest);
  std::size_t end = rest.find(u':');
  if (end == npos) end = rest.find(u'/');
  parts.host = rest.substr(0, end == npos ? rest.size() : end);
  return parts;
}

std::optional<Text> RelativePath(View url) {
  const std::size_t scheme = url.find(u"://");
  if (scheme == npos) return std::nullopt;
  const std::size_t slash = url.find(u'/', scheme + 3);
  if (slash == npos) return std::nullopt;
  return Text(url.substr(slash));
}

std::optional<Text> HostOfUrl(View url) {
  const std::size_t scheme = url.find(u"http://");
  if (scheme == npos) return std::nullopt;
  const std::size_t start = scheme + 7;
  const std::size_t slash = url.find(u'/', start);
  if (slash == npos || slash == start) return std::nullopt;
  return Text(url.substr(start, slash - start));
}

// Resolves a service URL in order of preference: already absolute, then against a non-empty base,
// then against the location the description came from. It gives nullopt only if that location is
// needed and null.
std::optional<Text> JoinServiceUrl(View service, const View* base, const View* location) {
  if (service.find(u"http://") != npos) return Text(service);
  if (base != nullptr && !base->empty()) {
    const bool serviceSlash = !service.empty() && service.front() == u'/';
    const bool baseSlash = base->back() == u'/';
    Text joined(*base);
    if (!serviceSlash && !baseSlash) {
      joined.push_back(u'/');
      joined.append(service);
    } else if (serviceSlash && baseSlash) {
      joined.append(service.substr(1));
    } else {
      joined.append(service);
    }
    return joined;
  }
  if (location == nullptr) return std::nullopt;
  if (location->empty()) return Text(service);
  Text joined;
  if (!service.empty() && service.front() == u'/') {
    // Replace the whole path: cut at the first "/" past "http://" and the host's first letters.
    const std::size_t cut = location->size() > 9 ? location->find(u'/', 9) : npos;
    joined = Text(location->substr(0, cut == npos ? location->size() : cut));
  } else {
    // Replace the last path segment.
    const std::size_t last = location->rfind(u'/');
    joined = Text(location->substr(0, last == npos ? location->size() : last + 1));
  }
  joined.append(service);
  return joined;
}

RequestLine ParseRequestLine(View header) {
  RequestLine line;
  // The blanks are looked for in the whole header: a status line without reason phrase
  // ("HTTP/1.1 200" CR LF) still yields its status code.
  const View start = header;
  const std::size_t first = start.find(u' ');
  // Early returns leave ok unset, and the caller must look at it before using the other fields.
  if (first == npos || first + 1 >= start.size()) return line;
  const std::size_t second = start.find(u' ', first + 1);
  if (second == npos) return line;
  View target = start.substr(first + 1, second - first - 1);
  if (StartsWithNoCase(target, u"http://")) {
    const std::size_t slash = target.size() > 8 ? target.find(u'/', 8) : npos;
    if (slash == npos) return line;
    target = target.substr(slash);
  }
  line.ok = true;
  line.path = Text(target);
  // Anything other than HTTP/1.1 after the second blank counts as 10.
  line.version = StartsWithNoCase(start.substr(second + 1), u"HTTP/1.1") ? 11 : 10;
  static const struct {
    View name;
    int code;
  } kMethods[] = {{u"GET", 1}, {u"HEAD", 2}, {u"POST", 4}, {u"SUBSCRIBE", 8}, {u"UNSUBSCRIBE", 16}, {u"NOTIFY", 32}};
  // Each method has its own bit. An unknown method keeps the default value although ok is already
  // true.
  for (const auto& m : kMethods) {
    if (StartsWithNoCase(header, m.name)) {
      line.method = m.code;
      break;
    }
  }
  return line;
}

// Compares only the start of the header. The names match those in ParseRequestLine's table, and a
// method added to one list belongs in the other.
bool IsAllowedMethod(View header) {
  for (View m :
       {View(u"GET"), View(u"HEAD"), View(u"POST"), View(u"SUBSCRIBE"), View(u"UNSUBSCRIBE"), View(u"NOTIFY")}) {
    if (StartsWithNoCase(header, m)) return true;
  }
  return false;
}

// Returns ten times the DLNA version, or 0 if neither mark is present; 1.00 wins if both are.
std::uint8_t DlnaVersion(View header) {
  if (header.find(u"DLNADOC/1.00") != npos) return 10;
  if (header.find(u"DLNADOC/1.50") != npos) return 15;
  return 0;
}

Text ErrorResponse(int code) {
  const char* status;
  switch (code) {
    case 401:
      status = "HTTP/1.1 401 Unauthorised";
      break;
    case 402:
      status = "HTTP/1.1 402 Invalid Args";
      break;
    case 404:
      status = "HTTP/1.1 404 Not Found";
      break;
    case 405:
      status = "HTTP/1.1 405 Method Not Allowed";
      break;
    case 406:
      status = "HTTP/1.1 406 Not Acceptable";
      break;
    case 412:
      status = "HTTP/1.1 412 Precondition Failed";
      break;
    case 413:
      status = "HTTP/1.1 413 Request Entity Too Large";
      break;
    case 416:
      status = "HTTP/1.1 416 Requested Range Not Satisfiable";
      break;
    case 500:
      status = "HTTP/1.1 500 Internal Server Error";
      break;
    default:
      // Codes without a case of their own, 400 among them, are sent as 400.
      status = "HTTP/1.1 400 Bad Request";
      break;
  }
  Text reply = FromAscii(status);
  // The zero length tells the client that no body follows, and the blank line ends the header.
  reply.append(u"\r\nContent-Type: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return reply;
}

std::optional<Text> HttpDate(int year, int month, int day, int hour, int minute, int second, int dayOfWeek) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Only the two values used as table indexes are checked; the others are printed as given.
  // Weekdays count from 0 for Sunday and months from 1, so day 5, month 2 and weekday 1 start the
  // text with "Mon, 05 Feb".
  if (dayOfWeek < 0 || dayOfWeek > 6 || month < 1 || month > 12) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[dayOfWeek], day, kMonths[month - 1],
                year, hour, minute, second);
  return FromAscii(buffer);
}

}  // namespace vxl_http_text
