/*
 * Converts between HTTP message heads as bytes and the records the streaming interface uses.
 * Incoming heads are parsed by vxlwire and then copied, either into C records with UTF-16 texts,
 * which the matching VXLHTTPFree function releases, or into a VXLHTTPRequestHead of standard
 * strings. For outgoing heads MakeResponseHeader turns a C record into a VXLHTTPResponseHead, has
 * MakeResponseHead write the bytes and widens the result. The other methods deal with status
 * codes, dates, chunk size lines and notification lists.
 */
#include "vxl/HTTPStreamingUtils.h"

#include <cstring>
#include <memory>
#include <string>

#include "vxl/streaming_wire/StreamingWire.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLInstance.h"
#include "vxl/VXLPlatform.h"

namespace {

VXLInstance<HTTPStreamingUtils> g_utils;

// Appends ASCII/UTF-8 bytes as UTF-16 text. Carriage returns and line feeds are left out so
// that no value can end its header line early and start one of its own.
void AppendBytes(VXLString* s, std::string_view v) {
  if (v.empty()) return;
  std::string tmp;
  tmp.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') tmp.push_back(c);
  VXLChar* w = VXLUtf8ToWide(tmp.c_str());
  if (w) {
    s->Append(w);
    VXLMemFree(w);
  }
}

// A view with null data means the header was absent, while an empty view with data is a header
// without a value and yields an empty string. The parse methods below rely on this difference.
VXLChar* CopyView(std::string_view v) {
  if (v.data() == nullptr) return nullptr;
  return VXLHTTPCopyUtf8(v.data(), v.size());
}

// Creates the list with the first pair, so a message without other headers keeps a null list. On
// failure the list stays with the caller, which frees it along with its record.
bool AddPair(VXLList** list, std::string_view name, std::string_view value) {
  if (!*list) {
    *list = VXLListCreate();
    if (!*list) return false;
  }
  auto* nv = static_cast<VXLHTTPNameValue*>(VXLMemAllocMA(sizeof(VXLHTTPNameValue)));
  if (!nv) return false;
  nv->name = VXLHTTPCopyUtf8(name.data(), name.size());
  nv->value = VXLHTTPCopyUtf8(value.data(), value.size());
  if (!nv->name || !nv->value || VXLListAppend(*list, nv) != 0) {
    VXLMemFree(nv->name);
    VXLMemFree(nv->value);
    VXLMemFree(nv);
    return false;
  }
  return true;
}

}  // namespace

VXLChar* VXLHTTPCopyUtf8(const char* text, size_t n) {
  if (!text) return nullptr;
  // The text need not end in a NUL, which the converter expects, hence the temporary string. The
  // caller frees the result with VXLMemFree.
  std::string tmp(text, n);
  VXLChar* w = VXLUtf8ToWide(tmp.c_str());
  return w;
}

VXLChar* VXLHTTPCopyText(const VXLChar* text) {
  if (!text) return nullptr;
  int n = VXLStrLenW(text);
  // One unit more for the terminator, which the copy below includes: three characters take 4
  // units, 8 bytes.
  auto* out = static_cast<VXLChar*>(VXLMemAllocMA((n + 1) * int(sizeof(VXLChar))));
  if (!out) return nullptr;
  std::memcpy(out, text, size_t(n + 1) * sizeof(VXLChar));
  return out;
}

HTTPStreamingUtils* HTTPStreamingUtils::GetInstance() {
  return g_utils.Get([] { return new HTTPStreamingUtils(); });
}

void HTTPStreamingUtils::DestroyInstance() { g_utils.Destroy(); }

VXLHTTPRequestHeaderInfo* HTTPStreamingUtils::ParseReceivedReqHeader(const char* text) {
  if (!text) return nullptr;
  return ParseReceivedReqHeader(text, std::strlen(text));
}

VXLHTTPRequestHeaderInfo* HTTPStreamingUtils::ParseReceivedReqHeader(const char* text, size_t length) {
  if (!text) return nullptr;
  vxlwire::RequestHead h;
  vxlwire::ParseError e = vxlwire::ParseRequestHead(std::string_view(text, length), &h);
  if (e != vxlwire::ParseError::kNone) {
    VXLDebugPrint(2,
                  u"[HTTPStreamingUtils::ParseReceivedReqHeader] Invalid request HTTP header "
                  u"recieved (%d).\n",
                  int(e));
    return nullptr;
  }
  auto* r = static_cast<VXLHTTPRequestHeaderInfo*>(VXLMemAllocMA(sizeof(VXLHTTPRequestHeaderInfo)));
  if (!r) return nullptr;
  // Texts not set below stay null, which marks an absent header and gives
  // VXLHTTPFreeRequestHeaderInfo defined pointers when a half-filled record is dropped.
  std::memset(r, 0, sizeof *r);
  r->method = h.method;
  r->protocol = h.protocol;
  r->contentLength = h.contentLength;
  bool ok = (r->url = CopyView(h.url)) != nullptr;
  struct {
    std::string_view v;
    VXLChar** dst;
  } texts[] = {
      {h.date, &r->date},
      {h.connection, &r->connection},
      {h.host, &r->host},
      {h.accept, &r->accept},
      {h.ifModifiedSince, &r->ifModifiedSince},
      {h.contentType, &r->contentType},
      {h.transferEncoding, &r->transferEncoding},
      {h.expect, &r->expect},
      {h.contentRange, &r->contentRange},
  };
  // A failed copy only clears ok and the loops run on, so there is one cleanup point for the whole
  // record.
  for (auto& t : texts) {
    if (t.v.data() && !(*t.dst = CopyView(t.v))) ok = false;
  }
  for (const vxlwire::HeaderField& f : h.others)
    if (!AddPair(&r->otherHeaders, f.name, f.value)) ok = false;
  if (!ok) {
    VXLHTTPFreeRequestHeaderInfo(r);
    return nullptr;
  }
  return r;
}

// *out changes only after a successful parse, and each field set here is overwritten, so one
// object can serve request after request.
bool HTTPStreamingUtils::ParseRequestHead(const char* text, size_t length, VXLHTTPRequestHead* out) {
  if (!text) return false;
  vxlwire::RequestHead h;
  if (vxlwire::ParseRequestHead(std::string_view(text, length), &h) != vxlwire::ParseError::kNone) return false;
  // Keeps an empty header value apart from an absent one: the first gives an empty string, the
  // second nullopt.
  auto optional = [](std::string_view v) { return v.data() ? std::optional<std::string>(v) : std::nullopt; };
  out->method = h.method;
  out->protocol = h.protocol;
  out->contentLength = h.contentLength;
  out->url.assign(h.url);
  out->host = optional(h.host);
  out->transferEncoding = optional(h.transferEncoding);
  out->expect = optional(h.expect);
  out->contentRange = optional(h.contentRange);
  out->otherHeaders.clear();
  out->otherHeaders.reserve(h.others.size());
  for (const vxlwire::HeaderField& f : h.others) out->otherHeaders.emplace_back(f.name, f.value);
  return true;
}

VXLHTTPResponseHeaderInfo* HTTPStreamingUtils::ParseReceivedRespHeader(const char* text, size_t length) {
  if (!text) return nullptr;
  vxlwire::ResponseHead h;
  if (vxlwire::ParseResponseHead(std::string_view(text, length), &h) != vxlwire::ParseError::kNone) {
    VXLDebugPrint(2, u"Invalid received Response HTTP header...\n");
    return nullptr;
  }
  auto* r = static_cast<VXLHTTPResponseHeaderInfo*>(VXLMemAllocMA(sizeof(VXLHTTPResponseHeaderInfo)));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  // An empty status text is accepted and stored as an empty string, while a failed copy of a
  // non-empty one rejects the head, so a returned record has a non-null statusText.
  bool ok = (r->statusText = CopyView(h.statusText)) != nullptr || h.statusText.empty();
  if (!r->statusText) r->statusText = VXLHTTPCopyText(u"");
  struct {
    std::string_view v;
    VXLChar** dst;
  } texts[] = {
      {h.connection, &r->connection},
      {h.date, &r->date},
      {h.server, &r->server},
      {h.acceptRanges, &r->acceptRanges},
      {h.contentLanguage, &r->contentLanguage},
      {h.contentLength, &r->contentLength},
      {h.contentType, &r->contentType},
      {h.contentFeatures, &r->contentFeatures},
      {h.lastModified, &r->lastModified},
      {h.transferEncoding, &r->transferEncoding},
  };
  for (auto& t : texts)
    if (t.v.data() && !(*t.dst = CopyView(t.v))) ok = false;
  for (const vxlwire::HeaderField& f : h.others)
    if (!AddPair(&r->extraHeaders, f.name, f.value)) ok = false;
  if (!ok || !r->statusText) {
    VXLHTTPFreeResponseHeaderInfo(r);
    return nullptr;
  }
  return r;
}

bool HTTPStreamingUtils::MakeResponseHead(const VXLHTTPResponseHead& head, std::string* out) {
  if (head.protocol != 0 && head.protocol != 1) return false;
  // The status view may point into scratch, so the array must live until the text is appended.
  char scratch[40];
  const std::string_view status = vxlwire::StatusLine(head.statusCode, scratch);
  if (status.empty()) return false;  // never send a code as another one
  VXLDateTime d;
  VXLGetCurrentDate(&d);
  char date[40];
  const bool dated = vxlwire::FormatHttpDate(d.year, d.month, d.day, d.hour, d.minute, d.second, d.dayOfWeek, date);
  std::string& s = *out;
  // Cleared only after the checks above, so a false return leaves *out as it was.
  s.clear();
  s.reserve(160);
  s += head.protocol == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  s += status;
  // Each line starts with its own CRLF, so the first header also ends the status line, and the
  // closing CRLF pair ends the last header and adds the blank line.
  auto line = [&s](std::string_view name, std::string_view value) {
    s += "\r\n";
    s += name;
    s += ": ";
    // No value can end its header line early and start one of its own.
    for (char c : value)
      if (c != '\r' && c != '\n') s.push_back(c);
  };
  if (head.contentType) line("Content-Type", *head.contentType);
  // HTTP does not allow Content-Length beside Transfer-Encoding, so a length given for a chunked
  // response is left out.
  if (head.chunked) {
    line("Transfer-Encoding", "chunked");
  } else if (head.contentLength) {
    line("Content-Length", *head.contentLength);
  }
  if (dated) line("Date", date);
  if (head.connection) line("Connection", *head.connection);
  for (const auto& h : head.extraHeaders) line(h.first, h.second);
  s += "\r\n\r\n";
  return true;
}

VXLHTTPResponseHead HTTPStreamingUtils::ResponseHeadOf(const VXLHTTPResponseHeaderInfo& info) {
  auto text = [](const VXLChar* t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    char* u8 = VXLWideToUtf8(t);
    // A failed conversion gives an empty string, so the header is still written, with no value; a
    // null text gives nullopt and no header.
    std::string out = u8 ? u8 : "";
    VXLMemFree(u8);
    return out;
  };
  VXLHTTPResponseHead head;
  head.statusCode = info.statusCode;
  head.protocol = info.protocol;
  // Any transfer encoding text counts as chunked; its content is not looked at.
  head.chunked = info.transferEncoding != nullptr;
  head.contentType = text(info.contentType);
  head.contentLength = text(info.contentLength);
  head.connection = text(info.connection);
  for (VXLList* n = info.extraHeaders; n; n = VXLListGetNext(n)) {
    auto* nv = static_cast<VXLHTTPNameValue*>(VXLListGetData(n));
    if (!nv) break;
    head.extraHeaders.emplace_back(text(nv->name).value_or(""), text(nv->value).value_or(""));
  }
  return head;
}

VXLString* HTTPStreamingUtils::MakeResponseHeader(const VXLHTTPResponseHeaderInfo* info) {
  std::string head;
  if (!info || !MakeResponseHead(ResponseHeadOf(*info), &head)) return nullptr;
  VXLChar* wide = VXLUtf8ToWide(head.c_str());
  if (!wide) return nullptr;
  auto out = std::make_unique<VXLString>(wide);
  VXLMemFree(wide);
  return out.release();  // the caller owns the header text
}

// Returns 0 when there is no text or it cannot be converted.
int HTTPStreamingUtils::GetStatusCode(const VXLString* statusText) {
  if (!statusText || !statusText->GetBuffer()) return 0;
  char* u8 = VXLStringToUtf8(const_cast<VXLString*>(statusText));
  if (!u8) return 0;
  int code = vxlwire::StatusCodeFromText(u8);
  VXLMemFree(u8);
  return code;
}

VXLString* HTTPStreamingUtils::MakeDateString() {
  VXLDateTime d;
  VXLGetCurrentDate(&d);
  char out[40];
  if (!vxlwire::FormatHttpDate(d.year, d.month, d.day, d.hour, d.minute, d.second, d.dayOfWeek, out)) return nullptr;
  auto s = std::make_unique<VXLString>(u"");
  AppendBytes(s.get(), out);
  return s.release();  // the caller owns the date text
}

int64_t HTTPStreamingUtils::ParseChunkSize(const unsigned char* bytes, int count, int* lineLength) {
  // *lineLength is not written on this early return, so the caller must check for -1 before using
  // it.
  if (!bytes || count <= 0) return -1;
  return vxlwire::ParseChunkSizeLine(bytes, size_t(count), lineLength);
}

// Builds a two-node list, the record first and a heap cell with the kind second;
// VXLHTTPFreeNotificationInfo depends on that order and frees both. On failure the record is not
// freed and stays the caller's.
VXLHTTPNotificationInfo* HTTPStreamingUtils::MakeNotificationInfo(void* record, int kind) {
  VXLList* list = VXLListCreate();
  if (!list) return nullptr;
  auto* cell = static_cast<int32_t*>(VXLMemAllocMA(sizeof(int32_t)));
  if (!cell) {
    VXLListDestroy(list, nullptr);
    return nullptr;
  }
  *cell = kind;
  if (VXLListAppend(list, record) != 0 || VXLListAppend(list, cell) != 0) {
    VXLMemFree(cell);
    VXLListDestroy(list, nullptr);
    return nullptr;
  }
  return list;
}
