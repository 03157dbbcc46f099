// A presence server for tests, on 127.0.0.1: answers log-ins (first and further applications),
// group joins and leaves, peer lists, peer-record updates, short messages and line checks from
// the members it has seen, and lets the test send notifications, redirect log-ins and close
// sessions. Connection requests (back-connect, UDP, TURN) get fixed answers. Frames are
// enciphered with the process's key, as the proxy service's are.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrx/Messages.h"

namespace zrxtest {

class PresenceServer {
 public:
  // The connection key the server hands out for a back-connect request.
  static constexpr uint32_t kBrokerInitiator = 777;

  PresenceServer();
  // Listening on bind_ip (any address of the caller's namespace), on port (0: a free one).
  PresenceServer(const std::string& bind_ip, uint16_t port);
  ~PresenceServer();
  PresenceServer(const PresenceServer&) = delete;
  PresenceServer& operator=(const PresenceServer&) = delete;

  uint16_t port() const { return port_; }

  // Every log-in (first or further application) and group join from now on is answered with
  // -63 and this address.
  void redirectTo(const std::u16string& host, uint16_t port);
  // The result of every log-in answer that is not a redirection (0 by default).
  void setLoginResult(int32_t code);
  // Requests are recorded but never answered (a server that went quiet).
  void setSilent(bool silent);
  // The mapped address the log-in answers carry.
  void setMappedIp(const std::u16string& ip);
  // Brokering between the sessions, as the transport manager needs it: each session's observed
  // source address becomes its mapped address (in the log-in answer and its member record); a
  // UDP request (13) goes to the target's session and the target's answer back to the
  // requester; a back-connect request (14) reaches the target as a notice carrying the
  // requester's initiator; a relay request (16) gets a fresh token and relay_host:relay_port,
  // and the target a notice of both, and a log-in is announced to the group's other sessions.
  // Requests for a peer without a session keep the fixed answers.
  void enableBrokering(const std::u16string& relay_host, uint16_t relay_port);

  struct Received {
    int connection;
    uint16_t id;
    uint16_t kind;
    std::shared_ptr<ZRX_Message> message;  // shared: tests copy the list
  };
  std::vector<Received> received() const;
  size_t countOf(uint16_t id) const;
  // Waits until the predicate holds over what was received (at most timeout_ms); its result.
  bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred, int timeout_ms = 20000) const;
  bool waitForCount(uint16_t id, size_t n, int timeout_ms = 20000) const;

  // Members the server knows, per group.
  std::vector<ZRX_Source_Peer_Info_V2> members(const std::u16string& group_id) const;

  // Sends a message on one connection (index in accept order) or on all open ones.
  int send(int connection, ZRX_Message& message);
  int sendToAll(ZRX_Message& message);
  size_t connectionCount() const;
  // Waits until the session on that connection has ended (at most timeout_ms).
  bool waitClosed(int connection, int timeout_ms = 20000) const;
  // Closes every session from the server's side.
  void closeAll();

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection* c);
  void answer(Connection* c, ZRX_Message& m);
  void addMember(const ZRX_Source_Peer_Info_V2& peer);
  void removeMember(const std::u16string& group_id, const std::u16string& peer_id, const std::u16string& appid);
  // The open session of a logged-in peer; null when it has none.
  Connection* sessionOf(const std::u16string& peer_id);
  // True when the message was brokered (sent on to another session).
  bool broker(Connection* c, ZRX_Message& m);
  // Records the session's log-in; when brokering, the sessions of the group that logged in
  // before it, to be told of it (status notice 64, as a presence server does) so they can reach it.
  std::vector<Connection*> logIn(Connection* c, const ZRX_Source_Peer_Info_V2& peer, bool brokering);
  void announce(const std::vector<Connection*>& to, const ZRX_Source_Peer_Info_V2& peer);
  // One frame at a time on a session; the write's result.
  int sendOn(Connection* c, ZRX_Message& m);
  void init(const std::string& bind_ip, uint16_t port);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Received> received_;
  std::vector<ZRX_Source_Peer_Info_V2> members_;
  std::u16string redirect_host_;
  uint16_t redirect_port_ = 0;
  std::u16string mapped_ip_ = u"198.51.100.7";
  int32_t login_result_ = 0;
  bool silent_ = false;
  bool stopping_ = false;
  bool brokering_ = false;
  std::u16string relay_host_;
  uint16_t relay_port_ = 0;
  uint32_t next_seq_ = 50000;
  uint32_t next_token_ = 1;
  // A forwarded UDP request: the sequence number on the target's session -> the requester.
  struct Forwarded {
    Connection* requester;
    uint32_t seq;
  };
  std::vector<std::pair<uint32_t, Forwarded>> forwarded_;
};

}  // namespace zrxtest
