/*
 * Puts argument checks and string conversion in front of the text and wire rules: a platform
 * string is viewed without copying, the rule runs on the view, and a text result becomes a new
 * string that the caller deletes. The two Identify functions keep their scan position in the
 * HTTPData record, so the pieces of a message must reach them once each and in arrival order. The
 * other functions keep no state between calls. Bad arguments are logged or turned into a neutral
 * result, and a null string can mean either bad input or an absent value.
 */
#include <vxl/http/HTTPUtility.h>

#include <vxl/http/HTTPData.h>

#include <vxl/http_protocol/http_wire.h>
#include "text_adapter.h"

using namespace vxl_http;
namespace text = vxl_http_text;

namespace {

// The lookups below hand a new text to their caller, who deletes it (the interface's contract).
VXLString* NewOrNull(const std::optional<text::Text>& value) { return value ? NewText(*value).release() : nullptr; }

}  // namespace

// Returns the index of the last header byte within this piece, or a negative value while the
// header goes on. For the piece "\r\n\r\nhel" that ends a header, the result 3 makes
// ProcessReceived take 4 bytes as header and "hel" as body. The state in the record lets an end
// split over two reads be found.
int HTTPUtility::IdentifyHeaderEnd(HTTPData* data, const char* bytes, int length) {
  // A negative length would become a huge size in the cast below.
  if (data == nullptr || bytes == nullptr || length < 0) {
    VXLDebugPrint(2, u"[HTTPUtility::IdentifyHeaderEnd] Invalid Arguments.. \n");
    return -1;
  }
  return vxl_http_wire::FindHeaderEnd(data->headerEndState, bytes, static_cast<std::size_t>(length));
}

// TakeBody treats 1 as the end of the body and then reads chunkEndState to tell an empty body from
// one to decode, so the state must stay untouched between the two steps. Bad arguments give 0,
// which reads as "not finished yet".
int HTTPUtility::IdentifyEndOfChunkedPacket(HTTPData* data, const char* bytes, int length) {
  if (data == nullptr || bytes == nullptr || length < 0) {
    VXLDebugPrint(2, u"[HTTPUtility::IdentifyEndOfChunkedPacket] Invalid Arguments.. \n");
    return 0;
  }
  return vxl_http_wire::FindChunkedEnd(data->chunkEndState, bytes, static_cast<std::size_t>(length));
}

VXLString* HTTPUtility::GetHeaderMethodValue(const VXLString* header, const char16_t* name) {
  if (header == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::GetHeaderMethodValue] Invalid Arguments.. - header \n");
    return nullptr;
  }
  if (name == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::GetHeaderMethodValue] Invalid Arguments.. - pszHeaderMethod \n");
    return nullptr;
  }
  return NewOrNull(text::HeaderValue(View(header), name));
}

int HTTPUtility::GetTimeoutI(const VXLString* header) {
  if (header == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::GetTimeoutI] Invalid Arguments.. - pszHeader \n");
    return 0;
  }
  return text::TimeoutSeconds(View(header));
}

VXLString* HTTPUtility::GetSID(const VXLString* header) {
  if (header == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::GetSID] Invalid Arguments.. - pszHeader \n");
    return nullptr;
  }
  return NewOrNull(text::SubscriptionId(View(header)));
}

// Returns the Content-Length value, not the size of the header text. ProcessReceived checks it
// against the body limit, and DecideBodyKind takes only a value above 0 as an announced length, so
// the 0 for a null header means no announced body.
std::int64_t HTTPUtility::get_header_size(const VXLString* header) {
  if (header == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::get_header_size] Invalid Arguments.. \n");
    return 0;
  }
  return text::ContentLength(View(header));
}

// The condition covers both tests, so a null header gives 0 without being parsed.
int HTTPUtility::IsChunked(const VXLString* header) { return header && text::IsChunked(View(header)) ? 1 : 0; }

// Returns 0 on success and 1 on bad arguments, the reverse of a truth value. On 1 neither host nor
// port has been written.
int HTTPUtility::GetUrlInfo(const VXLString* url, VXLString* host, int* port) {
  if (host == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::GetUrlInfo] pszServer is NULL.. \n");
    return 1;
  }
  if (url == nullptr || port == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::GetUrlInfo] Invalid Arguments.. \n");
    return 1;
  }
  const text::UrlParts parts = text::SplitUrl(View(url));
  *port = parts.port;
  host->Assign(parts.host.c_str());
  return 0;
}

// A null argument gives -1, which cannot be mistaken for a port.
int HTTPUtility::GetPortNumber(const VXLString* hostPortPath) {
  if (hostPortPath == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::GetPortNumber] Invalid Arguments.. \n");
    return -1;
  }
  return text::PortNumber(View(hostPortPath));
}

VXLString* HTTPUtility::getRelativePathFromAbsolutePath(const VXLString* url) {
  if (url == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::getRelativePathFromAbsolutePath] Invalid Arguments.. \n");
    return nullptr;
  }
  return NewOrNull(text::RelativePath(View(url)));
}

VXLString* HTTPUtility::getHostFromAbsolutePath(const VXLString* url) {
  if (url == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::getHostFromAbsolutePath] Invalid Arguments.. \n");
    return nullptr;
  }
  return NewOrNull(text::HostOfUrl(View(url)));
}

VXLString* HTTPUtility::extractAbsolutePathFromSvcURL(const VXLString* serviceUrl, const VXLString* urlBase,
                                                      const VXLString* location) {
  if (serviceUrl == nullptr) {
    VXLDebugPrint(2, u"[HTTPUtility::extractAbsolutePathFromSvcURL] Invalid Arguments.. \n");
    return nullptr;
  }
  // A null string and an empty one give the same empty view, so the call below passes a null
  // pointer for an argument that is absent. The views are named locals because their addresses
  // must stay valid during that call.
  const text::View base = View(urlBase);
  const text::View loc = View(location);
  return NewOrNull(text::JoinServiceUrl(View(serviceUrl), urlBase ? &base : nullptr, location ? &loc : nullptr));
}

VXLString* HTTPUtility::FormatHttpDate(const VXLDateTime& d) {
  return NewOrNull(text::HttpDate(d.year, d.month, d.day, d.hour, d.minute, d.second, d.dayOfWeek));
}

VXLString* HTTPUtility::GetHttpDate() {
  VXLDateTime now{};
  VXLGetCurrentDate(&now);
  return FormatHttpDate(now);
}

// These lookups differ only in the header name. Each result is a new string or null when the
// header is absent; CreateHTTPInfo passes the user agent straight on to its HTTPInfo.
VXLString* HTTPUtility::GetUserAgentHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"USER-AGENT"); }
VXLString* HTTPUtility::GetSTHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"ST"); }
VXLString* HTTPUtility::GetHOSTHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"HOST"); }
VXLString* HTTPUtility::GetNTSHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"NTS"); }
VXLString* HTTPUtility::GetLVLHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"LVL"); }
VXLString* HTTPUtility::GetSVCIDHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"SVCID"); }
VXLString* HTTPUtility::GetSEQHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"SEQ"); }
VXLString* HTTPUtility::GetUSNHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"USN"); }
VXLString* HTTPUtility::GetSOAPACTIONHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"SOAPACTION"); }
VXLString* HTTPUtility::GetNTHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"NT"); }
VXLString* HTTPUtility::GetSIDHeader(const VXLString* h) { return GetHeaderMethodValue(h, u"SID"); }

namespace {

// Reads the value directly instead of through GetHeaderMethodValue, so there is no platform string
// to delete. A null or absent header gives -1, which keeps it apart from a real 0.
int NumericHeader(const VXLString* header, const char16_t* name) {
  if (header == nullptr) return -1;
  const auto value = text::HeaderValue(View(header), name);
  return value ? text::LeadingInt(*value) : -1;
}

}  // namespace

// The difference between -1 and 0 matters here: event numbering starts at 0, so "SEQ: 0" is a
// valid first event.
int HTTPUtility::GetSEQValue(const VXLString* header) { return NumericHeader(header, u"SEQ"); }
int HTTPUtility::GetMXValue(const VXLString* header) { return NumericHeader(header, u"MX"); }
