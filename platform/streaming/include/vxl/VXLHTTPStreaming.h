// The streaming HTTP server's interface for the media server application: header records,
// callback table, profile start and stop, sending, and the list and record helpers.
//
// The application starts listening profiles, is told about connections, request headers and
// request bodies through callbacks on the streaming socket thread, and answers with a
// response record and body packets. One request and one response per connection; the
// connection closes after the final part of the response.
#pragma once

#include <cstdint>

#include "vxl/VXLList.h"
#include "vxl/VXLTypes.h"

// ---- header records ----

// A parsed request header. Texts are heap blocks owned by the record (VXLMemFree); absent
// headers leave null (0 for the numbers).
struct VXLHTTPRequestHeaderInfo {
  int method;  // 1 GET, 2 HEAD, 4 POST
  VXLChar* url;
  VXLChar* date;
  VXLChar* connection;
  VXLChar* host;
  VXLChar* peerIPAddress;  // dotted IPv4 address of the client
  VXLChar* accept;
  int protocol;  // 0 HTTP/1.0, 1 any other version
  int64_t contentLength;
  VXLChar* ifModifiedSince;
  VXLChar* contentType;
  VXLChar* transferEncoding;
  VXLChar* expect;
  VXLChar* contentRange;
  VXLList* otherHeaders;  // VXLHTTPNameValue entries, or null
};

// A response header: filled by the application to send, or by the engine for a response
// received on a client connection.
struct VXLHTTPResponseHeaderInfo {
  int statusCode;
  VXLChar* statusText;  // received responses: "200 OK"
  int requestMethod;    // received responses: the connection's method
  VXLChar* contentLanguage;
  VXLChar* url;  // sending: kept as the connection's URL for the body callbacks
  VXLChar* date;
  VXLChar* connection;  // sending: the Connection header
  VXLChar* server;
  VXLChar* acceptRanges;
  VXLChar* contentType;    // sending: the Content-Type header
  VXLChar* contentLength;  // sending: the Content-Length header (text)
  VXLChar* lastModified;
  VXLChar* contentFeatures;
  int protocol;               // sending: 0 "HTTP/1.0 ", 1 "HTTP/1.1 "
  VXLChar* transferEncoding;  // sending: any non-null value selects chunked transfer
  VXLList* extraHeaders;      // VXLHTTPNameValue entries written after the fixed headers
};

// An entry of the other-headers and extra-headers lists; both texts are heap copies.
struct VXLHTTPNameValue {
  VXLChar* name;
  VXLChar* value;
};

// An entry of the profile list that VXLHTTPStartHTTPProfile returns.
struct VXLHTTPProfileEntry {
  int connectionId;
  int profileId;
  VXLChar* ipAddress;  // heap copy owned by the entry
};

// Handed to the header callbacks: a list of exactly two entries, the header record and a
// heap cell holding its kind (0 request record, 1 response record). The callee owns it and
// releases it with VXLHTTPFreeNotificationInfo.
typedef VXLList VXLHTTPNotificationInfo;

enum { VXL_HTTP_NOTIFY_REQUEST = 0, VXL_HTTP_NOTIFY_RESPONSE = 1 };

// The only exception code of the engine: the connection is closed (by the peer, by a read
// or send failure, after its final response, or after it sat idle with a request unfinished).
enum { VXL_HTTP_EXCEPTION_SOCKET_CLOSED = 6 };

// ---- callbacks (all run on the streaming socket thread; the URL and bytes are valid only
// during the call) ----

// Slot 0: request body bytes of a server connection; once more with no bytes, count 0 and
// last 1 when the body is complete.
typedef void (*VXLHTTPRequestReceiveNotificationCallbackFn)(int profileId, int connectionId, int protocol, int count,
                                                            int method, const VXLChar* url, const unsigned char* bytes,
                                                            int last, int error);
// Slot 1: response body bytes of a client connection; the same end call.
typedef void (*VXLHTTPResponseReceiveNotificationCallbackFn)(int profileId, int connectionId, int count, int method,
                                                             const unsigned char* bytes, int last, int error);
// Slot 2: carried in the table, never called.
typedef void (*VXLHTTPRequestSentNotificationCallbackFn)(int profileId, int connectionId, int error);
// Slot 3: a queued packet of a GET response has gone out and the response is not final:
// queue the next block.
typedef void (*VXLHTTPResponseSentNotificationCallbackFn)(int profileId, int connectionId, int count, int method,
                                                          const VXLChar* url, int error);
// Slot 4: the connection was closed; code VXL_HTTP_EXCEPTION_SOCKET_CLOSED.
typedef void (*VXLHTTPExceptionNotificationCallbackFn)(int profileId, int connectionId, int code);
// Slot 5: a request header was parsed on a server connection (kind 0).
typedef void (*VXLHTTPRequestHeaderInfoNotificationCallbackFn)(int profileId, int connectionId,
                                                               VXLHTTPNotificationInfo* info, int error);
// Slot 6: a response header was parsed on a client connection (kind 1).
typedef void (*VXLHTTPResponseHeaderInfoNotificationCallbackFn)(int profileId, int connectionId,
                                                                VXLHTTPNotificationInfo* info, int error);
// Slot 7: a connection was accepted on a listening profile.
typedef void (*VXLHTTPConnectNotificationCallbackFn)(int listenerProfileId, int listenerConnectionId,
                                                     int newConnectionId, int error);

struct VXLHTTPRequestHead;  // HTTPStreamingUtils.h
// A request head in UTF-8, as the parser read it, in place of slot 5 (VXLHTTPStartHTTPProfileUtf8).
typedef void (*VXLHTTPRequestHeadCallbackFn)(int profileId, int connectionId, VXLHTTPRequestHead* head);

// The eight slots, in order; a null slot is skipped.
struct VXLHTTPCallbacks {
  VXLHTTPRequestReceiveNotificationCallbackFn requestReceive;
  VXLHTTPResponseReceiveNotificationCallbackFn responseReceive;
  VXLHTTPRequestSentNotificationCallbackFn requestSent;
  VXLHTTPResponseSentNotificationCallbackFn responseSent;
  VXLHTTPExceptionNotificationCallbackFn exception;
  VXLHTTPRequestHeaderInfoNotificationCallbackFn requestHeaderInfo;
  VXLHTTPResponseHeaderInfoNotificationCallbackFn responseHeaderInfo;
  VXLHTTPConnectNotificationCallbackFn connect;
  VXLHTTPRequestHeadCallbackFn requestHead;  // when set, called instead of requestHeaderInfo
};

// ---- profile control ----

// Starts a listening profile (type 0) on one address, or on every network interface when the
// address is null, or a client profile (type 1) to the address and port. The first start
// starts the streaming socket thread. 0 started (*profileList gets a new list of
// VXLHTTPProfileEntry, owned by the caller), 1 failure, 4 no network interface.
int VXLHTTPStartHTTPProfile(VXLHTTPRequestReceiveNotificationCallbackFn requestReceive,
                            VXLHTTPResponseReceiveNotificationCallbackFn responseReceive,
                            VXLHTTPRequestSentNotificationCallbackFn requestSent,
                            VXLHTTPResponseSentNotificationCallbackFn responseSent,
                            VXLHTTPExceptionNotificationCallbackFn exception,
                            VXLHTTPRequestHeaderInfoNotificationCallbackFn requestHeaderInfo,
                            VXLHTTPResponseHeaderInfoNotificationCallbackFn responseHeaderInfo,
                            VXLHTTPConnectNotificationCallbackFn connect, int type, const VXLChar* ipAddress, int port,
                            VXLList** profileList);

// Closes the socket of the profile or connection with that id without calling its exception
// callback. When no live profile or connection is left, the streaming thread is stopped and
// the engine torn down. 0; 1 when the engine cannot be had.
int VXLHTTPStopHTTPProfile(int profileId);

// A connection with response bytes waiting whose peer accepts none for this long is closed
// (exception callback, code 6). 0 or less restores the default of 60,000 ms.
void VXLHTTPSetSendStallTimeout(int milliseconds);

// ---- sending (0; a closed or unknown connection is ignored) ----

// Builds the header from the record (which stays the caller's) and queues it. With the final
// flag the connection closes once everything queued has gone out. 1 when the head cannot be
// sent: a status outside 100..599 or a protocol other than 0 and 1 (the connection is then
// closed at once, and the exception callback follows), or a second final head on the
// connection (refused; the first response goes on).
int VXLHTTPSendResponse(int profileId, int connectionId, VXLHTTPResponseHeaderInfo* response, int finalFlag);
// Copies count bytes (1..1,572,864) into the connection's send queue; with the last flag the
// connection closes after the queue has gone out. VXL_HTTP_SEND_QUEUE_FULL when the
// connection already has 8 MiB waiting for a slow peer: nothing was queued (the last flag
// neither); send the block again after the next send-ready callback.
#define VXL_HTTP_SEND_QUEUE_FULL 2
int VXLHTTPSendPacket(int profileId, int connectionId, const unsigned char* bytes, int count, int lastFlag);
// As VXLHTTPSendPacket for count bytes (0..16,777,216) of the open file fd from offset: the
// bytes go from the file to the socket without a copy through the application or the engine
// (sendfile). The engine keeps its own duplicate of fd until the piece is out, so the caller
// may close fd at once. 0 queued; 1 refused (no connection, bad arguments);
// VXL_HTTP_SEND_QUEUE_FULL when 32 MiB already wait (file pieces hold no memory, so more of
// them may wait than of packets).
int VXLHTTPSendFilePiece(int profileId, int connectionId, int fd, int64_t offset, int count, int lastFlag);

// ---- list helpers ----

int VXLHTTPGetListCount(VXLList* list);
// 1-based; 0 found, 1 list shorter or empty node, 2 null list or position <= 0.
int VXLHTTPGetListItem(VXLList* list, int position, int* connectionId, int* profileId, VXLChar** ipAddress);
int VXLHTTPGetFirstItem(VXLList* list, void** entry);  // 0; 2 null list or out argument
int VXLHTTPIsListEmpty(VXLList* list);                 // 0 when the first node holds an entry
// Value of the first VXLHTTPNameValue whose name equals |name| ignoring case (not a copy).
VXLChar* VXLHTTPGetHeaderValue(VXLList* list, const VXLChar* name);
int VXLHTTPAddNameValue(VXLList* list, const VXLChar* name, const VXLChar* value);  // 0, 2, 3
int VXLHTTPAppendList(VXLList* destination, VXLList* source);                       // 0, 2
int VXLHTTPRemoveListItem(VXLList** list, int position);                            // 0, 1, 2
int VXLHTTPFreeList(VXLList* list);                                                 // 0

// ---- record release ----

void VXLHTTPFreeRequestHeaderInfo(VXLHTTPRequestHeaderInfo* info);
void VXLHTTPFreeResponseHeaderInfo(VXLHTTPResponseHeaderInfo* info);
int VXLHTTPFreeNotificationInfo(VXLHTTPNotificationInfo* info);  // 0; 2 null or no second node
void VXLHTTPFreeNameValueList(VXLList* list);
