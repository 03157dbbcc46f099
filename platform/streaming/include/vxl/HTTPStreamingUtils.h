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
  VXLChar* GetPeerIPAddress(int socket);  // new block (VXLMemFree) or null
};

// A heap copy of |n| bytes of UTF-8 as UTF-16 text (VXLMemFree); null when it cannot be made.
VXLChar* VXLHTTPCopyUtf8(const char* text, size_t n);
// A heap copy of a UTF-16 text; null for null.
VXLChar* VXLHTTPCopyText(const VXLChar* text);
