/*
 * Sends HTTP over TCP, unicast UDP and multicast UDP, and hands TCP responses back to the callers.
 * A TCP message becomes an HTTPTClientHandler that HTTPTClientManager keeps by socket number, and
 * HTTPTClientCallback turns socket events into sends, reads and closes for it. Handlers and queued
 * packets are stored before their socket is registered for events, so that the first event finds
 * them. Replies given as pieces are first written directly with sendmsg, and only the part the
 * kernel did not take goes through a handler. Queued multicast works the same way with
 * PacketSenderQ, while the immediate UDP calls open, send and close in one go.
 */
#include <vxl/http/HTTPClient.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <compat/system.h>
#include <vxl/VXLInstance.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPServer.h>
#include <vxl/http/HTTPTCP.h>

#include "multicast_socket.h"
#include "text_adapter.h"

using namespace vxl_http;

namespace {

// Their constructors are private, so each is made with new inside its own GetInstance.
VXLInstance<HTTPTClient> g_tcpClient;
VXLInstance<HTTPTClientManager> g_clientManager;
VXLInstance<HTTPUClient> g_udpClient;
VXLInstance<HTTPMClient> g_multicastClient;
VXLInstance<PacketSenderQ> g_queue;

// Leaves out the connect event, which is added only where a socket is first registered after its
// connect or bind.
constexpr long kClientEvents = VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_WRITE | VXL_SOCKET_EVENT_CLOSE;

// The selected, active interface that serves a peer, or null.
NetInfo* InterfaceForPeer(VXLString* peer) {
  VXLString* local = VXLGetInterfaceForClient(peer);
  return local ? VXLReadSelectedNetIfInfo(local) : nullptr;
}

// A path in the platform's UTF-16 form, for the file functions.
std::u16string WidePath(const std::string& path) {
  VXLChar* wide = VXLUtf8ToWide(path.c_str());
  // Copied before the converter's buffer is freed; a failed conversion gives an empty path.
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
    // A non-blocking connect normally reports that it is still under way, which is no failure: the
    // connect event follows later. Whether "in progress" counts like "would block" is the caller's
    // choice.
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
  // The bytes are copied, so the caller's buffer is free once the constructor returns. Null or a
  // length below 1 leaves the block empty.
  if (bytes != nullptr && length > 0) block.assign(bytes, static_cast<std::size_t>(length));
}

// Ties a temporary body file to its handler, so the file goes away on each path that drops the
// handler: sent, closed, replaced or failed.
HTTPTClientHandler::~HTTPTClientHandler() {
  if (temporaryFile && fileName != nullptr) VXLDeleteFile(fileName->GetBuffer());
}

// Asks for read, write and close events again, but not for connect, as the connection already
// stands.
bool HTTPTClientHandler::Reregister() {
  if (VXLRegisterAsyncSelect(socket, HTTPTClient::HTTPTClientCallback, 0, kClientEvents)) return true;
  VXLDebugPrint(2, u"[HTTPTClientHandler::sendhandler] HTTPClient RegisterAsyncSelect Error\n");
  return false;
}

// Runs for each write event and also directly from SendHttpResponsePacketNow. Mode 1 sends a
// header and a file in chunks; otherwise the block goes out as it is.
void HTTPTClientHandler::sendhandler() {
  if (mode == 1) {
    SendChunkData();
    return;
  }
  // Send until everything went or the socket would block; a would-block brings the next
  // write event. No re-registration once all is out: it would only bring idle write events.
  while (static_cast<std::size_t>(sent) < block.size()) {
    // Continues where the last call stopped: if 3000 of 5000 bytes went out, this asks for the
    // 2000 from offset 3000.
    const int result = VXLSocketSend(socket, block.data() + sent, static_cast<int>(block.size()) - sent, 0);
    // On an error other than would-block, finished stays false, so CallSendHandler keeps the
    // handler, and a close event cleans it up.
    if (result < 1) {
      if (VXLGetSocketError() == VXL_WSAEWOULDBLOCK) Reregister();
      return;
    }
    sent += result;
  }
  finished = true;
}

// Puts the next piece into m_out. The phase runs from 0, header sent, through 1, body, and 2, last
// chunk due, to 3, last chunk queued. True means there is something to send; false means either
// all is done, with finished set, or a file error, with finished still false.
bool HTTPTClientHandler::NextChunk() {
  if (m_phase == 0) {
    // Header out: the body starts; an end value of 0 means there is none.
    block.clear();
    block.shrink_to_fit();
    // From here on sent counts body bytes read from the file, no longer bytes of the block.
    sent = 0;
    m_phase = bodyEnd == 0 ? 2 : 1;
  }
  if (m_phase == 1) {
    const std::u16string path = fileName ? std::u16string(View(fileName.get())) : std::u16string();
    // The file is opened anew for every chunk and closed before sending, so no handle stays open
    // while a slow peer keeps the socket full.
    VXLFileHandle file = VXLOpenFile(path.c_str(), 0);
    if (file == VXL_INVALID_HANDLE || file == nullptr) {
      VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] VXLOpenFile error \n");
      return false;
    }
    const std::int64_t size = VXLGetFileSize(file);
    if (sent >= size || sent >= bodyEnd) {
      VXLCloseFile(file);
      // Falls through to the phase 2 block below, so the last chunk is prepared in this same call.
      m_phase = 2;
    } else {
      if (!VXLSeekFile(file, 0, bodyStart + sent)) {
        VXLCloseFile(file);
        VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] VXLSeekFile error \n");
        return false;
      }
      char data[1300];
      int got = 0;
      // data must hold at least kChunkData bytes, so raising that constant beyond 1300 means
      // enlarging the array too.
      const int want = static_cast<int>(std::min<std::int64_t>(kChunkData, bodyEnd - sent));
      const int ok = VXLReadFile(file, data, want, &got);
      VXLCloseFile(file);
      if (!ok) {
        VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] VXLReadFile error \n");
        return false;
      }
      // An empty read must not be sent: a chunk of size 0 would tell the peer that the body is
      // complete.
      if (got == 0) {
        VXLDebugPrint(2, u"[HTTPTClientHandler::SendChunkData] nReadBytes == 0 \n");
        return false;
      }
      // RFC 9112 7.1: chunk-size in hex, CRLF, chunk-data, CRLF.
      char size_line[16];
      // Uses the bytes really read, not those asked for: a read of 26 bytes gives the line "1a".
      std::snprintf(size_line, sizeof size_line, "%x\r\n", got);
      m_out = size_line;
      // Given with its length, as file data may contain zero bytes.
      m_out.append(data, static_cast<std::size_t>(got));
      m_out.append("\r\n");
      m_outSent = 0;
      // Moves on when the chunk is queued. How much of it has reached the socket is tracked apart
      // in m_outSent.
      sent += got;
      return true;
    }
  }
  if (m_phase == 2) {
    m_out = "0\r\n\r\n";  // last chunk, empty trailer
    m_outSent = 0;
    // Phase 3 is set while the last chunk is still to be sent; finished follows only on the next
    // call, which SendChunkData makes after m_out has gone out whole.
    m_phase = 3;
    return true;
  }
  finished = true;
  return false;
}

void HTTPTClientHandler::SendChunkData() {
  // Only the first call moves the header into m_out. The swap leaves the block empty, so later
  // write events skip this and carry on with the piece at hand.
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
        // m_out and m_outSent stay as they are, so the next write event resumes within the same
        // piece and the chunk framing stays intact.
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
  return g_clientManager.Get([] { return new HTTPTClientManager(); });
}

void HTTPTClientManager::DestroyInstance() { g_clientManager.Destroy(); }

HTTPTClientManager::~HTTPTClientManager() = default;

// A linear search. The pointer still belongs to the manager and is good only until the handler is
// removed.
HTTPTClientHandler* HTTPTClientManager::FindHandler(int socket) {
  for (const auto& handler : m_handlers) {
    if (handler->socket == socket) return handler.get();
  }
  return nullptr;
}

// Takes the handler out of the list without deleting it and passes ownership to the caller. Null
// means it was not in the list, for instance because it was removed earlier.
std::unique_ptr<HTTPTClientHandler> HTTPTClientManager::Take(HTTPTClientHandler* handler) {
  for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
    if (it->get() == handler) {
      std::unique_ptr<HTTPTClientHandler> owned = std::move(*it);
      m_handlers.erase(it);
      return owned;
    }
  }
  return nullptr;
}

void HTTPTClientManager::AddHandler(HTTPTClientHandler* handler) {
  // Keeps the list at one handler per socket: an older one for the same number is removed first,
  // as FindHandler would otherwise go on returning it.
  if (HTTPTClientHandler* old = FindHandler(handler->socket)) {
    VXLDebugPrint(1, u"[HTTPTClientManager::AddHandler] Already Exists %d ", handler->socket);
    RemoveHandler(old);
  }
  m_handlers.emplace_back(handler);  // the manager owns an added handler
}

// Normally the handler is deleted when owned goes out of scope. If one of its callbacks is
// running, this call probably came from inside it, and deleting the callback object under its own
// feet would crash.
void HTTPTClientManager::RemoveHandler(HTTPTClientHandler* handler) {
  std::unique_ptr<HTTPTClientHandler> owned = Take(handler);
  if (owned && handler->invoking > 0) {
    handler->removed = true;  // kept until its running callback is over
    m_removedWhileInvoking.push_back(std::move(owned));
  }
}

// To be called after a callback has returned. It may delete the handler, so the caller must not
// touch the pointer afterwards.
void HTTPTClientManager::ReleaseIfRemoved(HTTPTClientHandler* handler) {
  if (!handler->removed || handler->invoking > 0) return;
  for (auto it = m_removedWhileInvoking.begin(); it != m_removedWhileInvoking.end(); ++it) {
    if (it->get() == handler) {
      m_removedWhileInvoking.erase(it);
      return;
    }
  }
}

// Lets a failed start get its handler back and release the callbacks from it, so that deleting the
// handler does not delete objects the caller still owns.
std::unique_ptr<HTTPTClientHandler> HTTPTClientManager::Detach(int socket) {
  HTTPTClientHandler* handler = FindHandler(socket);
  return handler != nullptr ? Take(handler) : nullptr;
}

void HTTPTClientManager::UnregisterHandler(int socket) {
  if (HTTPTClientHandler* handler = FindHandler(socket)) RemoveHandler(handler);
}

// Takes over response and done; either may be null. The returned pointer is for the caller's use
// only, as the list owns the handler.
HTTPTClientHandler* HTTPTClientManager::RegisterHandler(int socket, int length, const char* bytes,
                                                        ProfileServerCallback* response, ProfileClientCallback* done) {
  auto handler = std::make_unique<HTTPTClientHandler>(socket, length, bytes, response, done);
  HTTPTClientHandler* added = handler.get();
  AddHandler(handler.release());
  return added;
}

HTTPTClientHandler* HTTPTClientManager::RegisterFileHandler(int socket, const std::string& header,
                                                            ProfileClientCallback* done, VXLString* fileName,
                                                            std::int64_t bodyStart, std::int64_t bodyEnd) {
  auto handler =
      std::make_unique<HTTPTClientHandler>(socket, static_cast<int>(header.size()), header.data(), nullptr, done);
  // Selects the chunked path in sendhandler; the header waits in the block until the first write
  // event.
  handler->mode = 1;
  // Takes over the name object, so callers pass a copy of their own.
  handler->fileName.reset(fileName);
  handler->bodyStart = bodyStart;
  handler->bodyEnd = bodyEnd;
  HTTPTClientHandler* added = handler.get();
  AddHandler(handler.release());
  return added;
}

// The counter keeps the handler alive if the callback closes the connection, see RemoveHandler.
// The caller has to make sure that done is not null.
void HTTPTClientManager::TellDone(HTTPTClientHandler* handler) {
  ++handler->invoking;
  handler->done->Invoke(0, handler->socket, 2, 0);
  --handler->invoking;
}

// Pushes out what it can and, once all is sent, ends the handler's life.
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
  // A handler with a response callback stays after sending, because NotifyResponse still has to
  // find it when the answer arrives.
  if (!handler->finished || handler->response != nullptr) return;
  // Out of the list before the owner hears of it: the owner may close or reuse the socket.
  const std::unique_ptr<HTTPTClientHandler> owned = Take(handler);
  if (handler->done != nullptr) {
    // ReleaseIfRemoved is not needed here: the handler has already left the list, and owned
    // deletes it at the end of the function.
    TellDone(handler);
  } else {
    ::VXLCloseSocket(socket);
    HTTPManager::GetInstance()->RemoveBySocket(socket);
  }
}

void HTTPTClientManager::HandleCloseEvent(int socket) {
  VXLDebugPrint(1, u"[HTTPTClientManager::HandleCloseEvent] HandleCloseEvent hsd %d ", socket);
  HTTPTClientHandler* handler = FindHandler(socket);
  if (handler != nullptr && handler->done != nullptr) {
    // The handler is still in the list here, so a callback that calls CloseConnection gets it
    // parked, and the next line then deletes it.
    TellDone(handler);  // its owner ends the connection
    ReleaseIfRemoved(handler);
    return;
  }
  if (handler != nullptr) {
    VXLDebugPrint(1, u"[HTTPTClientManager::CallSendHandler] pNotifyResponseCallback is NULL HandleCloseEvent hsd %d ",
                  socket);
    // Without a done callback nobody else will end this connection, so handler, socket and record
    // are all dropped here.
    RemoveHandler(handler);
  }
  ::VXLCloseSocket(socket);
  // A record left behind would be continued by the next connection that gets this number.
  HTTPManager::GetInstance()->RemoveBySocket(socket);
}

// Passes a response to the handler of its socket; without such a handler or response callback it
// is dropped. The handler itself stays registered unless the callback removes it.
void HTTPTClientManager::NotifyResponse(int socket, HTTPInfo* info) {
  HTTPTClientHandler* handler = FindHandler(socket);
  if (handler == nullptr || handler->response == nullptr) return;
  ++handler->invoking;
  handler->response->Invoke(info);
  --handler->invoking;
  ReleaseIfRemoved(handler);
}

// ---- HTTPTClient ----

HTTPTClient* HTTPTClient::GetInstance() {
  return g_tcpClient.Get([] { return new HTTPTClient(); });
}

void HTTPTClient::DestroyInstance() { g_tcpClient.Destroy(); }

// Returns the socket, with the exchange running on in the background. On -1 nothing is left open,
// and response and done still belong to the caller.
int HTTPTClient::StartHTTPClient(VXLString* peer, int port, int length, const char* request,
                                 ProfileServerCallback* response, ProfileClientCallback* done) {
  if (peer == nullptr || InterfaceForPeer(peer) == nullptr) {
    VXLDebugPrint(2, u"[HTTPTClient::StartHTTPClient] NETWORK INTERFACE NOT SUPPORTED..: %s \n",
                  peer ? peer->GetBuffer() : u"");
    return -1;
  }
  const int s = OpenConnection(peer, port, u"HTTPTClient::StartHTTPClient", true);
  if (s == -1) return -1;
  // Registered before the events are switched on, since a connect or write event without a handler
  // would find nothing to send.
  HTTPTClientManager::GetInstance()->RegisterHandler(s, length, request, response, done);
  if (!VXLRegisterAsyncSelect(s, HTTPTClientCallback, 0, VXL_SOCKET_EVENT_CONNECT | kClientEvents)) {
    VXLDebugPrint(2, u"[HTTPTClient::StartHTTPClient] VXLRegisterAsyncSelect Failed \n");
    // The callbacks stay with the caller.
    if (auto handler = HTTPTClientManager::GetInstance()->Detach(s)) {
      (void)handler->response.release();
      (void)handler->done.release();
    }
    // CloseSocket is enough, because Detach has already taken the handler out of the list.
    CloseSocket(s);
    return -1;
  }
  return s;
}

// Queues the bytes for the next write event and returns the socket. On -1 the socket has been
// closed, while done stays with the caller.
int HTTPTClient::SendHttpResponsePacket(int socket, int length, const char* bytes, ProfileClientCallback* done) {
  HTTPTClientManager::GetInstance()->RegisterHandler(socket, length, bytes, nullptr, done);
  // Takes the connection over from the server's callback.
  if (!VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents)) {
    VXLDebugPrint(2, u"[HVXLSocket HTTPTClient::StartHTTPClient] VXLRegisterAsyncSelect returned Error.. \n");
    if (auto handler = HTTPTClientManager::GetInstance()->Detach(socket)) (void)handler->done.release();
    CloseSocket(socket);
    return -1;
  }
  return socket;
}

// Tries the first send at once on the calling thread; what does not fit waits for write events. If
// all goes out, the socket is already closed on return, so the result tells success and is no
// longer a usable connection.
int HTTPTClient::SendHttpResponsePacketNow(int socket, int length, const char* bytes) {
  const int result = SendHttpResponsePacket(socket, length, bytes, nullptr);
  // A large answer would otherwise wait for the socket thread to wake, and that one thread
  // would copy every answer of every worker into the kernel.
  if (result != -1) HTTPTClientManager::GetInstance()->CallSendHandler(socket);
  return result;
}

namespace {

// Hands the pieces to the kernel in one call, with the send buffer raised to hold a large reply:
// a fresh connection's buffer holds some 80 KB, and a larger reply would leave its rest to the
// socket thread, one more wake-up and hand-off per answer (the kernel caps the size). The bytes
// written, -1 on an error; `total` is the length of the reply.
ssize_t WritePieces(int socket, const std::string_view* pieces, std::size_t count, std::size_t* total) {
  // A fixed array, so count must not exceed kMaxPieces; ArePieces checks that before each call.
  iovec iov[HTTPTClient::kMaxPieces];
  *total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // iov_base is not const because reads share the type; sendmsg does not change the data.
    iov[i].iov_base = const_cast<char*>(pieces[i].data());
    iov[i].iov_len = pieces[i].size();
    *total += pieces[i].size();
  }
  constexpr std::size_t kRoomyReply = 64 * 1024;
  constexpr std::size_t kLargestBuffer = 1024 * 1024;
  if (*total > kRoomyReply) {
    // A 200000-byte reply asks for a buffer of 200000, one of 3000000 for 1048576. The result of
    // setsockopt is not needed: with a smaller buffer the write is only partial and Rest picks up
    // the remainder.
    const int size = static_cast<int>(std::min(*total, kLargestBuffer));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE that could end the
  // process. MSG_DONTWAIT keeps the caller from blocking, at the price of partial writes.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What is left of the pieces after `written` bytes (all of them after an error, which the usual
// path then meets and reports).
std::string Rest(const std::string_view* pieces, std::size_t count, std::size_t total, ssize_t written) {
  // An error of -1 must not turn into a huge unsigned skip, so it counts as 0 bytes written.
  std::size_t skip = static_cast<std::size_t>(std::max<ssize_t>(written, 0));
  std::string rest;
  rest.reserve(total - skip);
  for (std::size_t i = 0; i < count; ++i) {
    // Written bytes are taken off piece by piece: for pieces of 100 and 5000 bytes with 3000
    // written, it drops 100, then 2900, and 2100 bytes remain.
    const std::size_t drop = std::min(skip, pieces[i].size());
    rest.append(pieces[i].substr(drop));
    skip -= drop;
  }
  return rest;
}

bool ArePieces(const std::string_view* pieces, std::size_t count) {
  return pieces != nullptr && count != 0 && count <= HTTPTClient::kMaxPieces;
}

}  // namespace

// Returns the socket number on success even though the connection may already be closed, and -1 on
// failure. Bad pieces are refused without touching the socket.
int HTTPTClient::SendHttpResponseNow(int socket, const std::string_view* pieces, std::size_t count) {
  if (!ArePieces(pieces, count)) return -1;
  std::size_t total = 0;
  const ssize_t written = WritePieces(socket, pieces, count, &total);
  // Everything went in one call, so no handler is needed and the connection ends here.
  if (written >= 0 && static_cast<std::size_t>(written) == total) {
    ::VXLCloseSocket(socket);
    HTTPManager::GetInstance()->RemoveBySocket(socket);
    return socket;
  }
  const std::string rest = Rest(pieces, count, total, written);
  // rest may die at the end of this function because the handler makes its own copy of the bytes.
  return SendHttpResponsePacketNow(socket, static_cast<int>(rest.size()), rest.data());
}

// Separates a connection from the event machinery so that it can be answered later. Whoever takes
// it must finish with SendTakenResponse, which closes the socket even when the pieces are bad.
void HTTPTClient::TakeConnection(int socket) {
  HTTPManager::GetInstance()->RemoveBySocket(socket);
  VXLReleaseSocket(socket);
}

int HTTPTClient::SendTakenResponse(int socket, const std::string_view* pieces, std::size_t count) {
  if (!ArePieces(pieces, count)) {
    ::VXLShutdownSocket(socket);  // taken: nobody else would close it
    return -1;
  }
  std::size_t total = 0;
  const ssize_t written = WritePieces(socket, pieces, count, &total);
  if (written >= 0 && static_cast<std::size_t>(written) == total) {
    ::VXLShutdownSocket(socket);
    return socket;
  }
  const std::string rest = Rest(pieces, count, total, written);
  // The direct write above works on this socket alone and needs no lock. The handler list does,
  // since HTTPTClientManager has no lock of its own.
  VXLGlobalLock::GetInstance()->Lock();
  const int result = SendHttpResponsePacketNow(socket, static_cast<int>(rest.size()), rest.data());
  VXLGlobalLock::GetInstance()->Unlock();
  return result;
}

// Writes the characters from start up to end as UTF-8 into a new private file, stores its size in
// bytes and returns its path. An empty path means failure.
std::string HTTPTClient::WriteTemporaryFile(VXLString* text, std::int64_t start, std::int64_t end,
                                            std::int64_t* bytes) {
  // Exclusive create in the private folder: a name still in use by another send is skipped.
  std::string path;
  // The counter runs from 1 to 1001 and then starts over, so 1001 attempts try each name once
  // before giving up.
  for (int attempt = 0; attempt < 1001 && path.empty(); ++attempt) {
    if (m_counter > 1000) m_counter = 0;
    ++m_counter;
    const std::string name = "UniqueIsMyName" + std::to_string(m_counter);
    // Only reserves the name; the descriptor is closed again and the file is written through the
    // platform's file functions.
    const int fd = compat::CreatePrivateFile(name);
    if (fd >= 0) {
      ::close(fd);
      // Only a name already in use is worth another try; any other error would come back for the
      // next name too.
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
  // Both limits are held within the text: an end of 5000 for 1200 characters gives 1200, written
  // as pieces of 1024 and 176. A start at or past the end writes nothing.
  const std::size_t to = static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(0, end), all.size()));
  for (std::size_t pos = from; ok && pos < to;) {
    std::size_t count = std::min<std::size_t>(1024, to - pos);
    // Keep surrogate pairs within one piece so that each piece converts on its own.
    if (count > 1 && pos + count < to && all[pos + count - 1] >= 0xD800 && all[pos + count - 1] <= 0xDBFF) --count;
    ok = VXLWriteFileFromWide(file, all.data() + pos, static_cast<int>(count)) != 0;
    pos += count;
  }
  if (file != VXL_INVALID_HANDLE && file != nullptr) VXLCloseFile(file);
  // A partly written file is deleted here, because no handler exists yet that would do it.
  if (!ok) {
    VXLDeleteFile(wide.c_str());
    return std::string();
  }
  *bytes = VXLGetFileSizeByName(wide.c_str());
  return path;
}

// Sends a header followed by a chunked body, which comes from a file in mode 1 and from the text
// in mode 0. Returns the socket once the handler is registered; the sending itself follows with
// the write events.
int HTTPTClient::SendHttpFilePacket(int mode, VXLString* fileName, VXLString* text, std::int64_t bodyStart,
                                    std::int64_t bodyEnd, int socket, VXLString* header, ProfileClientCallback* done) {
  std::unique_ptr<VXLString> bodyFile;
  bool temporary = false;
  if (mode == 1) {
    VXLFileHandle file = fileName ? VXLOpenFile(fileName->GetBuffer(), 0) : VXL_INVALID_HANDLE;
    // Opens the file just to see that it can be read, as NextChunk opens it again for each chunk.
    // This failure leaves the socket open, unlike those of mode 0.
    if (file == VXL_INVALID_HANDLE || file == nullptr) return -1;
    VXLCloseFile(file);
    // A copy, since the handler outlives this call and deletes the name it holds.
    bodyFile = std::make_unique<VXLString>(fileName);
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
    bodyFile = std::make_unique<VXLString>(WidePath(path).c_str());
    temporary = true;
    // The file holds the UTF-8 form of the text: send all of its bytes.
    bodyStart = 0;
    bodyEnd = bytes;
  } else {
    return -1;
  }
  HTTPTClientHandler* handler = HTTPTClientManager::GetInstance()->RegisterFileHandler(
      socket, TextToUtf8(header), done, bodyFile.release(), bodyStart, bodyEnd);
  // Marks the file for deletion along with the handler. Set before events are registered, so it is
  // in place before the first send.
  handler->temporaryFile = temporary;
  if (!VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents)) {
    if (auto detached = HTTPTClientManager::GetInstance()->Detach(socket))
      (void)detached->done.release();  // stays with the caller
    CloseSocket(socket);
    return -1;
  }
  return socket;
}

int HTTPTClient::StartChunkedHTTPClient(int mode, VXLString* fileName, VXLString* text, std::int64_t bodyStart,
                                        std::int64_t bodyEnd, VXLString* header, VXLString* peer, int port,
                                        ProfileClientCallback* done) {
  // Refuses peers that no selected interface serves before a socket is opened.
  if (peer == nullptr || InterfaceForPeer(peer) == nullptr) return -1;
  // Only would-block counts as a connect in progress here.
  const int s = OpenConnection(peer, port, u"HTTPTClient::StartChunkedHTTPClient", false);
  if (s == -1) return -1;
  const int result = SendHttpFilePacket(mode, fileName, text, bodyStart, bodyEnd, s, header, done);
  if (result == -1 && mode != 0) ::VXLCloseSocket(s);  // nobody else knows this socket
  return result;
}

// Ends a connection completely: socket, receive record and handler. It may be called from within a
// handler's own callback, because UnregisterHandler then only parks the handler. Returns 1 for -1
// and otherwise 0.
int HTTPTClient::CloseConnection(int socket) {
  if (socket == -1) return 1;
  ::VXLCloseSocket(socket);
  HTTPManager::GetInstance()->RemoveBySocket(socket);
  HTTPTClientManager::GetInstance()->UnregisterHandler(socket);
  return 0;
}

// Like CloseConnection but leaves the handler list alone, for failure paths where the handler was
// detached or never made.
int HTTPTClient::CloseSocket(int socket) {
  if (socket == -1) return 1;
  ::VXLCloseSocket(socket);
  HTTPManager::GetInstance()->RemoveBySocket(socket);
  return 0;
}

void HTTPTClient::HTTPTClientCallback(int socket, int type, int event, int error) {
  // Only error-free events of type 0 on a real socket are acted on.
  if (type != 0 || error != 0 || socket == -1) return;
  switch (event) {
    case VXL_SOCKET_EVENT_CONNECT:
      // Connected: registers again without the connect event, and the write event that follows
      // starts the sending.
      if (!VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents)) ::VXLCloseSocket(socket);
      break;
    case VXL_SOCKET_EVENT_READ:
      ReadResponse(socket);
      break;
    case VXL_SOCKET_EVENT_WRITE:
      HTTPTClientManager::GetInstance()->CallSendHandler(socket);
      break;
    case VXL_SOCKET_EVENT_CLOSE:
      // A response without a length is complete only when the peer closes. It has to be delivered
      // first, because HandleCloseEvent may drop both the handler and the data received so far.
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
    // Nothing more to read for now, so wait for the next read event.
    if (error == VXL_WSAEWOULDBLOCK) return VXLRegisterAsyncSelect(socket, HTTPTClientCallback, 0, kClientEvents);
    // A response past the size limits ends the exchange as a close would.
    if (error == VXL_HTTP_ERROR_TOO_LARGE || error == VXL_HTTP_ERROR_MALFORMED)
      HTTPTClientManager::GetInstance()->HandleCloseEvent(socket);
    return 0;
  }
  // An incomplete response is left for later read events to continue; the 1 returned then does not
  // mean it was delivered.
  if (HTTPTCP::IsComplete(data, 1)) return HandlePacket(data);
  return 1;
}

int HTTPTClient::HandlePacket(HTTPData* data) {
  // Owned here and deleted on return, so a response callback must copy what it wants to keep.
  const std::unique_ptr<HTTPInfo> info(HTTPTCP::CreateHTTPInfo(data));
  if (info == nullptr) {
    VXLDebugPrint(2, u"[HTTPTClient::HandlePacket] sHTTP_Info is NULL  \n");
    return 0;
  }
  VXLDebugPrint(8, u"HTTPTClient  Received Header : %s \n", info->GetHeader()->GetBuffer());
  // A response may come without a body, hence the test.
  if (info->GetBody()) VXLDebugPrint(8, u"HTTPTClient  Received  Body  :  %s \n", info->GetBody()->GetBuffer());
  HTTPTClientManager::GetInstance()->NotifyResponse(info->GetSocket(), info.get());
  return 1;
}

void HTTPTClient::DeliverOnClose(int socket) {
  // Null means there was nothing that the close could complete.
  if (HTTPData* data = HTTPTCP::CompleteOnClose(socket)) HandlePacket(data);
}

// ---- HTTPU ----

HTTPUClient* HTTPUClient::GetInstance() {
  return g_udpClient.Get([] { return new HTTPUClient(); });
}

void HTTPUClient::DestroyInstance() { g_udpClient.Destroy(); }

// Sends one datagram on a socket of its own. Returns 1 once the send call was made, and 0 if the
// peer, the bearer or the socket ruled it out.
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
  // length counts UTF-8 bytes and is held to what is there: 500 for a payload of 320 bytes sends
  // 320, and a negative length sends 0.
  const int count = std::min<int>(std::max(length, 0), static_cast<int>(bytes.size()));
  VXLSocketSendTo(m_socket, bytes.data(), count, 0, VXL_AF_INET, port, VXLSocketStringToIP(peer));
  VXLShutdownSocket(m_socket);
  // Reset so that m_socket does not keep a number the system may give to another socket.
  m_socket = -1;
  return 1;
}

// ---- HTTPMU ----

HTTPMClient* HTTPMClient::GetInstance() {
  return g_multicastClient.Get([] { return new HTTPMClient(); });
}

void HTTPMClient::DestroyInstance() { g_multicastClient.Destroy(); }

// Packets still waiting are dropped. This uses the queue's instance, so the queue has to be
// destroyed after this client.
HTTPMClient::~HTTPMClient() { PacketSenderQ::GetInstance()->ClearQueue(); }

// Opens a UDP socket bound to the given interface, with multicast sent out through that same
// interface. Returns -1 if the interface is not selected, no bearer is active or no port could be
// bound; the caller owns the socket otherwise.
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
  // Takes effect only if set before the bind; it allows the port to be shared with other sockets
  // that set it too.
  VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one);
  const std::unique_ptr<VXLString> configured(CnC::VXLGetConfigValue(u"HTTPUDPServerPort"));
  // Without a configured port this is 0, for which the system picks a free port at the bind.
  int port = configured ? configured->ToInt() : 0;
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
  ConnectToGroup(s, VXLSocketStringToIP(destination), port);
  const std::string bytes = TextToUtf8(payload);
  const int count = std::min<int>(std::max(length, 0), static_cast<int>(bytes.size()));
  VXLSocketSendTo(s, bytes.data(), count, 0, VXL_AF_INET, port, VXLSocketStringToIP(destination));
  if (payload)
    VXLDebugPrint(8, u"[HTTPMClient::StartImmediateHTTPMClient] : MultiCast Packet : %s \n", payload->GetBuffer());
  // A one-shot send: nothing is queued and no events are registered, so the socket ends here.
  VXLShutdownSocket(s);
  return 1;
}

// Queues one datagram and returns its socket; SendPacketFromQ sends it on the write event and then
// closes. For -1 nothing stays queued or open.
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
  ConnectToGroup(s, where->address, port);
  // The queue gets its own copy of the payload, so the caller keeps the original. The packet goes
  // in before the events are registered, or the first write event could find none.
  PacketSenderQ::GetInstance()->AddPacket(
      std::make_unique<SendPacket>(s, std::make_unique<VXLString>(payload).release(), length, where).release());
  if (!VXLRegisterAsyncSelect(s, HTTPMClientCallback, 0, VXL_SOCKET_EVENT_CONNECT | kClientEvents)) {
    PacketSenderQ::GetInstance()->RemovePacket(s);
    ::VXLCloseSocket(s);
    VXLDebugPrint(2, u"[HTTPMClient::StartHTTPMClient] Error from VXLRegisterAsyncSelect.. \n");
    return -1;
  }
  return s;
}

void HTTPMClient::SendPacketFromQ(int socket) {
  PacketSenderQ* queue = PacketSenderQ::GetInstance();
  SendPacket* packet = queue->FindSendPacket(socket);
  // No packet means it was already sent or removed, and a late write event has nothing to do.
  if (packet == nullptr) return;
  const std::string bytes = TextToUtf8(packet->packet.get());
  const int count = std::min<int>(std::max(packet->length, 0), static_cast<int>(bytes.size()));
  const int result = VXLSocketSendTo(socket, bytes.data(), count, 0, VXL_AF_INET,
                                     static_cast<int>(packet->destination->port), packet->destination->address);
  // A datagram goes out whole or not at all, so a full count ends the job and the socket is no
  // longer needed.
  if (result == count) {
    queue->RemovePacket(socket);
    ::VXLCloseSocket(socket);
  } else if (VXLGetSocketError() == VXL_WSAEWOULDBLOCK) {
    // The packet stays in the queue for the next write event. If that cannot be arranged, packet
    // and socket are dropped, since nothing would pick them up again.
    if (!VXLRegisterAsyncSelect(socket, HTTPMClientCallback, 0, VXL_SOCKET_EVENT_CONNECT | kClientEvents)) {
      queue->RemovePacket(socket);
      ::VXLCloseSocket(socket);
      VXLDebugPrint(2, u"[HTTPMClient::SendPacketFromQ] Error from VXLRegisterAsyncSelect.. \n");
    }
  } else {
    queue->RemovePacket(socket);
  }
}

void HTTPMClient::HTTPMClientCallback(int socket, int type, int event, int error) {
  if (type != 0 || error != 0 || socket == -1) return;
  switch (event) {
    case VXL_SOCKET_EVENT_WRITE:
      SendPacketFromQ(socket);
      break;
    case VXL_SOCKET_EVENT_READ:
      HTTPUDP::ProcessHTTPUDPPacket(socket, 1, nullptr);
      break;
    case VXL_SOCKET_EVENT_CLOSE:
      // The packet is removed together with its socket, or a later socket with the same number
      // could find and send it.
      PacketSenderQ::GetInstance()->RemovePacket(socket);
      ::VXLCloseSocket(socket);
      break;
    default:
      break;
  }
}

// ---- PacketSenderQ ----

PacketSenderQ* PacketSenderQ::GetInstance() {
  return g_queue.Get([] { return new PacketSenderQ(); });
}

void PacketSenderQ::DestroyInstance() { g_queue.Destroy(); }

PacketSenderQ::~PacketSenderQ() { ClearQueue(); }

void PacketSenderQ::AddPacket(SendPacket* packet) {
  if (packet != nullptr) m_queue.emplace_back(packet);  // the queue owns an added packet
}

// The queue still owns the result, which is invalid once RemovePacket has run for that socket.
SendPacket* PacketSenderQ::FindSendPacket(int socket) {
  if (m_queue.empty()) {
    VXLDebugPrint(1, u"[PacketSenderQ::FindSendPacket] No Packes availble to send  ");
    return nullptr;
  }
  for (const auto& packet : m_queue) {
    if (packet->socket == socket) return packet.get();
  }
  return nullptr;
}

// Deletes the first packet for this socket and returns 0, or 1 if there is none, so calling it
// twice does no harm.
int PacketSenderQ::RemovePacket(int socket) {
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if ((*it)->socket == socket) {
      m_queue.erase(it);
      return 0;
    }
  }
  return 1;
}

void PacketSenderQ::ClearQueue() { m_queue.clear(); }
