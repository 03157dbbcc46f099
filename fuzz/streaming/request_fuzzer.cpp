// Request and response heads from the network: the byte parser, and the records built from it
// (made, read and released, so that leaks and overreads show).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vxl/HTTPStreamingUtils.h"
#include "vxl/streaming_wire/StreamingWire.h"
#include "vxl/VXLHTTPStreaming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t end = vxlwire::FindHeadEnd(text, 0);
  vxlwire::RequestHead head;
  vxlwire::ParseRequestHead(text, &head);
  vxlwire::ResponseHead resp;
  vxlwire::ParseResponseHead(text, &resp);

  HTTPStreamingUtils* u = HTTPStreamingUtils::GetInstance();
  if (VXLHTTPRequestHeaderInfo* r = u->ParseReceivedReqHeader(text.data(), end ? end : size)) {
    VXLHTTPGetHeaderValue(r->otherHeaders, u"Range");
    VXLHTTPNotificationInfo* info = u->MakeNotificationInfo(r, VXL_HTTP_NOTIFY_REQUEST);
    if (info)
      VXLHTTPFreeNotificationInfo(info);
    else
      VXLHTTPFreeRequestHeaderInfo(r);
  }
  VXLHTTPRequestHead utf8;
  if (HTTPStreamingUtils::ParseRequestHead(text.data(), end ? end : size, &utf8)) {
    // The UTF-8 head echoed as an answer: every value goes through the builder.
    VXLHTTPResponseHead answer;
    answer.statusCode = 100 + int(size % 500);
    answer.contentType = utf8.url;
    answer.extraHeaders = utf8.otherHeaders;
    std::string built;
    HTTPStreamingUtils::MakeResponseHead(answer, &built);
  }
  if (VXLHTTPResponseHeaderInfo* r = u->ParseReceivedRespHeader(text.data(), size)) {
    // Echo what was parsed back through the builder.
    r->protocol = 1;
    r->statusCode = 100 + int(size % 500);
    if (VXLString* built = u->MakeResponseHeader(r)) delete built;
    VXLHTTPFreeResponseHeaderInfo(r);
  }
  return 0;
}
