// Stateless helpers that turn header text into records and records into header text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLString.h"

// An answer head in UTF-8, as the callers inside the project build it; the UTF-16 record of
// VXLHTTPStreaming.h is turned into one of these before it is written. Values lose any CR or LF.
struct VXLHTTPResponseHead {
  int statusCode = 200;
  int protocol = 1;      // 0 "HTTP/1.0 ", 1 "HTTP/1.1 "
  bool chunked = false;  // "Transfer-Encoding: chunked" in place of Content-Length
  std::optional<std::string> contentType, contentLength, connection;
  std::vector<std::pair<std::string, std::string>> extraHeaders;  // after the fixed headers
};

// A request head in UTF-8 as the parser read it (no text is converted on its way), for callers
// inside the project; absent headers are empty optionals.
struct VXLHTTPRequestHead {
  int method = 0;    // 1 GET, 2 HEAD, 4 POST
  int protocol = 1;  // 0 HTTP/1.0, 1 any other version
  int64_t contentLength = 0;
  std::string url;
  std::string peerIPAddress;  // dotted IPv4 address of the client
  std::optional<std::string> host, transferEncoding, expect, contentRange;
  std::vector<std::pair<std::string, std::string>> otherHeaders;  // the fields without one of their own
};

// As VXLHTTPStartHTTPProfile, with the callbacks in one table: a profile whose table sets
// requestHead gets its request heads in UTF-8 there, and no UTF-16 record.
int VXLHTTPStartHTTPProfileUtf8(const VXLHTTPCallbacks& callbacks, int type, const VXLChar* ipAddress, int port,
                                VXLList** profileList);

// As VXLHTTPSendResponse, with the head in UTF-8.
int VXLHTTPSendResponseHead(int profileId, int connectionId, const VXLHTTPResponseHead& head, int finalFlag);

class HTTPStreamingUtils : public VXLUncopyable {
 public:
  static HTTPStreamingUtils* GetInstance();
  static void DestroyInstance();

  // Header text in UTF-8 up to and including the blank line; a new record or null.
  // (Older spelling: ParseRecievedReqHeader.)
  VXLHTTPRequestHeaderInfo* ParseReceivedReqHeader(const char* text, size_t length);
  VXLHTTPRequestHeaderInfo* ParseReceivedReqHeader(const char* text);
  VXLHTTPResponseHeaderInfo* ParseReceivedRespHeader(const char* text, size_t length);

  // The whole header text in one string; false (nothing written) for a protocol other than 0
  // or 1, or a code outside 100..599.
  static bool MakeResponseHead(const VXLHTTPResponseHead& head, std::string* out);
  // The UTF-16 record as a head.
  static VXLHTTPResponseHead ResponseHeadOf(const VXLHTTPResponseHeaderInfo& info);
  // The whole header text, or null (as MakeResponseHead).
  VXLString* MakeResponseHeader(const VXLHTTPResponseHeaderInfo* info);
  int GetStatusCode(const VXLString* statusText);
  VXLString* MakeDateString();

  // Size of the chunk-size line at |bytes| (0 for the last chunk) or -1.
  int64_t ParseChunkSize(const unsigned char* bytes, int count, int* lineLength);

  VXLHTTPNotificationInfo* MakeNotificationInfo(void* record, int kind);
  // The parsed head in UTF-8; false for a head the parser refuses.
  static bool ParseRequestHead(const char* text, size_t length, VXLHTTPRequestHead* out);
  VXLChar* GetPeerIPAddress(int socket);  // new block (VXLMemFree) or null
};

// A heap copy of |n| bytes of UTF-8 as UTF-16 text (VXLMemFree); null when it cannot be made.
VXLChar* VXLHTTPCopyUtf8(const char* text, size_t n);
// A heap copy of a UTF-16 text; null for null.
VXLChar* VXLHTTPCopyText(const VXLChar* text);
