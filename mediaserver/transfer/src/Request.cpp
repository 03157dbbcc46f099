#include "Request.h"

#include <vxl/HTTPStreamingUtils.h>

#include "Text.h"

namespace dmstransfer {

VXLHTTPRequestHeaderInfo* RequestOf(VXLHTTPNotificationInfo* info) {
  void* item = nullptr;
  if (info == nullptr || VXLHTTPGetFirstItem(info, &item) != 0) return nullptr;
  return static_cast<VXLHTTPRequestHeaderInfo*>(item);
}

HeaderList OtherHeaders(const VXLHTTPRequestHeaderInfo* request) {
  HeaderList out;
  for (VXLList* node = request->otherHeaders; node != nullptr; node = VXLListGetNext(node)) {
    auto* pair = static_cast<VXLHTTPNameValue*>(VXLListGetData(node));
    if (pair != nullptr && pair->name != nullptr) out.emplace_back(ToUtf8(pair->name), ToUtf8(pair->value));
  }
  return out;
}

int SendAnswer(int profileId, int connectionId, const Answer& a, bool finalFlag) {
  // The head goes to the engine in UTF-8, as it is written.
  VXLHTTPResponseHead head;
  head.statusCode = a.status;
  head.protocol = a.http11 ? 1 : 0;
  if (!a.contentType.empty()) head.contentType = a.contentType;
  if (!a.contentLength.empty()) head.contentLength = a.contentLength;
  if (!a.connection.empty()) head.connection = a.connection;
  head.extraHeaders = a.extra;
  return VXLHTTPSendResponseHead(profileId, connectionId, head, finalFlag ? 1 : 0);
}

void SendErrorResponse(int profileId, int connectionId, int status) {
  Answer a;
  a.status = status;
  a.contentLength = "0";
  a.connection = "close";
  SendAnswer(profileId, connectionId, a, true);
}

}  // namespace dmstransfer
