// HTTP over TCP, HTTPU and HTTPMU servers, UDP intake and the request-handler registry.
// Everything here runs on the socket event threads or on callers holding "VXLGlobalLock".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vxl/http/Callbacks.h>
#include <vxl/http/HTTPData.h>
#include <vxl/http/HTTPInfo.h>

// One registered request handler; the registry owns it once registered.
class HTTPServerPacketHandler : public VXLUncopyable {
 public:
  // Both texts are copied; the callback is taken over.
  HTTPServerPacketHandler(const VXLString* match, ProfileServerCallback* callback, const VXLString* description);
  ~HTTPServerPacketHandler() override;

  VXLString* GetURL() const { return m_match.get(); }
  void SetURL(const VXLString* match);
  VXLString* GetDescription() const { return m_description.get(); }
  ProfileServerCallback* GetCallback() const { return m_callback.get(); }
  void SetHandlerId(std::uint64_t id) { m_id = id; }
  std::uint64_t GetHandlerId() const { return m_id; }
  void SetServerType(int kind) { m_serverKind = kind; }
  int GetServerType() const { return m_serverKind; }

 private:
  int m_serverKind = -1;
  std::uint64_t m_id = 0;
  std::unique_ptr<ProfileServerCallback> m_callback;
  std::unique_ptr<VXLString> m_description;
  std::unique_ptr<VXLString> m_match;
};

class HTTPServerNetworkHandler : public VXLUncopyable {
 public:
  HTTPServerNetworkHandler(std::uint32_t idLow, ProfileNetworkNotificationCallback* callback);
  ~HTTPServerNetworkHandler() override;
  void SetId(std::uint64_t id) { m_id = id; }
  std::uint64_t GetId() const { return m_id; }
  ProfileNetworkNotificationCallback* GetCallback() const { return m_callback.get(); }

 private:
  std::uint64_t m_id;
  std::unique_ptr<ProfileNetworkNotificationCallback> m_callback;
};

class HTTPServerPacketHandlerManager : public VXLUncopyable {
 public:
  static constexpr std::uint64_t kFirstUdpCounter = 16777216;  // UDP ids start at 2^24 + 1

  static HTTPServerPacketHandlerManager* GetInstance();
  static void DestroyInstance();
  ~HTTPServerPacketHandlerManager() override;

  // The caller sets the server kind first; 0 for a kind other than 0, 1 or 2.
  std::uint64_t RegisterHandler(HTTPServerPacketHandler* handler);
  void UnregisterHandler(std::uint64_t id);
  HTTPServerPacketHandler* FindHandler(std::uint64_t id);
  // Transport 0 matches `subject` as the request path, 1 and 2 as the header text.
  int Dispatch(const VXLString* subject, int transport, HTTPInfo* info);
  int DispatchTcp(const VXLString* path, HTTPInfo* info);
  int DispatchUdp(const VXLString* header, int transport, HTTPInfo* info);
  // "/vxl_%d_" with the id's low word.
  static VXLString* MakeURL(std::uint64_t id);

 private:
  HTTPServerPacketHandlerManager() = default;
  static bool IsUdpId(std::uint64_t id);
  using Handlers = std::vector<std::unique_ptr<HTTPServerPacketHandler>>;
  Handlers m_tcp;  // in registration order
  Handlers m_udp;
  std::uint64_t m_tcpCounter = 1;
  std::uint64_t m_udpCounter = kFirstUdpCounter;
};

// {server socket, interface address} entries of a server, owned by the list.
class ServerInterfaceList {
 public:
  void Add(int socket, const VXLString* interfaceAddress);
  void Remove(int socket);
  VXLString* Find(int socket);  // the list's own text, or null
  std::vector<int> Sockets() const;

 private:
  struct Entry {
    int socket;
    std::unique_ptr<VXLString> address;
  };
  std::vector<Entry> m_entries;
};

class HTTPTServer : public VXLUncopyable {
 public:
  static HTTPTServer* GetInstance();
  static void DestroyInstance();
  ~HTTPTServer() override;

  int StartHTTPTServer(VXLString* interfaceAddress, int port);
  void StopHTTPTServer(int socket);
  std::uint64_t AddNetworkNotificationHandler(HTTPServerNetworkHandler* handler);
  void RemoveNetworkNotificationHandler(std::uint64_t id);
  VXLString* GetInterfaceAddress(int socket) { return m_interfaces.Find(socket); }
  void AddSocketInterface(int socket, const VXLString* address) { m_interfaces.Add(socket, address); }
  void RemoveSocketInterface(int socket) { m_interfaces.Remove(socket); }

  // An accept event takes every connection waiting on the listener, at most kAcceptsPerEvent.
  static void HTTPTServerCallback(int socket, int type, int event, int error);
  static constexpr int kAcceptsPerEvent = 64;
  // Connections of one peer address whose request is not whole yet (silent ones included): past
  // this share of the 124 slots, its oldest one that has stayed silent for kSilentGraceMs makes
  // room. A connection accepted a moment ago is a burst's, whose request is on its way.
  static constexpr int kAwaitingPerPeer = 32;
  static constexpr std::int64_t kSilentGraceMs = 2000;
  static void HTTPServerAcceptCallback(int socket, int type, int event, int error);
  int ProcessHTTPTPacket(int socket);
  int HandlePacket(HTTPData* data);
  void SendErrorResponse(HTTPInfo* info, int code);
  void CloseConnection(int socket);
  int RegisterConnection(int socket);
  std::uint64_t NextNetworkHandlerId();
  // See CnC::VXLRunAfterRequest. Once work is found waiting when such a job ends, no job is
  // taken for kAfterRequestPauseMs.
  static bool RunAfterRequest(std::function<void()> job);
  static constexpr std::int64_t kAfterRequestPauseMs = 100;
  // How long a connection refused with a status is drained at most (see Lingering).
  static constexpr std::int64_t kLingerMs = 5000;

 private:
  HTTPTServer() = default;
  // One connection from the listener's queue: false when none was waiting or accept failed.
  static bool AcceptOne(int listener);
  // Whether a listener holds a connection not yet accepted, or an accepted connection other
  // than `socket` has bytes of a request not yet read: work this socket thread has waiting.
  bool OthersWaiting(int socket);
  void StopAwaiting(int socket);
  // Accepted connections whose request has not been handed to a handler yet, with the peer
  // that accept reported, oldest first; silent ones (no byte yet) too (socket threads, under
  // "VXLGlobalLock").
  struct Awaiting {
    int socket;
    std::uint32_t address;
    int port;
    std::int64_t acceptedMs;
  };
  const Awaiting* FindAwaiting(int socket) const;
  std::vector<Awaiting> m_awaiting;
  // A connection refused with a status (malformed or too large) whose client may still be
  // sending: its write side is shut and what arrives is dropped until the client closes, at
  // most kLingerMs and kMaxLingerBytes (socket threads, under "VXLGlobalLock").
  struct Lingering {
    int socket;
    std::int64_t untilMs;
    std::int64_t dropped;
  };
  static constexpr std::int64_t kMaxLingerBytes = 16 << 20;
  // How often, while connections linger, the deadline of a silent one is checked: it holds
  // whether or not the client sends.
  static constexpr int kLingerCheckMs = 250;
  // 1 when the connection stays to be drained, 0 when it is to be closed now.
  int Linger(int socket);
  int Drain(int socket);
  bool IsLingering(int socket) const;
  // Closes the lingering connections past their deadline; arms the next check while any is left.
  void EndOverdueLingering();
  void ArmLingerCheck();
  static void LingerCheckTick(int id, void* user, int zero);
  std::vector<Lingering> m_lingering;
  int m_lingerTimer = -1;
  // The connection to close so that a new one fits: a lingering one, else the oldest unfinished
  // one (silent or not) of the address holding the most; -1 when there is none.
  int OldestUnfinished();
  // The oldest connection of `address` past its kAwaitingPerPeer share that has nothing left
  // to read (its bytes, if any, were all read) and was accepted kSilentGraceMs ago or more; -1
  // when the peer is within its share or no connection of it has been silent that long.
  int OverPeerShare(std::uint32_t address);
  std::int64_t m_afterRequestOffUntilMs = 0;
  ServerInterfaceList m_interfaces;
  std::vector<std::unique_ptr<HTTPServerNetworkHandler>> m_networkHandlers;
  std::uint64_t m_networkHandlerCounter = 1;
};

class HTTPUServer : public VXLUncopyable {
 public:
  static HTTPUServer* GetInstance();
  static void DestroyInstance();
  int StartHTTPUServer(VXLString* interfaceAddress, int port);
  void StopHTTPUServer(int socket);
  VXLString* GetInterfaceAddress(int socket) { return m_interfaces.Find(socket); }
  void AddSocketInterface(int socket, const VXLString* address) { m_interfaces.Add(socket, address); }
  void RemoveSocketInterface(int socket) { m_interfaces.Remove(socket); }
  static void HTTPUServerCallback(int socket, int type, int event, int error);

 private:
  HTTPUServer() = default;
  ServerInterfaceList m_interfaces;
};

class HTTPMServer : public VXLUncopyable {
 public:
  static HTTPMServer* GetInstance();
  static void DestroyInstance();
  int StartHTTPMUServer(VXLString* interfaceAddress, int port);
  void StopHTTPMUServer(int socket);
  VXLString* GetInterfaceAddress(int socket) { return m_interfaces.Find(socket); }
  void AddSocketInterface(int socket, const VXLString* address) { m_interfaces.Add(socket, address); }
  void RemoveSocketInterface(int socket) { m_interfaces.Remove(socket); }
  static void HTTPMServerCallback(int socket, int type, int event, int error);

 private:
  HTTPMServer() = default;
  ServerInterfaceList m_interfaces;
};

class HTTPUDP {
 public:
  // Partial messages of a sender are dropped after this long, and beyond this many.
  static constexpr std::int64_t kPartialExpiryMs = 10000;
  static constexpr int kMaxPartialMessages = 64;

  // 1 read (delivered or waiting), 0 nothing read.
  static int ProcessHTTPUDPPacket(int socket, int multicast, VXLString* interfaceAddress);
  // The socket-free part: one datagram from `address`:`port`.
  static int ProcessDatagram(int socket, std::uint32_t address, int port, const char* bytes, int length, int multicast);
  static int DeliverMessage(HTTPData* data);
};
