#include "Request.h"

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
  VXLHTTPResponseHeaderInfo r{};
  r.statusCode = a.status;
  r.protocol = a.http11 ? 1 : 0;
  if (!a.contentType.empty()) r.contentType = HeapWide(a.contentType);
  if (!a.contentLength.empty()) r.contentLength = HeapWide(a.contentLength);
  if (!a.connection.empty()) r.connection = HeapWide(a.connection);
  if (!a.extra.empty()) {
    r.extraHeaders = VXLListCreate();
    for (const auto& h : a.extra) {
      VXLChar* name = HeapWide(h.first);
      VXLChar* value = HeapWide(h.second);
      VXLHTTPAddNameValue(r.extraHeaders, name, value);
      VXLMemFree(name);
      VXLMemFree(value);
    }
  }
  const int rc = VXLHTTPSendResponse(profileId, connectionId, &r, finalFlag ? 1 : 0);
  VXLMemFree(r.contentType);
  VXLMemFree(r.contentLength);
  VXLMemFree(r.connection);
  VXLHTTPFreeNameValueList(r.extraHeaders);
  return rc;
}

void SendErrorResponse(int profileId, int connectionId, int status) {
  Answer a;
  a.status = status;
  a.contentLength = "0";
  a.connection = "close";
  SendAnswer(profileId, connectionId, a, true);
}

}  // namespace dmstransfer
