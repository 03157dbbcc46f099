// The description server: one handler per description GET or HEAD.
#include <atomic>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLPlatform.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPUtility.h>
#include <vxl/upnp/DescriptionServer.h>
#include "SSDPMessages.h"
#include "UPnPControlDevice.h"

namespace {
std::atomic<HTTPTServerObservable*> g_observable{nullptr};
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first byte lowest

// An error answer without a body; the device closes the connection once it has gone out.
void SendErrorReply(int socket, int code) {
  // The reply string handed out through raw is owned by this function from here on; if it cannot
  // be converted, nothing is sent.
  VXLString* raw = nullptr;
  HTTPInfo::GetErrorResponse(code, &raw);
  std::unique_ptr<VXLString> reply(raw);
  char* bytes = VXLStringToUtf8(reply.get());
  if (bytes != nullptr) CnC::VXLSendHttpResponsePacket(socket, VXLStrLenA(bytes), bytes, nullptr);
  VXLMemFree(bytes);
}
}  // namespace

HTTPTServerObservableHolder* HTTPTServerObservableHolder::GetInstance() {
  static HTTPTServerObservableHolder holder;
  return &holder;
}
// The pointer is written by the application's thread and read on the socket threads.
void HTTPTServerObservableHolder::SetObservable(HTTPTServerObservable* o) { g_observable.store(o); }
HTTPTServerObservable* HTTPTServerObservableHolder::GetObservable() { return g_observable.load(); }
void HTTPTServerObservableHolder::ClearObservable() { g_observable.store(nullptr); }

// A client is refused only if an observer is set and its CheckClientAccess returns 0; with none
// set, everyone is admitted. The loopback test comes first, so the observer is not asked about
// requests from the device itself. Port 0 marks a port that is not told.
bool HTTPTServerObservableHolder::Refuses(HTTPInfo* request, bool tellPort) {
  HTTPClientRecord client{request->GetIPAddressValue(), request->GetMacAddress(), request->GetUserAgent(),
                          tellPort ? request->GetPort() : 0};
  HTTPTServerObservable* observable = GetObservable();
  return client.address != kLoopback && observable != nullptr && observable->CheckClientAccess(client) == 0;
}

// True means that the request has been dealt with here, so the caller must return without
// answering it again.
bool HTTPTServerObservableHolder::RefuseWith401(HTTPInfo* request, bool tellPort) {
  if (!Refuses(request, tellPort)) return false;
  SendErrorReply(request->GetSocket(), 401);
  return true;
}

HTTPGETDescription::HTTPGETDescription(StatusNotifier* owner, UPnPControlDevice* device)
    : m_owner(owner), m_device(device) {}

HTTPGETDescription::~HTTPGETDescription() { m_socket = -1; }

std::unique_ptr<VXLString> HTTPGETDescription::Describe() { return std::make_unique<VXLString>(u"HTTPGETDescription"); }

void HTTPGETDescription::SendError(int socket, int code) { SendErrorReply(socket, code); }

// Checks access, finds the document for the path and sends it as one reply. Each path that has a
// request ends with EVENT_SERVICE_RELEASE, and nothing should touch the handler after that notice;
// a null request returns without it.
void HTTPGETDescription::ProcessSocketReadEvent(int event, HTTPInfo* request) {
  if (request == nullptr) {
    VXLDebugPrint(2, u"[HTTPGETDescription::ProcessSocketReadEvent] Invalid request \n");
    return;
  }
  if (HTTPTServerObservableHolder::GetInstance()->RefuseWith401(request)) {
    VXLDebugPrint(2, u"[HTTPGETDescription::ProcessSocketReadEvent] ERROR : Access Deny, Returning..");
    // The reply closes the connection; release the handler now rather than keep a record of
    // a socket that is gone.
    m_socket = -1;
    m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
    return;
  }
  VXLString* path = request->GetPath();
  m_socket = request->GetSocket();
  VXLString* interfaceAddress = nullptr;
  if (VXLString* mapped = VXLGetInterfaceForClient(request->GetClientIPAddress())) {
    if (NetInfo* info = VXLReadSelectedNetIfInfo(mapped); info != nullptr && info->GetIPAddress() != nullptr) {
      interfaceAddress = info->GetIPAddress();
    }
  }
  // The interface address does not appear in the reply; failing to find one only makes the answer
  // a 400, as an unknown path does.
  std::unique_ptr<VXLString> document =
      path != nullptr && interfaceAddress != nullptr ? m_device->GetDescription(path) : nullptr;
  if (document == nullptr) {
    SendError(m_socket, 400);
    m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
    return;
  }
  // Serves as the content length only when the conversion below gives no bytes.
  const int size = m_device->GetDescriptionSize(path);
  char* body = VXLStringToUtf8(document.get());
  // CONTENT-LENGTH counts bytes, not characters: "é" is one character in the string but two bytes
  // in UTF-8, so the converted text is measured.
  const int bodyLength = body != nullptr ? VXLStrLenA(body) : 0;
  const std::unique_ptr<VXLString> language(request->GetHeaderValue(u"ACCEPT-LANGUAGE:"));
  // Only the presence of a value matters; the languages it names are not looked at.
  const bool hasLanguage = language != nullptr && language->GetLength() > 0;
  std::string reply = hasLanguage ? "HTTP/1.1 200 OK\r\nCONTENT-LANGUAGE: UTF-8\r\nCONTENT-TYPE: text/xml; "
                                    "charset=\"utf-8\"\r\nCONTENT-LENGTH: "
                                  : "HTTP/1.1 200 OK\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: ";
  reply += std::to_string(body != nullptr ? bodyLength : size) + "\r\n";
  if (const std::unique_ptr<VXLString> date{HTTPUtility::GetHttpDate()}) {
    char* narrow = VXLStringToUtf8(date.get());
    if (narrow != nullptr) reply += std::string("Date: ") + narrow + "\r\n";
    VXLMemFree(narrow);
  }
  reply += "connection: close\r\nSERVER: QRB, UPnP/1.0, Corvane UPnP SDK/1.0\r\n\r\n";
  // A HEAD request gets the same headers, with the length the GET body would have, and no body.
  if (request->GetMethod() == VXL_HTTP_METHOD_GET && body != nullptr) reply.append(body, bodyLength);
  VXLMemFree(body);
  if (m_socket == -1) {
    VXLDebugPrint(2, u"Error in pHTTPInfo->GetSocket(), Invalid Socket Returned!!\n");
  } else if (CnC::VXLSendHttpResponsePacket(m_socket, static_cast<int>(reply.size()), reply.data(), nullptr) < 0) {
    VXLDebugPrint(2, u"ERROR in sending GetDescriptoin Response, MPSendHttpResponsePacketResponse failed!!\n");
  }
  m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}

void HTTPGETDescription::ProcessSocketCloseEvent(int socket) {
  // An idle handler holds -1, so without the first test a close event for -1 would match it.
  if (socket == -1 || socket != m_socket) {
    VXLDebugPrint(2, u"[HTTPGETDescription::ProcessSocketCloseEvent] not my socket %d\n", socket);
    return;
  }
  VXLCloseSocket(socket);
  // Cleared before the notice, so a second close event for the same number finds no match.
  m_socket = -1;
  m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}
