// Header and URL rules over UTF-16 text views; no allocation policy, no platform types.
// HTTPUtility and the framing wrap these for the platform string type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vxl_http_text {

using View = std::u16string_view;
using Text = std::u16string;
constexpr std::size_t npos = View::npos;

// Case folding of A-Z only, as the rest of the platform does.
char16_t Lower(char16_t c);
std::size_t FindNoCase(View haystack, View needle, std::size_t from = 0);
bool StartsWithNoCase(View text, View prefix);
bool EqualsNoCase(View a, View b);

// Value of header line `name`: the line "\r\n" name ":" found ignoring case, leading spaces
// dropped, up to the next CR LF. Empty values count as absent.
std::optional<Text> HeaderValue(View header, View name);
// As HeaderValue, but `nameWithColon` may stand anywhere (callers pass "CALLBACK:").
std::optional<Text> HeaderValueAnywhere(View header, View nameWithColon);

int TimeoutSeconds(View header);
std::optional<Text> SubscriptionId(View header);
std::int64_t ContentLength(View header);
bool IsChunked(View header);
// Leading decimal digits of a header value (C runtime rules: blanks, sign), -1 when absent.
int LeadingInt(View value);

struct UrlParts {
  Text host;
  int port = 0;
};
UrlParts SplitUrl(View url);
int PortNumber(View hostPortPath);
std::optional<Text> RelativePath(View absoluteUrl);
std::optional<Text> HostOfUrl(View absoluteUrl);
std::optional<Text> JoinServiceUrl(View serviceUrl, const View* urlBase, const View* location);

// The request line and what CreateHTTPInfo derives from it.
// The path is still percent-encoded; the caller decodes it and drops an empty path or "/".
struct RequestLine {
  bool ok = false;
  Text path;
  int version = 10;
  int method = 1;  // unknown methods keep the initial GET code
};
RequestLine ParseRequestLine(View header);
std::uint8_t DlnaVersion(View header);
bool IsAllowedMethod(View header);

// Error reply for a status code ("HTTP/1.1 404 Not Found\r\nContent-Type: ...").
Text ErrorResponse(int code);

// "Sun, 06 Nov 1994 08:49:37 GMT"; nullopt for an invalid weekday or month.
std::optional<Text> HttpDate(int year, int month, int day, int hour, int minute, int second, int dayOfWeek);

Text FromAscii(std::string_view ascii);

}  // namespace vxl_http_text
