#include <vxl/http/HTTPClient.h>

#include <unistd.h>

#include <cstdio>

#include <compat/system.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPServer.h>
#include <vxl/http/HTTPTCP.h>

#include "multicast_socket.h"
#include "text_adapter.h"

using namespace vxl_http;

namespace {

HTTPTClient* g_tcpClient = nullptr;
HTTPTClientManager* g_clientManager = nullptr;
HTTPUClient* g_udpClient = nullptr;
HTTPMClient* g_multicastClient = nullptr;
PacketSenderQ* g_queue = nullptr;

constexpr long kClientEvents = VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_WRITE | VXL_SOCKET_EVENT_CLOSE;

// The selected, active interface that serves a peer, or null.
NetInfo* InterfaceForPeer(VXLString* peer) {
  VXLString* local = VXLGetInterfaceForClient(peer);
  return local ? VXLReadSelectedNetIfInfo(local) : nullptr;
}

// A path in the platform's UTF-16 form, for the file functions.
std::u16string WidePath(const std::string& path) {
  VXLChar* wide = VXLUtf8ToWide(path.c_str());
  std::u16string copy = wide ? std::u16string(wide) : std::u16string();
  VXLMemFree(wide);
  return copy;
}

// A stream socket with its connect to peer:port started; -1 (socket closed) when the connect
// failed outright.
int OpenConnection(VXLString* peer, int port, const char16_t* who, bool inProgressCounts) {
  const int bearer = VXLGetProtocolBearer();
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, bearer);
  if (s == -1) return -1;
  if (!VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &bearer, sizeof bearer)) {
    VXLDebugPrint(2, u"[%s] Set Socket Option Failed \n", who);
    ::VXLCloseSocket(s);
    return -1;
  }
  if (!VXLSocketConnect(s, VXL_AF_INET, port, VXLSocketStringToIP(peer))) {
    const int error = VXLGetSocketError();
    if (error != VXL_WSAEWOULDBLOCK && !(inProgressCounts && error == VXL_WSAEINPROGRESS)) {
      VXLDebugPrint(2, u"[%s] Connect  Failed : its not wudblock reason (erroNo : %d)\n", who, error);
      ::VXLCloseSocket(s);
      return -1;
    }
  }
  return s;
}

}  // namespace

// ---- HTTPTClientHandler ----

HTTPTClientHandler::HTTPTClientHandler(int socket, int length, const char* bytes, ProfileServerCallback* response,
                                       ProfileClientCallback* done)
    : socket(socket), done(done), response(response) {
  if (bytes != nullptr && length > 0) block.assign(bytes, static_cast<std::size_t>(length));
}

HTTPTClientHandler::~HTTPTClientHandler() {
  if (temporaryFile && fileName != nullptr) VXLDeleteFile(fileName->GetBuffer());
  delete fileName;
  delete done;
  delete response;
}

bool HTTPTClientHandler::Reregister() {
  if (VXLRegisterAsyncSelect(socket, HTTPTClient::HTTPTClientCallback, 0, kClientEvents)) return true;
  VXLDebugPrint(2, u"[HTTPTClientHandler::sendhandler] HTTPClient RegisterAsyncSelect Error\n");
  return false;
}

void HTTPTClientHandler::sendhandler() {
  if (mode == 1) {
    SendChunkData();
    return;
  }
  // Send until everything went or the socket would block; a would-block brings the next
  // write event. No re-registration once all is out: it would only bring idle write events.
  while (static_cast<std::size_t>(sent) < block.size()) {
    const int result = VXLSocketSend(socket, block.data() + sent, static_cast<int>(block.size()) - sent, 0);
    if (result < 1) {
      if (VXLGetSocketError() == VXL_WSAEWOULDBLOCK) Reregister();
      return;
    }
    sent += result;
  }
  finished = true;
}

bool HTTPTClientHandler::NextChunk() {
  if (m_phase == 0) {
    // Header out: the body starts; an end value of 0 means there is none.
    block.clear();
    block.shrink_to_fit();
    sent = 0;
    m_phase = bodyEnd == 0 ? 2 : 1;
  }
  if (m_phase == 1) {
    const std::u16string path = fileName ? std::u16string(View(fileName)) : std::u16string();
    VXLFileHandle file = VXLOpenFile(path.c_str(), 0);
    if (file == VXL_INVALID_HANDLE || file == nullptr) {
      VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] VXLOpenFile error \n");
      return false;
    }
    const std::int64_t size = VXLGetFileSize(file);
    if (sent >= size || sent >= bodyEnd) {
      VXLCloseFile(file);
      m_phase = 2;
    } else {
      if (!VXLSeekFile(file, 0, bodyStart + sent)) {
        VXLCloseFile(file);
        VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] VXLSeekFile error \n");
        return false;
      }
      char data[1300];
      int got = 0;
      const int want = static_cast<int>(std::min<std::int64_t>(kChunkData, bodyEnd - sent));
      const int ok = VXLReadFile(file, data, want, &got);
      VXLCloseFile(file);
      if (!ok) {
        VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] VXLReadFile error \n");
        return false;
      }
      if (got == 0) {
        VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] nReadBytes == 0 \n");
        return false;
      }
      // RFC 9112 7.1: chunk-size in hex, CRLF, chunk-data, CRLF.
      char size_line[16];
      std::snprintf(size_line, sizeof size_line, "%x\r\n", got);
      m_out = size_line;
      m_out.append(data, static_cast<std::size_t>(got));
      m_out.append("\r\n");
      m_outSent = 0;
      sent += got;
      return true;
    }
  }
  if (m_phase == 2) {
    m_out = "0\r\n\r\n";  // last chunk, empty trailer
    m_outSent = 0;
    m_phase = 3;
    return true;
  }
  finished = true;
  return false;
}

void HTTPTClientHandler::SendChunkData() {
  if (m_phase == 0 && m_out.empty() && m_outSent == 0 && !block.empty()) m_out.swap(block);
  while (!finished) {
    // Each piece (header, chunk, last chunk) goes out whole before the next is read; when the
    // socket is full it waits for the next write event, without holding the lock meanwhile.
    while (m_outSent < m_out.size()) {
      const int result = VXLSocketSend(socket, m_out.data() + m_outSent, static_cast<int>(m_out.size() - m_outSent), 0);
      if (result < 1) {
        const int error = VXLGetSocketError();
        if (error != VXL_WSAEWOULDBLOCK)
          VXLDebugPrint(1, u"[HTTPTClientHandler::SendChunkData] Chunked Packet Send error - Error Value %d \n", error);
        Reregister();
        return;
      }
      m_outSent += static_cast<std::size_t>(result);
    }
    if (!NextChunk()) return;
  }
}

// ---- HTTPTClientManager ----

HTTPTClientManager* HTTPTClientManager::GetInstance() {
  if (g_clientManager == nullptr) g_clientManager = new HTTPTClientManager();
  return g_clientManager;
}

void HTTPTClientManager::DestroyInstance() {
  delete g_clientManager;
  g_clientManager = nullptr;
}

HTTPTClientManager::~HTTPTClientManager() {
  if (m_list == nullptr) return;
  m_list->Clear([](void* p) { delete static_cast<HTTPTClientHandler*>(p); });
  delete m_list;
}

HTTPTClientHandler* HTTPTClientManager::FindHandler(int socket) {
  if (m_list == nullptr) return nullptr;
  m_list->MoveFirst();
  for (void* p = m_list->GetCurrent(); p != nullptr; p = m_list->MoveNext()) {
    auto* handler = static_cast<HTTPTClientHandler*>(p);
    if (handler->socket == socket) return handler;
  }
  return nullptr;
}

void HTTPTClientManager::__AddHandler(HTTPTClientHandler* handler) {
  if (m_list == nullptr) m_list = new VXLLinkedList();
  if (HTTPTClientHandler* old = FindHandler(handler->socket)) {
    VXLDebugPrint(1, u"[HTTPTClientManager::__AddHandler] Already Exists %d ", handler->socket);
    __RemoveHandler(old);
  }
  m_list->Append(handler);
}

void HTTPTClientManager::__RemoveHandler(HTTPTClientHandler* handler) {
  if (m_list != nullptr) m_list->Remove(handler);
  if (handler->invoking > 0)
    handler->removed = true;  // its running callback deletes it afterwards
  else
    delete handler;
}

HTTPTClientHandler* HTTPTClientManager::Detach(int socket) {
  HTTPTClientHandler* handler = FindHandler(socket);
  if (handler != nullptr) m_list->Remove(handler);
  return handler;
}

void HTTPTClientManager::UnregisterHandler(int socket) {
  if (HTTPTClientHandler* handler = FindHandler(socket)) __RemoveHandler(handler);
}

HTTPTClientHandler* HTTPTClientManager::RegisterHandler(int socket, int length, const char* bytes,
                                                        ProfileServerCallback* response, ProfileClientCallback* done) {
  auto* handler = new HTTPTClientHandler(socket, length, bytes, response, done);
  __AddHandler(handler);
  return handler;
}

HTTPTClientHandler* HTTPTClientManager::RegisterFileHandler(int socket, const std::string& header,
                                                            ProfileClientCallback* done, VXLString* fileName,
                                                            std::int64_t bodyStart, std::int64_t bodyEnd) {
  auto* handler = new HTTPTClientHandler(socket, static_cast<int>(header.size()), header.data(), nullptr, done);
  handler->mode = 1;
  handler->fileName = fileName;
  handler->bodyStart = bodyStart;
  handler->bodyEnd = bodyEnd;
  __AddHandler(handler);
  return handler;
}

void HTTPTClientManager::TellDone(HTTPTClientHandler* handler) {
  ++handler->invoking;
  handler->done->Invoke(0, handler->socket, 2, 0);
  --handler->invoking;
}

void HTTPTClientManager::CallSendHandler(int socket) {
  HTTPTClientHandler* handler = FindHandler(socket);
  if (handler == nullptr) {
    VXLDebugPrint(
        2,
        u"[HTTPTClientManager::CallSendHandler] Can't find HTTPHandler for Write event!!!, CallSendHandler() hsd %d ",
        socket);
    return;
  }
  handler->sendhandler();
  if (!handler->finished || handler->response != nullptr) return;
  // Out of the list before the owner hears of it: the owner may close or reuse the socket.
  m_list->Remove(handler);
  if (handler->done != nullptr) {
    TellDone(handler);
  } else {
    ::VXLCloseSocket(socket);
    HTTPManager::GetInstance()->RemoveBySocket(socket);
  }
  delete handler;
}

void HTTPTClientManager::HandleCloseEvent(int socket) {
  VXLDebugPrint(1, u"[HTTPTClientManager::HandleCloseEvent] HandleCloseEvent hsd %d ", socket);
  HTTPTClientHandler* handler = FindHandler(socket);
  if (handler != nullptr && handler->done != nullptr) {
    TellDone(handler);  // its owner ends the connection
    if (handler->removed) delete handler;
    return;
  }
  if (handler != nullptr) {
    VXLDebugPrint(1, u"[HTTPTClientManager::CallSendHandler] pNotifyResponseCallback is NULL HandleCloseEvent hsd %d ",
                  socket);
    __RemoveHandler(handler);
  }
  ::VXLCloseSocket(socket);
  // A record left behind would be continued by the next connection that gets this number.
  HTTPManager::GetInstance()->RemoveBySocket(socket);
}

void HTTPTClientManager::NotifyResponse(int socket, HTTPInfo* info) {
  HTTPTClientHandler* handler = FindHandler(socket);
  if (handler == nullptr || handler->response == nullptr) return;
  ++handler->invoking;
  handler->response->Invoke(info);
  --handler->invoking;
  if (handler->removed) delete handler;
}

// ---- HTTPTClient ----

HTTPTClient* HTTPTClient::GetInstance() {
  if (g_tcpClient == nullptr) g_tcpClient = new HTTPTClient();
  return g_tcpClient;
}

void HTTPTClient::DestroyInstance() {
  delete g_tcpClient;
  g_tcpClient = nullptr;
}

int HTTPTClient::StartHTTPClient(VXLString* peer, int port, int length, const char* request,
                                 ProfileServerCallback* response, ProfileClientCallback* done) {
  if (peer == nullptr || InterfaceForPeer(peer) == nullptr) {
    VXLDebugPrint(2, u"[HTTPTClient::StartHTTPClient] NETWORK INTERFACE NOT SUPPORTED..: %s \n",
                  peer ? peer->GetBuffer() : u"");
    return -1;
  }
  const int s = OpenConnection(peer, port, u"HTTPTClient::StartHTTPClient", true);
  if (s == -1) return -1;
  HTTPTClientManager::GetInstance()->RegisterHandler(s, length, request, response, done);
  if (!VXLRegisterAsyncSelect(s, HTTPTClientCallback, 0, VXL_SOCKET_EVENT_CONNECT | kClientEvents)) {
    VXLDebugPrint(2, u"[HTTPTClient::StartHTTPClient] VXLRegisterAsyncSelect Failed \n");
    // The callbacks stay with the caller.
    if (HTTPTClientHandler* handler = HTTPTClientManager::GetInstance()->Detach(s)) {
      handler->response = nullptr;
      handler->done = nullptr;
      delete handler;
    }
    CloseSocket(s);
    return -1;
  }
  return s;
}

int HTTPTClient::SendHttpResponsePacket(int socket, int length, const char* bytes, ProfileClientCallback* done) {
  HTTPTClientManager::GetInstance()->RegisterHandler(socket, length, bytes, nullptr, done);
  // Takes the connection over from the server's callback.
  if (!VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents)) {
    VXLDebugPrint(2, u"[HVXLSocket HTTPTClient::StartHTTPClient] VXLRegisterAsyncSelect returned Error.. \n");
    if (HTTPTClientHandler* handler = HTTPTClientManager::GetInstance()->Detach(socket)) {
      handler->done = nullptr;
      delete handler;
    }
    CloseSocket(socket);
    return -1;
  }
  return socket;
}

std::string HTTPTClient::WriteTemporaryFile(VXLString* text, std::int64_t start, std::int64_t end,
                                            std::int64_t* bytes) {
  // Exclusive create in the private folder: a name still in use by another send is skipped.
  std::string path;
  for (int attempt = 0; attempt < 1001 && path.empty(); ++attempt) {
    if (m_counter > 1000) m_counter = 0;
    ++m_counter;
    const std::string name = "UniqueIsMyName" + std::to_string(m_counter);
    const int fd = compat::CreatePrivateFile(name);
    if (fd >= 0) {
      ::close(fd);
      path = compat::PrivateDir() + "/" + name;
    } else if (errno != EEXIST) {
      return std::string();
    }
  }
  if (path.empty()) return path;
  const std::u16string wide = WidePath(path);
  VXLFileHandle file = VXLOpenFile(wide.c_str(), 3);
  bool ok = file != VXL_INVALID_HANDLE && file != nullptr;
  const vxl_http_text::View all = View(text);
  const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(0, start));
  const std::size_t to = static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(0, end), all.size()));
  for (std::size_t pos = from; ok && pos < to;) {
    std::size_t count = std::min<std::size_t>(1024, to - pos);
    // Keep surrogate pairs within one piece so that each piece converts on its own.
    if (count > 1 && pos + count < to && all[pos + count - 1] >= 0xD800 && all[pos + count - 1] <= 0xDBFF) --count;
    ok = VXLWriteFileFromWide(file, all.data() + pos, static_cast<int>(count)) != 0;
    pos += count;
  }
  if (file != VXL_INVALID_HANDLE && file != nullptr) VXLCloseFile(file);
  if (!ok) {
    VXLDeleteFile(wide.c_str());
    return std::string();
  }
  *bytes = VXLGetFileSizeByName(wide.c_str());
  return path;
}

int HTTPTClient::SendHttpFilePacket(int mode, VXLString* fileName, VXLString* text, std::int64_t bodyStart,
                                    std::int64_t bodyEnd, int socket, VXLString* header, ProfileClientCallback* done) {
  VXLString* bodyFile = nullptr;
  bool temporary = false;
  if (mode == 1) {
    VXLFileHandle file = fileName ? VXLOpenFile(fileName->GetBuffer(), 0) : VXL_INVALID_HANDLE;
    if (file == VXL_INVALID_HANDLE || file == nullptr) return -1;
    VXLCloseFile(file);
    bodyFile = new VXLString(fileName);
  } else if (mode == 0) {
    if (text == nullptr) {
      CloseSocket(socket);
      return -1;
    }
    std::int64_t bytes = 0;
    const std::string path = WriteTemporaryFile(text, bodyStart, bodyEnd, &bytes);
    if (path.empty()) {
      CloseSocket(socket);
      return -1;
    }
    bodyFile = new VXLString(WidePath(path).c_str());
    temporary = true;
    // The file holds the UTF-8 form of the text: send all of its bytes.
    bodyStart = 0;
    bodyEnd = bytes;
  } else {
    return -1;
  }
  HTTPTClientHandler* handler = HTTPTClientManager::GetInstance()->RegisterFileHandler(socket, TextToUtf8(header), done,
                                                                                       bodyFile, bodyStart, bodyEnd);
  handler->temporaryFile = temporary;
  if (!VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents)) {
    if (HTTPTClientHandler* detached = HTTPTClientManager::GetInstance()->Detach(socket)) {
      detached->done = nullptr;  // stays with the caller
      delete detached;
    }
    CloseSocket(socket);
    return -1;
  }
  return socket;
}

int HTTPTClient::StartChunkedHTTPClient(int mode, VXLString* fileName, VXLString* text, std::int64_t bodyStart,
                                        std::int64_t bodyEnd, VXLString* header, VXLString* peer, int port,
                                        ProfileClientCallback* done) {
  if (peer == nullptr || InterfaceForPeer(peer) == nullptr) return -1;
  // Only would-block counts as a connect in progress here.
  const int s = OpenConnection(peer, port, u"HTTPTClient::StartChunkedHTTPClient", false);
  if (s == -1) return -1;
  const int result = SendHttpFilePacket(mode, fileName, text, bodyStart, bodyEnd, s, header, done);
  if (result == -1 && mode != 0) ::VXLCloseSocket(s);  // nobody else knows this socket
  return result;
}

int HTTPTClient::CloseConnection(int socket) {
  if (socket == -1) return 1;
  ::VXLCloseSocket(socket);
  HTTPManager::GetInstance()->RemoveBySocket(socket);
  HTTPTClientManager::GetInstance()->UnregisterHandler(socket);
  return 0;
}

int HTTPTClient::CloseSocket(int socket) {
  if (socket == -1) return 1;
  ::VXLCloseSocket(socket);
  HTTPManager::GetInstance()->RemoveBySocket(socket);
  return 0;
}

void HTTPTClient::HTTPTClientCallback(int socket, int type, int event, int error) {
  if (type != 0 || error != 0 || socket == -1) return;
  switch (event) {
    case VXL_SOCKET_EVENT_CONNECT:
      if (!VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents)) ::VXLCloseSocket(socket);
      break;
    case VXL_SOCKET_EVENT_READ:
      ReadResponse(socket);
      break;
    case VXL_SOCKET_EVENT_WRITE:
      HTTPTClientManager::GetInstance()->CallSendHandler(socket);
      break;
    case VXL_SOCKET_EVENT_CLOSE:
      DeliverOnClose(socket);
      HTTPTClientManager::GetInstance()->HandleCloseEvent(socket);
      break;
    default:
      break;
  }
}

int HTTPTClient::ReadResponse(int socket) {
  HTTPData* data = nullptr;
  int error = 0;
  if (HTTPTCP::ExtractHTTPDataMA(socket, 1, &data, &error) == 0) {
    if (error == VXL_WSAEWOULDBLOCK) return VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents);
    // A response past the size limits ends the exchange as a close would.
    if (error == VXL_HTTP_ERROR_TOO_LARGE || error == VXL_HTTP_ERROR_MALFORMED)
      HTTPTClientManager::GetInstance()->HandleCloseEvent(socket);
    return 0;
  }
  if (HTTPTCP::IsComplete(data, 1)) return HandlePacket(data);
  return 1;
}

int HTTPTClient::HandlePacket(HTTPData* data) {
  HTTPInfo* info = HTTPTCP::CreateHTTPInfo(data);
  if (info == nullptr) {
    VXLDebugPrint(2, u"[HTTPTClient::HandlePacket] sHTTP_Info is NULL  \n");
    return 0;
  }
  VXLDebugPrint(8, u"HTTPTClient  Received Header : %s \n", info->GetHeader()->GetBuffer());
  if (info->GetBody()) VXLDebugPrint(8, u"HTTPTClient  Received  Body  :  %s \n", info->GetBody()->GetBuffer());
  HTTPTClientManager::GetInstance()->NotifyResponse(info->GetSocket(), info);
  delete info;
  return 1;
}

void HTTPTClient::DeliverOnClose(int socket) {
  if (HTTPData* data = HTTPTCP::CompleteOnClose(socket)) HandlePacket(data);
}

// ---- HTTPU ----

HTTPUClient* HTTPUClient::GetInstance() {
  if (g_udpClient == nullptr) g_udpClient = new HTTPUClient();
  return g_udpClient;
}

void HTTPUClient::DestroyInstance() {
  delete g_udpClient;
  g_udpClient = nullptr;
}

int HTTPUClient::StartImmediateHTTPUClient(VXLString* peer, int port, int length, VXLString* payload) {
  m_port = port;
  if (peer == nullptr || InterfaceForPeer(peer) == nullptr) return 0;
  const int bearer = VXLGetProtocolBearer();
  if (bearer == -1) {
    VXLDebugPrint(2, u"[HTTPUClient::StartImmediateHTTPUClient]Commptl: wrong. \n");
    return 0;
  }
  m_socket = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, bearer);
  if (m_socket == -1) {
    VXLDebugPrint(2, u"[HTTPUClient::StartImmediateHTTPUClient] Socket Creation fail.port %d \n", port);
    return 0;
  }
  if (!VXLSocketSetOpt(m_socket, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &bearer, sizeof bearer)) {
    VXLShutdownSocket(m_socket);
    m_socket = -1;
    VXLDebugPrint(2, u"[HTTPUClient::StartImmediateHTTPUClient] SocketInit: SocketSetSockOpt failed. \n");
    return 0;
  }
  const std::string bytes = TextToUtf8(payload);
  const int count = std::min<int>(std::max(length, 0), static_cast<int>(bytes.size()));
  VXLSocketSendTo(m_socket, bytes.data(), count, 0, VXL_AF_INET, port, VXLSocketStringToIP(peer));
  VXLShutdownSocket(m_socket);
  m_socket = -1;
  return 1;
}

// ---- HTTPMU ----

HTTPMClient* HTTPMClient::GetInstance() {
  if (g_multicastClient == nullptr) g_multicastClient = new HTTPMClient();
  return g_multicastClient;
}

void HTTPMClient::DestroyInstance() {
  delete g_multicastClient;
  g_multicastClient = nullptr;
}

HTTPMClient::~HTTPMClient() { PacketSenderQ::GetInstance()->ClearQueue(); }

int HTTPMClient::OpenBoundSocket(VXLString* interfaceAddress, const char16_t* who) {
  NetInfo* info = interfaceAddress ? VXLReadSelectedNetIfInfo(interfaceAddress) : nullptr;
  if (info == nullptr) {
    VXLDebugPrint(2, u"[%s] Error from VXLReadSelectedNetIfInfo.. \n", who);
    return -1;
  }
  const int bearer = VXLGetProtocolBearer();
  if (bearer == -1) {
    VXLDebugPrint(2, u"[%s] Error from GetActiveProtocol.. \n", who);
    return -1;
  }
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, bearer);
  if (s == -1) return -1;
  const int one = 1;
  VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one);
  VXLString* configured = CnC::VXLGetConfigValue(u"HTTPUDPServerPort");
  int port = configured ? configured->ToInt() : 0;
  delete configured;
  const std::uint32_t address = VXLSocketStringToIP(interfaceAddress);
  // Ports tried: p, p+1, p+3, p+6, p+10, p+15.
  bool bound = false;
  for (int attempt = 1; attempt <= 6 && !bound; ++attempt) {
    bound = VXLSocketBind(s, VXL_AF_INET, port, address) != 0;
    if (!bound) {
      VXLDebugPrint(2, u"[%s] Socket bind failed for port [%d] trying for [%d] port.\n", who, port, port + attempt);
      port += attempt;
    }
  }
  if (!bound) {
    ::VXLCloseSocket(s);
    return -1;
  }
  VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &bearer, sizeof bearer);
  // The outgoing interface of a multicast datagram, named explicitly rather than left to the
  // kernel's reading of the bound source address.
  SetMulticastInterface(s, address);
  return s;
}

int HTTPMClient::StartImmediateHTTPMClient(VXLString* destination, int port, int length, VXLString* payload,
                                           VXLString* interfaceAddress) {
  if (destination == nullptr) return 0;
  const int s = OpenBoundSocket(interfaceAddress, u"HTTPMClient::StartImmediateHTTPMClient");
  if (s == -1) return 0;
  const std::string bytes = TextToUtf8(payload);
  const int count = std::min<int>(std::max(length, 0), static_cast<int>(bytes.size()));
  VXLSocketSendTo(s, bytes.data(), count, 0, VXL_AF_INET, port, VXLSocketStringToIP(destination));
  if (payload)
    VXLDebugPrint(8, u"[HTTPMClient::StartImmediateHTTPMClient] : MultiCast Packet : %s \n", payload->GetBuffer());
  VXLShutdownSocket(s);
  return 1;
}

int HTTPMClient::StartHTTPMClient(VXLString* destination, int port, int length, VXLString* payload,
                                  VXLString* interfaceAddress) {
  if (destination == nullptr || payload == nullptr) return -1;
  const int s = OpenBoundSocket(interfaceAddress, u"HTTPMClient::StartHTTPMClient");
  if (s == -1) return -1;
  auto* where = static_cast<VXLSocketAddress*>(VXLMemAllocMA(sizeof(VXLSocketAddress)));
  if (where == nullptr) {
    ::VXLCloseSocket(s);
    return -1;
  }
  where->family = VXL_AF_INET;
  where->port = static_cast<std::uint32_t>(port);
  where->address = VXLSocketStringToIP(destination);
  PacketSenderQ::GetInstance()->AddPacket(new SendPacket(s, new VXLString(payload), length, where));
  if (!VXLRegisterAsyncSelect(s, HTTPMClientCallback, 0, VXL_SOCKET_EVENT_CONNECT | kClientEvents)) {
    PacketSenderQ::GetInstance()->RemovePacket(s);
    ::VXLCloseSocket(s);
    VXLDebugPrint(2, u"[HTTPMClient::StartHTTPMClient] Error from VXLRegisterAsyncSelect.. \n");
    return -1;
  }
  return s;
}

void HTTPMClient::__SendPacketFromQ(int socket) {
  PacketSenderQ* queue = PacketSenderQ::GetInstance();
  SendPacket* packet = queue->FindSendPacket(socket);
  if (packet == nullptr) return;
  const std::string bytes = TextToUtf8(packet->packet.get());
  const int count = std::min<int>(std::max(packet->length, 0), static_cast<int>(bytes.size()));
  const int result = VXLSocketSendTo(socket, bytes.data(), count, 0, VXL_AF_INET,
                                     static_cast<int>(packet->destination->port), packet->destination->address);
  if (result == count) {
    queue->RemovePacket(socket);
    ::VXLCloseSocket(socket);
  } else if (VXLGetSocketError() == VXL_WSAEWOULDBLOCK) {
    if (!VXLRegisterAsyncSelect(socket, HTTPMClientCallback, 0, VXL_SOCKET_EVENT_CONNECT | kClientEvents)) {
      queue->RemovePacket(socket);
      ::VXLCloseSocket(socket);
      VXLDebugPrint(2, u"[HTTPMClient::__SendPacketFromQ] Error from VXLRegisterAsyncSelect.. \n");
    }
  } else {
    queue->RemovePacket(socket);
  }
}

void HTTPMClient::HTTPMClientCallback(int socket, int type, int event, int error) {
  if (type != 0 || error != 0 || socket == -1) return;
  switch (event) {
    case VXL_SOCKET_EVENT_WRITE:
      __SendPacketFromQ(socket);
      break;
    case VXL_SOCKET_EVENT_READ:
      HTTPUDP::ProcessHTTPUDPPacket(socket, 1, nullptr);
      break;
    case VXL_SOCKET_EVENT_CLOSE:
      PacketSenderQ::GetInstance()->RemovePacket(socket);
      ::VXLCloseSocket(socket);
      break;
    default:
      break;
  }
}

// ---- PacketSenderQ ----

PacketSenderQ* PacketSenderQ::GetInstance() {
  if (g_queue == nullptr) g_queue = new PacketSenderQ();
  return g_queue;
}

void PacketSenderQ::DestroyInstance() {
  delete g_queue;
  g_queue = nullptr;
}

PacketSenderQ::~PacketSenderQ() { ClearQueue(); }

void PacketSenderQ::AddPacket(SendPacket* packet) {
  if (packet != nullptr) m_queue.Append(packet);
}

SendPacket* PacketSenderQ::FindSendPacket(int socket) {
  if (m_queue.GetCount() == 0) {
    VXLDebugPrint(1, u"[PacketSenderQ::FindSendPacket] No Packes availble to send  ");
    return nullptr;
  }
  m_queue.MoveFirst();
  for (void* p = m_queue.GetCurrent(); p != nullptr; p = m_queue.MoveNext()) {
    if (static_cast<SendPacket*>(p)->socket == socket) return static_cast<SendPacket*>(p);
  }
  return nullptr;
}

int PacketSenderQ::RemovePacket(int socket) {
  SendPacket* packet = FindSendPacket(socket);
  if (packet == nullptr) return 1;
  m_queue.Remove(packet);
  delete packet;
  return 0;
}

void PacketSenderQ::ClearQueue() {
  m_queue.Clear([](void* p) { delete static_cast<SendPacket*>(p); });
}
