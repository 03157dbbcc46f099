/*
 * Copies an answer into the engine's response head and sends it; error answers take the same path
 * with fixed fields.
 */
#include "Request.h"

#include <vxl/HTTPStreamingUtils.h>

#include "Text.h"

namespace dmstransfer {

int SendAnswer(int profileId, int connectionId, const Answer& a, bool finalFlag) {
  // The head goes to the engine in UTF-8, as it is written.
  VXLHTTPResponseHead head;
  head.statusCode = a.status;
  head.protocol = a.http11 ? 1 : 0;
  // An empty string leaves the engine's field untouched instead of setting it to an empty value.
  if (!a.contentType.empty()) head.contentType = a.contentType;
  if (!a.contentLength.empty()) head.contentLength = a.contentLength;
  if (!a.connection.empty()) head.connection = a.connection;
  head.extraHeaders = a.extra;
  return VXLHTTPSendResponseHead(profileId, connectionId, head, finalFlag ? 1 : 0);
}

void SendErrorResponse(int profileId, int connectionId, int status) {
  Answer a;
  a.status = status;
  // A zero length tells the client that no body follows.
  a.contentLength = "0";
  a.connection = "close";
  SendAnswer(profileId, connectionId, a, true);
}

}  // namespace dmstransfer
