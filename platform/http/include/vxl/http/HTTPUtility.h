// Free functions over header texts and URLs. "New" results are deleted by the caller.
#pragma once

#include <cstdint>

#include <vxl/http/Platform.h>

class HTTPData;

class HTTPUtility {
 public:
  // Index within `bytes` of the LF that completes CR LF CR LF, or -1; state in the record.
  // (Older spellings of these names, as other documents give them: indentifyHeaderEnd,
  // indentifyEndofChunkedPacket, and a leading "__" on the header getters below.)
  static int IdentifyHeaderEnd(HTTPData* data, const char* bytes, int length);
  // 1 when the chunked body ends within `bytes`, else 0; state in the record.
  static int IdentifyEndOfChunkedPacket(HTTPData* data, const char* bytes, int length);

  // New text with the value of header `name` (without colon), or null.
  static VXLString* GetHeaderMethodValue(const VXLString* header, const char16_t* name);
  // GENA TIMEOUT in seconds: 1800 without "Second-", 0 for "Second-infinite".
  static int GetTimeoutI(const VXLString* header);
  // New text with the SID without "uuid:", or null.
  static VXLString* GetSID(const VXLString* header);
  // Content-Length; 0 when absent or negative.
  static std::int64_t get_header_size(const VXLString* header);
  static int IsChunked(const VXLString* header);

  // 0 after filling host and port; 1 when `host` is null.
  static int GetUrlInfo(const VXLString* url, VXLString* host, int* port);
  static int GetPortNumber(const VXLString* hostPortPath);
  static VXLString* getRelativePathFromAbsolutePath(const VXLString* url);
  static VXLString* getHostFromAbsolutePath(const VXLString* url);
  static VXLString* extractAbsolutePathFromSvcURL(const VXLString* serviceUrl, const VXLString* urlBase,
                                                  const VXLString* location);
  static VXLString* GetHttpDate();
  // The same from a given date (GetHttpDate uses the current UTC date); null for a day of
  // week outside 0-6 or a month outside 1-12.
  static VXLString* FormatHttpDate(const VXLDateTime& date);

  static VXLString* GetUserAgentHeader(const VXLString* header);
  static VXLString* GetSTHeader(const VXLString* header);
  static VXLString* GetHOSTHeader(const VXLString* header);
  static VXLString* GetNTSHeader(const VXLString* header);
  static VXLString* GetLVLHeader(const VXLString* header);
  static VXLString* GetSVCIDHeader(const VXLString* header);
  static VXLString* GetSEQHeader(const VXLString* header);
  static VXLString* GetUSNHeader(const VXLString* header);
  static VXLString* GetSOAPACTIONHeader(const VXLString* header);
  static VXLString* GetNTHeader(const VXLString* header);
  static VXLString* GetSIDHeader(const VXLString* header);

  // Leading decimal digits of SEQ and MX, or -1 when the header is absent.
  static int GetSEQValue(const VXLString* header);
  static int GetMXValue(const VXLString* header);
};
