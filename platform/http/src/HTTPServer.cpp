#include <vxl/http/HTTPServer.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include <vxl/VXLInstance.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPTCP.h>
#include <vxl/http/HTTPUtility.h>

#include "http_clock.h"
#include <vxl/http_protocol/http_wire.h>
#include "multicast_socket.h"
#include "text_adapter.h"

using namespace vxl_http;
namespace text = vxl_http_text;

namespace {

// Each singleton is created on first use and deleted by the transport teardown.
// Their constructors are private, so each is made with new inside its own GetInstance.
VXLInstance<HTTPServerPacketHandlerManager> g_registry;
VXLInstance<HTTPTServer> g_tcpServer;
VXLInstance<HTTPUServer> g_udpServer;
VXLInstance<HTTPMServer> g_multicastServer;

// The read callback of a server connection running on this thread: its socket, and the job a
// handler left to run once the callback is done (null outside such a callback).
thread_local int t_readSocket = -1;
thread_local std::function<void()>* t_afterRead = nullptr;

// Whether one of the sockets can be read (a connection waits to be accepted, or a request's
// bytes to be read). A number closed meanwhile answers POLLNVAL and counts for nothing.
bool AnyReadable(const std::vector<int>& sockets, std::vector<int>* closed) {
  std::vector<pollfd> watched;
  for (int socket : sockets) watched.push_back(pollfd{socket, POLLIN, 0});
  if (watched.empty() || ::poll(watched.data(), watched.size(), 0) <= 0) return false;
  bool readable = false;
  for (const pollfd& p : watched) {
    if (p.revents & POLLNVAL) {
      if (closed != nullptr) closed->push_back(p.fd);
    } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      readable = true;
    }
  }
  return readable;
}

std::unique_ptr<VXLString> DottedText(std::uint32_t address) {
  auto text = std::make_unique<VXLString>(32);
  VXLSocketIPToString(address, text.get());
  return text;
}

}  // namespace

// ---- handlers ----

HTTPServerPacketHandler::HTTPServerPacketHandler(const VXLString* match, ProfileServerCallback* callback,
                                                 const VXLString* description)
    : m_callback(callback), m_description(CopyOrNull(description)), m_match(CopyOrNull(match)) {}

HTTPServerPacketHandler::~HTTPServerPacketHandler() = default;

void HTTPServerPacketHandler::SetURL(const VXLString* match) { m_match = CopyOrNull(match); }

HTTPServerNetworkHandler::HTTPServerNetworkHandler(std::uint32_t idLow, ProfileNetworkNotificationCallback* callback)
    : m_id(idLow), m_callback(callback) {}

HTTPServerNetworkHandler::~HTTPServerNetworkHandler() = default;

// ---- registry ----

HTTPServerPacketHandlerManager* HTTPServerPacketHandlerManager::GetInstance() {
  return g_registry.Get([] { return new HTTPServerPacketHandlerManager(); });
}

void HTTPServerPacketHandlerManager::DestroyInstance() { g_registry.Destroy(); }

HTTPServerPacketHandlerManager::~HTTPServerPacketHandlerManager() = default;

bool HTTPServerPacketHandlerManager::IsUdpId(std::uint64_t id) {
  return (id >> 32) != 0 || (id & 0xffffffffu) > 16777215u;
}

VXLString* HTTPServerPacketHandlerManager::MakeURL(std::uint64_t id) {
  auto url = std::make_unique<VXLString>();
  url->Format(u"/vxl_%d_", static_cast<int>(static_cast<std::uint32_t>(id)));
  return url.release();  // the caller owns the new text (interface contract)
}

std::uint64_t HTTPServerPacketHandlerManager::RegisterHandler(HTTPServerPacketHandler* handler) {
  if (handler == nullptr) return 0;
  const int kind = handler->GetServerType();
  if (kind == VXL_TRANSPORT_TCP) {
    const std::uint64_t id = ++m_tcpCounter;
    handler->SetHandlerId(id);
    handler->SetURL(std::unique_ptr<VXLString>(MakeURL(id)).get());
    m_tcp.emplace_back(handler);  // the registry owns a registered handler
    return id;
  }
  if (kind == VXL_TRANSPORT_HTTPU || kind == VXL_TRANSPORT_HTTPMU) {
    const std::uint64_t id = ++m_udpCounter;
    handler->SetHandlerId(id);
    m_udp.emplace_back(handler);  // the registry owns a registered handler
    return id;
  }
  return 0;
}

HTTPServerPacketHandler* HTTPServerPacketHandlerManager::FindHandler(std::uint64_t id) {
  if (id == 0) return nullptr;
  for (const auto& handler : IsUdpId(id) ? m_udp : m_tcp) {
    if (handler->GetHandlerId() == id) return handler.get();
  }
  return nullptr;
}

void HTTPServerPacketHandlerManager::UnregisterHandler(std::uint64_t id) {
  if (id == 0) return;
  Handlers& list = IsUdpId(id) ? m_udp : m_tcp;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetHandlerId() == id) {
      list.erase(it);
      return;
    }
  }
}

int HTTPServerPacketHandlerManager::Dispatch(const VXLString* subject, int transport, HTTPInfo* info) {
  if (info == nullptr) return 0;
  if (transport == VXL_TRANSPORT_TCP) return DispatchTcp(subject, info);
  if (transport == VXL_TRANSPORT_HTTPU || transport == VXL_TRANSPORT_HTTPMU)
    return DispatchUdp(subject, transport, info);
  return 0;
}

int HTTPServerPacketHandlerManager::DispatchTcp(const VXLString* path, HTTPInfo* info) {
  const text::View subject = View(path);
  for (const auto& handler : m_tcp) {
    const text::View prefix = View(handler->GetURL());
    // Ids are decimal and every prefix ends in "_", so /vxl_2_ never matches /vxl_20_x.
    if (prefix.empty() || !text::StartsWithNoCase(subject, prefix) || handler->GetCallback() == nullptr) continue;
    handler->GetCallback()->Invoke(info);
    return 1;
  }
  return 0;
}

namespace {

// Every comma-separated token must occur in the header, ignoring case. An empty token between
// two commas never occurs; an empty rest after a final comma is no token.
bool TokensMatch(text::View tokens, text::View header) {
  std::size_t start = 0;
  while (start < tokens.size()) {
    std::size_t comma = tokens.find(u',', start);
    if (comma == text::npos) comma = tokens.size();
    const text::View token = tokens.substr(start, comma - start);
    if (token.empty() || text::FindNoCase(header, token) == text::npos) return false;
    start = comma + 1;
  }
  return true;
}

}  // namespace

int HTTPServerPacketHandlerManager::DispatchUdp(const VXLString* header, int transport, HTTPInfo* info) {
  // A handler may register or remove handlers from its callback: walk a snapshot of the ids.
  std::vector<std::uint64_t> ids;
  for (const auto& handler : m_udp) ids.push_back(handler->GetHandlerId());
  const text::View subject = View(header);
  for (std::uint64_t id : ids) {
    HTTPServerPacketHandler* handler = FindHandler(id);
    if (handler == nullptr || handler->GetServerType() != transport || handler->GetURL() == nullptr) continue;
    if (!TokensMatch(View(handler->GetURL()), subject) || handler->GetCallback() == nullptr) continue;
    auto copy = std::make_unique<HTTPInfo>();
    copy->SetSocket(info->GetSocket());
    copy->SetPeerAddress(info->GetIPAddressValue());
    copy->SetPort(info->GetPort());
    copy->SetHeader(info->GetHeader());
    copy->SetTransportKind(info->GetTransportKind());
    copy->SetBodyKind(info->GetBodyKind());
    copy->SetBody(info->GetBody());
    handler->GetCallback()->Invoke(copy.get());
  }
  return 1;
}

// ---- socket-to-interface lists ----

void ServerInterfaceList::Add(int socket, const VXLString* address) {
  m_entries.push_back(Entry{socket, CopyOrNull(address)});
}

void ServerInterfaceList::Remove(int socket) {
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->socket == socket) {
      m_entries.erase(it);
      return;
    }
  }
}

std::vector<int> ServerInterfaceList::Sockets() const {
  std::vector<int> sockets;
  for (const Entry& entry : m_entries) sockets.push_back(entry.socket);
  return sockets;
}

VXLString* ServerInterfaceList::Find(int socket) {
  for (const Entry& entry : m_entries) {
    if (entry.socket == socket) return entry.address.get();
  }
  return nullptr;
}

// ---- HTTP over TCP ----

HTTPTServer* HTTPTServer::GetInstance() {
  return g_tcpServer.Get([] { return new HTTPTServer(); });
}

void HTTPTServer::DestroyInstance() { g_tcpServer.Destroy(); }

HTTPTServer::~HTTPTServer() {
  // A check dispatched later finds its timer gone (both under the global lock).
  VXLGlobalLock* lock = VXLGlobalLock::GetInstance();
  lock->Lock();
  if (m_lingerTimer != -1) VXLCancelTimer(m_lingerTimer);
  m_lingerTimer = -1;
  lock->Unlock();
}

int HTTPTServer::StartHTTPTServer(VXLString* address, int port) {
  if (address == nullptr || VXLReadSelectedNetIfInfo(address) == nullptr) {
    VXLDebugPrint(2, u"[HTTPTServer::StartHTTPTServer]--pRetreivedNetIfInfo is NULL \n");
    return -1;
  }
  const int bearer = VXLGetProtocolBearer();
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, bearer);
  if (s == -1) return -1;
  const int one = 1;
  VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &bearer, sizeof bearer);
  VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one);
  if (!VXLSocketBind(s, VXL_AF_INET, port, VXLSocketStringToIP(address))) {
    // One attempt, then the pause before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    VXLDebugPrint(2, u"[HTTPTServer::StartHTTPTServer] Bind failed, Retry Remaining = [%d]\n", 0);
    VXLDebugPrint(2, u"[HTTPTServer::StartHTTPTServer] Bind failed IP=%s port=%d \n", address->GetBuffer(), port);
    ::VXLCloseSocket(s);
    return -1;
  }
  if (!VXLSocketListen(s, VXL_SOMAXCONN) || !VXLRegisterAsyncSelect(s, HTTPTServer::HTTPTServerCallback, 0,
                                                                    VXL_SOCKET_EVENT_ACCEPT | VXL_SOCKET_EVENT_CLOSE)) {
    ::VXLCloseSocket(s);
    return -1;
  }
  VXLSocketExemptFromMonitor(s);
  AddSocketInterface(s, address);
  return s;
}

void HTTPTServer::StopHTTPTServer(int socket) {
  if (socket == -1) {
    VXLDebugPrint(2, u"[HTTPTServer::StopHTTPTServer]-- invalid Socket fd");
    return;
  }
  if (VXLString* address = GetInterfaceAddress(socket)) VXLRemoveInterfaceMappings(address);
  RemoveSocketInterface(socket);
  ::VXLCloseSocket(socket);
}

std::uint64_t HTTPTServer::NextNetworkHandlerId() {
  if (++m_networkHandlerCounter > 3000) m_networkHandlerCounter = 1;
  return m_networkHandlerCounter;
}

std::uint64_t HTTPTServer::AddNetworkNotificationHandler(HTTPServerNetworkHandler* handler) {
  if (handler == nullptr) {
    VXLDebugPrint(2, u"[HTTPTServer::AddNetworkNotificationHandler] pHandler is NULL!!!\n");
    return 0;
  }
  const std::uint64_t id = NextNetworkHandlerId();
  handler->SetId(id);
  m_networkHandlers.emplace_back(handler);  // the server owns an added handler
  return id;
}

void HTTPTServer::RemoveNetworkNotificationHandler(std::uint64_t id) {
  for (auto it = m_networkHandlers.begin(); it != m_networkHandlers.end(); ++it) {
    if ((*it)->GetId() == id) {
      m_networkHandlers.erase(it);
      return;
    }
  }
}

int HTTPTServer::RegisterConnection(int socket) {
  return VXLRegisterAsyncSelect(socket, HTTPServerAcceptCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE);
}

void HTTPTServer::HTTPTServerCallback(int socket, int type, int event, int error) {
  if (type != 0 || error != 0 || socket == -1) return;
  if (event == VXL_SOCKET_EVENT_ACCEPT) {
    // Every connection waiting is taken now: one per wake-up left a burst of clients in the
    // kernel's queue, and those that found it full waited for their SYN to be sent again.
    // The bound keeps one listener from holding its socket thread.
    for (int taken = 0; taken < kAcceptsPerEvent; ++taken) {
      if (!AcceptOne(socket)) break;
    }
  } else if (event == VXL_SOCKET_EVENT_CLOSE) {
    if (VXLGetSocketError() != 0)
      VXLDebugPrint(2, u"[HTTPTServer::HTTPTServerCallback] Socket Terminated Abnormally!!");
    else
      VXLDebugPrint(2, u"[HTTPTServer::HTTPTServerCallback] SocketClosed Gracefully..");
  }
}

bool HTTPTServer::AcceptOne(int socket) {
  HTTPTServer* server = GetInstance();
  VXLSocketAddress peer{};
  const int connection = VXLSocketAccept(socket, &peer);
  if (connection == -1) {
    if (VXLGetSocketError() == VXL_WSAEWOULDBLOCK) return false;  // the queue is empty
    VXLDebugPrint(2, u"[HTTPTServer::HTTPTServerCallback]Error, VXLSocketAccept Failed!");
    if (VXLGetStackHooks().restartDeviceUsingSocket) VXLGetStackHooks().restartDeviceUsingSocket(socket);
    return false;
  }
  // A number a connection closed on another path left behind belongs to this one now.
  server->StopAwaiting(connection);
  // One peer cannot take more than its share of the slots with requests it never finishes.
  const int surplus = server->OverPeerShare(peer.address);
  if (surplus != -1) {
    VXLDebugPrint(1, u"[HTTPTServer::HTTPTServerCallback] Peer over its share: closing its oldest silent connection\n");
    server->CloseConnection(surplus);
  }
  bool registered = server->RegisterConnection(connection) != 0;
  if (!registered) {
    // Both socket threads are full: the connection whose request has been unfinished
    // longest (silent or not) makes room, so slow or silent peers cannot lock out the rest.
    const int oldest = server->OldestUnfinished();
    if (oldest != -1) {
      VXLDebugPrint(1, u"[HTTPTServer::HTTPTServerCallback] Socket set full: closing unfinished connection\n");
      server->CloseConnection(oldest);
      registered = server->RegisterConnection(connection) != 0;
    }
  }
  if (!registered) {
    // Nobody would ever read or close it.
    VXLDebugPrint(2, u"[HTTPTServer::HTTPTServerCallback] Accept and Handling failed!!!, HTTPTServerCallback");
    ::VXLCloseSocket(connection);
    return true;
  }
  server->m_awaiting.push_back(Awaiting{connection, peer.address, static_cast<int>(peer.port), MonotonicMs()});
  VXLMapClientToInterface(DottedText(peer.address).get(), server->GetInterfaceAddress(socket));
  return true;
}

void HTTPTServer::HTTPServerAcceptCallback(int socket, int type, int event, int error) {
  if (socket == -1) {
    VXLDebugPrint(2, u"[HTTPTServer::HTTPServerAcceptCallback] Invalid Socket\n");
    return;
  }
  if (type != 0 || error != 0) return;
  HTTPTServer* server = GetInstance();
  switch (event) {
    case VXL_SOCKET_EVENT_READ: {
      if (server->IsLingering(socket)) {
        if (server->Drain(socket) != 1) server->CloseConnection(socket);
        break;
      }
      std::function<void()> after;
      t_readSocket = socket;
      t_afterRead = &after;
      if (server->ProcessHTTPTPacket(socket) != 1) {
        VXLDebugPrint(2, u"[HTTPTServ] HTTP Processing Failed!!!, HTTPServerAcceptCallback \n");
        server->CloseConnection(socket);
      }
      t_afterRead = nullptr;
      t_readSocket = -1;
      if (after) {
        // The socket threads' state is settled: the other socket thread may go on meanwhile. The
        // lock is held once here (by the event loop around this callback) and taken again
        // before the loop goes on.
        VXLGlobalLock* lock = VXLGlobalLock::GetInstance();
        const bool released = lock->Unlock() == 1;
        after();
        if (released) lock->Lock();
        // Work that came while the job ran waited for this thread: with several clients at
        // once, the handlers' own threads serve them better for a while. (A client that comes
        // back at once after its answer counts too: one client sending back to back is then
        // served as before.)
        if (server->OthersWaiting(-1)) server->m_afterRequestOffUntilMs = MonotonicMs() + kAfterRequestPauseMs;
      }
      break;
    }
    case VXL_SOCKET_EVENT_CLOSE:
      VXLDebugPrint(2, u"[HTTPTServer::HTTPServerAcceptCallback] SocketClosed Gracefully..");
      server->CloseConnection(socket);
      break;
    case VXL_SOCKET_EVENT_CONNECT:
    case VXL_SOCKET_EVENT_WRITE:
      break;
    default:
      VXLDebugPrint(2, u"[HTTPTServ] Socket(%d) received unknown event(%d), HTTPServerAcceptCallback\n", socket, event);
      break;
  }
}

void HTTPTServer::StopAwaiting(int socket) {
  const auto it =
      std::find_if(m_awaiting.begin(), m_awaiting.end(), [socket](const Awaiting& a) { return a.socket == socket; });
  if (it != m_awaiting.end()) m_awaiting.erase(it);
}

const HTTPTServer::Awaiting* HTTPTServer::FindAwaiting(int socket) const {
  for (const Awaiting& a : m_awaiting) {
    if (a.socket == socket) return &a;
  }
  return nullptr;
}

bool HTTPTServer::OthersWaiting(int socket) {
  std::vector<int> sockets = m_interfaces.Sockets();
  for (const Awaiting& a : m_awaiting) {
    if (a.socket != socket) sockets.push_back(a.socket);
  }
  std::vector<int> closed;
  const bool waiting = AnyReadable(sockets, &closed);
  for (int gone : closed) StopAwaiting(gone);  // closed on a path that did not say so
  return waiting;
}

bool HTTPTServer::RunAfterRequest(std::function<void()> job) {
  if (t_afterRead == nullptr || *t_afterRead || !job) return false;
  HTTPTServer* server = GetInstance();
  if (MonotonicMs() < server->m_afterRequestOffUntilMs || server->OthersWaiting(t_readSocket)) return false;
  *t_afterRead = std::move(job);
  return true;
}

int HTTPTServer::Linger(int socket) {
  StopAwaiting(socket);
  // Closing with the rest of the request unread would reset the connection, and a client still
  // sending would lose the answer with it: the answer is ended here, and what the client still
  // sends is read and dropped until it closes, within bounds.
  ::shutdown(socket, SHUT_WR);
  m_lingering.push_back(Lingering{socket, MonotonicMs() + kLingerMs, 0});
  if (m_lingerTimer == -1) ArmLingerCheck();
  return Drain(socket);
}

void HTTPTServer::ArmLingerCheck() {
  VXLString name(u"HTTPLingerCheck");
  m_lingerTimer = VXLCreateTimer(&name);
  if (m_lingerTimer != -1 && VXLStartTimer(m_lingerTimer, kLingerCheckMs, LingerCheckTick, nullptr) != 1) {
    VXLCancelTimer(m_lingerTimer);
    m_lingerTimer = -1;
  }
}

void HTTPTServer::LingerCheckTick(int id, void*, int) {
  VXLGlobalLock* lock = VXLGlobalLock::GetInstance();
  lock->Lock();
  // Only the server's own armed timer: one that ended with its server is no longer its timer.
  HTTPTServer* server = g_tcpServer.Peek();
  if (server != nullptr && server->m_lingerTimer == id) {
    server->m_lingerTimer = -1;
    server->EndOverdueLingering();
  }
  lock->Unlock();
}

void HTTPTServer::EndOverdueLingering() {
  const std::int64_t now = MonotonicMs();
  std::vector<int> overdue;
  for (const Lingering& l : m_lingering) {
    if (now >= l.untilMs) overdue.push_back(l.socket);
  }
  for (int socket : overdue) CloseConnection(socket);
  if (!m_lingering.empty() && m_lingerTimer == -1) ArmLingerCheck();
}

int HTTPTServer::Drain(int socket) {
  const auto it =
      std::find_if(m_lingering.begin(), m_lingering.end(), [socket](const Lingering& l) { return l.socket == socket; });
  if (it == m_lingering.end()) return 0;
  char buffer[16384];
  for (;;) {
    const int n = VXLSocketRecv(socket, buffer, static_cast<int>(sizeof buffer), 0);
    if (n < 1) {
      if (VXLGetSocketError() != VXL_WSAEWOULDBLOCK) return 0;  // the client closed: so do we
      break;
    }
    it->dropped += n;
    if (it->dropped > kMaxLingerBytes || MonotonicMs() >= it->untilMs) return 0;
  }
  if (MonotonicMs() >= it->untilMs) return 0;
  return RegisterConnection(socket);
}

int HTTPTServer::OldestUnfinished() {
  if (!m_lingering.empty()) return m_lingering.front().socket;
  if (m_awaiting.empty()) return -1;
  // The address holding the most unfinished connections gives up its oldest: a host that keeps
  // reopening silent connections would otherwise make a TV's newer one the oldest, and close it
  // before its request was read.
  std::unordered_map<std::uint32_t, int> held;
  std::uint32_t heaviest = m_awaiting.front().address;
  for (const Awaiting& a : m_awaiting) {
    if (++held[a.address] > held[heaviest]) heaviest = a.address;
  }
  for (const Awaiting& a : m_awaiting) {
    if (a.address == heaviest) return a.socket;
  }
  return m_awaiting.front().socket;
}

int HTTPTServer::OverPeerShare(std::uint32_t address) {
  int own = 0;
  std::vector<pollfd> watched;
  const std::int64_t silentSince = MonotonicMs() - kSilentGraceMs;
  for (const Awaiting& a : m_awaiting) {
    if (a.address != address) continue;
    ++own;
    if (a.acceptedMs <= silentSince) watched.push_back(pollfd{a.socket, POLLIN, 0});
  }
  if (own < kAwaitingPerPeer || watched.empty()) return -1;
  // A connection with bytes waiting is a request on its way, and so is one accepted a moment ago
  // (a burst the listener took at once, whose requests the client is still sending): only one
  // that has stayed silent past the grace time is taken.
  if (::poll(watched.data(), watched.size(), 0) < 0) return -1;
  for (const pollfd& p : watched) {
    if (p.revents & POLLNVAL) {
      StopAwaiting(p.fd);  // closed on a path that did not say so
      continue;
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return p.fd;
  }
  return -1;
}

bool HTTPTServer::IsLingering(int socket) const {
  return std::any_of(m_lingering.begin(), m_lingering.end(),
                     [socket](const Lingering& l) { return l.socket == socket; });
}

void HTTPTServer::CloseConnection(int socket) {
  StopAwaiting(socket);
  m_lingering.erase(std::remove_if(m_lingering.begin(), m_lingering.end(),
                                   [socket](const Lingering& l) { return l.socket == socket; }),
                    m_lingering.end());
  HTTPManager::GetInstance()->RemoveBySocket(socket);
  if (m_networkHandlers.empty()) {
    ::VXLCloseSocket(socket);
    return;
  }
  // The handlers own the connection from here; a handler may remove handlers while told.
  std::vector<std::uint64_t> ids;
  for (const auto& handler : m_networkHandlers) ids.push_back(handler->GetId());
  for (std::uint64_t id : ids) {
    for (const auto& handler : m_networkHandlers) {
      if (handler->GetId() != id) continue;
      if (handler->GetCallback()) handler->GetCallback()->Invoke(0, socket);
      break;
    }
  }
}

int HTTPTServer::ProcessHTTPTPacket(int socket) {
  HTTPData* data = nullptr;
  int error = 0;
  // The peer accept reported saves asking the socket for it on every read.
  int extracted = 0;
  if (const Awaiting* known = FindAwaiting(socket)) {
    const std::uint32_t address = known->address;
    const int port = known->port;
    std::string gathered;
    extracted = HTTPTCP::ReadAvailableMA(socket, gathered, &error) != 0 &&
                HTTPTCP::ProcessReceived(socket, address, port, std::move(gathered), 0, &data, &error) != 0;
  } else {
    extracted = HTTPTCP::ExtractHTTPDataMA(socket, 0, &data, &error);
  }
  if (extracted == 0) {
    if (error == VXL_WSAEWOULDBLOCK) return RegisterConnection(socket);
    if (error == VXL_HTTP_ERROR_MALFORMED || error == VXL_HTTP_ERROR_TOO_LARGE) {
      // The protocol's answer to a message that breaks the grammar or passes the size limits.
      HTTPInfo reply;
      reply.SetSocket(socket);
      SendErrorResponse(&reply, error == VXL_HTTP_ERROR_TOO_LARGE ? 413 : 400);
      return Linger(socket);
    }
    return 0;
  }
  if (HTTPTCP::IsComplete(data, 0)) HandlePacket(data);
  return 1;
}

int HTTPTServer::HandlePacket(HTTPData* data) {
  const int socket = data ? data->socket : -1;
  StopAwaiting(socket);  // its request is whole: nothing more is read from it
  const std::unique_ptr<HTTPInfo> info(HTTPTCP::CreateHTTPInfo(data));
  if (info == nullptr) {
    VXLDebugPrint(2, u"[HTTPTServer::HandlePacket] httpInfo is NULL\n");
    // A start line that cannot be parsed gets the protocol's answer rather than a connection
    // left waiting for the monitor.
    if (socket != -1) {
      HTTPInfo reply;
      reply.SetSocket(socket);
      reply.SetConnectionClose(1);
      SendErrorResponse(&reply, 400);
    }
    return 0;
  }
  if (!text::IsAllowedMethod(View(info->GetHeader()))) {
    SendErrorResponse(info.get(), 405);
    VXLDebugPrint(2, u"[HTTPTServer::HandlePacket] HTTP_METHOD_NOT_ALLOWED\n");
    return 0;
  }
  VXLDebugPrint(8, u"HTTPTServer  Request Header : %s \n", info->GetHeader()->GetBuffer());
  if (info->GetBody() != nullptr)
    VXLDebugPrint(8, u"HTTPTServer  Request Body  :  %s \n", info->GetBody()->GetBuffer());
  if (info->GetPath() != nullptr) {
    const VXLString path(info->GetPath());
    if (HTTPServerPacketHandlerManager::GetInstance()->Dispatch(&path, VXL_TRANSPORT_TCP, info.get())) return 1;
  }
  SendErrorResponse(info.get(), 404);
  return 0;
}

void HTTPTServer::SendErrorResponse(HTTPInfo* info, int code) {
  VXLString* reply = nullptr;
  if (HTTPInfo::GetErrorResponse(code, &reply) != 0 || reply == nullptr) return;
  const std::string bytes = TextToUtf8(std::unique_ptr<VXLString>(reply).get());
  VXLSocketSend(info->GetSocket(), bytes.data(), static_cast<int>(bytes.size()), 0);
  if (info->IsConnectionClose()) ::VXLCloseSocket(info->GetSocket());
}

// ---- HTTPU ----

HTTPUServer* HTTPUServer::GetInstance() {
  return g_udpServer.Get([] { return new HTTPUServer(); });
}

void HTTPUServer::DestroyInstance() { g_udpServer.Destroy(); }

int HTTPUServer::StartHTTPUServer(VXLString* address, int port) {
  if (address == nullptr || VXLReadSelectedNetIfInfo(address) == nullptr) {
    VXLDebugPrint(2, u"[HTTPUServer::StartHTTPUServer]--pRetreivedNetIfInfo is NULL \n");
    return -1;
  }
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, VXLGetProtocolBearer());
  if (s == -1) {
    VXLDebugPrint(2, u"[HTTPUServer::StartHTTPUServer]VXLCreateSocket failed.port %d", port);
    return -1;
  }
  const int one = 1;
  if (!VXLRegisterAsyncSelect(s, HTTPUServerCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE) ||
      !VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one) ||
      !VXLSocketBind(s, VXL_AF_INET, port, VXLSocketStringToIP(address))) {
    ::VXLCloseSocket(s);
    return -1;
  }
  VXLSocketExemptFromMonitor(s);
  AddSocketInterface(s, address);
  return s;
}

void HTTPUServer::StopHTTPUServer(int socket) {
  if (socket == -1) {
    VXLDebugPrint(2, u"[HTTPUServer::StopHTTPUServer]-- invalid Socket fd");
    return;
  }
  HTTPManager::GetInstance()->RemoveBySocket(socket);
  if (VXLString* address = GetInterfaceAddress(socket)) VXLRemoveInterfaceMappings(address);
  RemoveSocketInterface(socket);
  ::VXLCloseSocket(socket);
}

void HTTPUServer::HTTPUServerCallback(int socket, int type, int event, int error) {
  if (type != 0 || error != 0 || socket == -1 || event != VXL_SOCKET_EVENT_READ) return;
  HTTPUDP::ProcessHTTPUDPPacket(socket, 0, GetInstance()->GetInterfaceAddress(socket));
}

// ---- HTTPMU ----

HTTPMServer* HTTPMServer::GetInstance() {
  return g_multicastServer.Get([] { return new HTTPMServer(); });
}

void HTTPMServer::DestroyInstance() { g_multicastServer.Destroy(); }

int HTTPMServer::StartHTTPMUServer(VXLString* address, int port) {
  if (address == nullptr || VXLReadSelectedNetIfInfo(address) == nullptr) {
    VXLDebugPrint(2, u"[HTTPMServer::StartHTTPMServer]--pRetreivedNetIfInfo is NULL \n");
    return -1;
  }
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, VXLGetProtocolBearer());
  if (s == -1) return -1;
  const int one = 1;
  VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one);
  if (!VXLSocketBind(s, VXL_AF_INET, port, 0)) {
    VXLDebugPrint(2, u"[HTTPMServer::StartHTTPMServer] VXLSocketBind failed");
    ::VXLCloseSocket(s);
    return -1;
  }
  VXLString group(port == 7900 ? u"239.255.255.246" : u"239.255.255.250");
  std::uint32_t membership[2] = {VXLSocketStringToIP(&group), VXLSocketStringToIP(address)};
  if (!VXLSocketSetOpt(s, VXL_IPPROTO_IP, VXL_SO_IP_ADD_MEMBERSHIP, membership, sizeof membership) ||
      !vxl_http::RestrictToInterface(s, membership[1])) {
    VXLDebugPrint(2, u"[HTTPMServer::StartHTTPMServer] SetSock option VXL_SO_IP_ADD_MEMBERSHIP failed");
    ::VXLCloseSocket(s);
    return -1;
  }
  if (!VXLRegisterAsyncSelect(s, HTTPMServerCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE)) {
    VXLDebugPrint(2, u"[HTTPMServer::StartHTTPMServer] VXLRegisterAsyncSelect failed");
    vxl_http::ForgetInterface(s);
    ::VXLCloseSocket(s);
    return -1;
  }
  VXLSocketExemptFromMonitor(s);
  AddSocketInterface(s, address);
  return s;
}

void HTTPMServer::StopHTTPMUServer(int socket) {
  if (socket == -1) {
    VXLDebugPrint(2, u"[HTTPMServer::StopHTTPMUServer]-- invalid Socket fd");
    return;
  }
  ::VXLCloseSocket(socket);
  vxl_http::ForgetInterface(socket);
  if (VXLString* address = GetInterfaceAddress(socket)) VXLRemoveInterfaceMappings(address);
  RemoveSocketInterface(socket);
}

void HTTPMServer::HTTPMServerCallback(int socket, int type, int event, int error) {
  if (type != 0 || error != 0 || socket == -1 || event != VXL_SOCKET_EVENT_READ) return;
  HTTPUDP::ProcessHTTPUDPPacket(socket, 1, GetInstance()->GetInterfaceAddress(socket));
}

// ---- UDP intake ----

int HTTPUDP::ProcessHTTPUDPPacket(int socket, int multicast, VXLString* interfaceAddress) {
  char buffer[4096] = {};
  VXLSocketAddress sender{};
  bool ours = true;
  const int received = vxl_http::ReceiveDatagram(socket, buffer, 4095, &sender, &ours);
  if (received <= 0) {
    VXLDebugPrint(2, u"[HTTPUDP::ProcessHTTPUDPPacket] Socket Recv Failed!!!, ProcessHTTPUDPPacket Code %d \n",
                  VXLGetSocketError());
    return 0;
  }
  // A multicast server bound to the any-address also hears datagrams that arrived on other
  // interfaces; each interface's server answers only its own.
  if (!ours) return 1;
  if (interfaceAddress != nullptr) {
    VXLMapClientToInterface(DottedText(sender.address).get(), interfaceAddress);
  }
  return ProcessDatagram(socket, sender.address, static_cast<int>(sender.port), buffer, received, multicast);
}

int HTTPUDP::ProcessDatagram(int socket, std::uint32_t address, int port, const char* received, int length,
                             int multicast) {
  if (received == nullptr || length < 1) return 0;
  // A NUL would end the text early when the bytes are decoded; as on TCP it becomes a line
  // feed, so the rest of the message is still read (and judged) rather than cut off unseen.
  std::string copy(received, static_cast<std::size_t>(length));
  std::replace(copy.begin(), copy.end(), '\0', '\n');
  const char* bytes = copy.data();
  HTTPManager* manager = HTTPManager::GetInstance();
  manager->ExpireUdp(MonotonicMs(), kPartialExpiryMs, kMaxPartialMessages);
  // Only this server's partial message from this sender continues; a TCP record from the
  // same address and port is another conversation.
  HTTPData* data = manager->FindByPeer(address, port, socket);
  if (data != nullptr && (data->state == VXL_PARSE_DONE_LATER || data->state == VXL_PARSE_DONE_AT_ONCE)) {
    manager->RemoveData(data);
    data = nullptr;
  }
  if (data == nullptr) {
    auto link = std::make_unique<HTTPDatalink>(std::make_unique<HTTPData>(socket, address, port));
    data = link->data.get();
    manager->AddData(link.release());  // the registry owns the node from here
  }
  data->transport = multicast == 1 ? VXL_TRANSPORT_HTTPMU : VXL_TRANSPORT_HTTPU;

  const std::size_t size = static_cast<std::size_t>(length);
  if (data->state == VXL_PARSE_HEADER) {
    const int end = HTTPUtility::IdentifyHeaderEnd(data, bytes, length);
    const std::size_t headerPart = end < 0 ? size : static_cast<std::size_t>(end) + 1;
    if (static_cast<std::size_t>(data->headerBytes) + headerPart > vxl_http_wire::kMaxHeaderBytes) {
      manager->RemoveData(data);
      return 1;
    }
    data->AddPiece(bytes, static_cast<int>(headerPart), 0);
    if (end >= 0) {
      data->state = VXL_PARSE_BODY;
      data->AssembleHeader();
      data->contentLength = HTTPUtility::get_header_size(data->header.get());
      if (data->contentLength > static_cast<std::int64_t>(vxl_http_wire::kMaxBodyBytes)) {
        manager->RemoveData(data);
        return 1;
      }
      data->bodyKind = data->contentLength != 0 ? VXL_BODY_CONTENT_LENGTH : VXL_BODY_NONE;
      if (data->bodyKind == VXL_BODY_CONTENT_LENGTH) {
        if (headerPart < size) data->AddPiece(bytes + headerPart, static_cast<int>(size - headerPart), 1);
        if (data->bodyBytes >= data->contentLength) {
          data->AssembleBody();
          data->state = VXL_PARSE_DONE_AT_ONCE;
        }
      }
    }
  } else {
    if (static_cast<std::size_t>(data->bodyBytes) + size > vxl_http_wire::kMaxBodyBytes) {
      manager->RemoveData(data);
      return 1;
    }
    data->AddPiece(bytes, length, 1);
    if (data->bodyBytes >= data->contentLength) {
      data->AssembleBody();
      data->state = VXL_PARSE_DONE_LATER;
    }
  }
  if (data->bodyKind == VXL_BODY_NONE && data->state == VXL_PARSE_BODY) {
    data->state = VXL_PARSE_DONE_LATER;
    return DeliverMessage(data);
  }
  if (data->bodyKind != VXL_BODY_NONE && (data->state == VXL_PARSE_DONE_LATER || data->state == VXL_PARSE_DONE_AT_ONCE))
    return DeliverMessage(data);
  return 1;
}

int HTTPUDP::DeliverMessage(HTTPData* data) {
  auto info = std::make_unique<HTTPInfo>();
  info->SetSocket(data->socket);
  info->SetPeerAddress(data->peerAddress);
  info->SetPort(data->peerPort);
  // The record is removed below: its texts move over instead of being copied.
  info->SetHeader(std::move(data->header));
  info->SetTransportKind(data->transport);
  info->SetBodyKind(data->bodyKind);
  if (data->bodyKind != VXL_BODY_NONE && data->body != nullptr) info->SetBody(std::move(data->body));
  if (info->GetHeader()) VXLDebugPrint(8, u"HTTP UDP Header : %s \n", info->GetHeader()->GetBuffer());
  if (info->GetBody()) VXLDebugPrint(8, u"HTTP UDP Body  :  %s \n", info->GetBody()->GetBuffer());
  const int transport = data->transport;
  HTTPManager::GetInstance()->RemoveData(data);
  HTTPServerPacketHandlerManager::GetInstance()->Dispatch(info->GetHeader(), transport, info.get());
  return 1;
}
