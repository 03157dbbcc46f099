// One session of the proxy service with one presence server: connection, first log-in with
// redirections, further applications' log-ins, requests paired with answers by sequence
// number, line check, isolation check and a receive thread that feeds the listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrx/Messages.h"
#include "zrx/ProxyListener.h"
#include "zrx/Records.h"
#include "zrx/RequestLink.h"
#include "zrx/Socket.h"

// Which applications are logged in to which groups through one session.
class AIDsByGrpID_List {
 public:
  void add(const std::u16string& group_id, const std::u16string& appid);
  void remove(const std::u16string& group_id, const std::u16string& appid);
  bool hasGroup(const std::u16string& group_id) const;
  // With an empty group id: the application is in any group.
  bool has(const std::u16string& group_id, const std::u16string& appid) const;
  std::u16string firstGroup() const;
  void forEachGroup(const std::function<void(const std::u16string&)>& visit) const;
  size_t count() const;
  void clear();

 private:
  struct Entry {
    std::u16string group_id;
    std::vector<std::u16string> appids;
  };
  mutable std::mutex lock_;
  std::list<Entry> entries_;
};

// The credentials of an application's log-in or group join.
struct ZRX_Login_Credentials {
  uint16_t auth_type = 2;
  std::u16string token, token_secret, email, appid, guid;
};

class ZRX_PR_Proxy_P : public ZRX_Request_Link<ZRX_CAT_PR> {
 public:
  enum : int32_t {
    STATUS_IDLE = 1,
    STATUS_CONNECTING = 2,
    STATUS_STOPPING = 3,
    STATUS_CLOSED = 4,
    STATUS_CONNECTED = 5,
    STATUS_LOGGED_IN = 6
  };
  static constexpr int LINECHECK_SECONDS = 60;

  ZRX_PR_Proxy_P();
  // Tests replace the clock to reach the line check and isolation.
  explicit ZRX_PR_Proxy_P(Clock clock);
  ~ZRX_PR_Proxy_P() override;
  ZRX_PR_Proxy_P(const ZRX_PR_Proxy_P&) = delete;
  ZRX_PR_Proxy_P& operator=(const ZRX_PR_Proxy_P&) = delete;

  void setListener(ZRX_Proxy_Listener* listener) { listener_ = listener; }

  int init(const std::u16string& host, uint16_t port, ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred);
  void terminate();

  int loginApp(const ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred, std::u16string& redirect_host,
               uint16_t& redirect_port);
  int getGroupPeers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out);
  int getSubnetPeers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out);
  int tcpBackConnect(const ZRX_Message_PR_TCP_Back_Connect_Req& request, Answer& out);
  int turnConnect(const ZRX_Message_PR_Turn_Connect_Req& request, Answer& out);
  int udpConnectRequest(const ZRX_Message_PR_UDP_Connect_Req& request, Answer& out);
  int udpConnectResponse(const ZRX_Message_PR_UDP_Connect_Res& answer);
  int linecheck();
  int updatePeerInfo_v2(const ZRX_Peer_Info& record);
  int logConnInfo(const ZRX_Message_INFO_Connection_Nty_V2& report);
  int addGroup(const std::u16string& group_id, const ZRX_Login_Credentials& cred, std::u16string& redirect_host,
               uint16_t& redirect_port);
  int removeGroup(const std::u16string& group_id, const std::u16string& appid);
  int sendSMS(const std::u16string& group_id, const std::u16string& target_peer_id,
              const std::u16string& target_group_id, const std::u16string& appid, const std::u16string& text);

  std::u16string serverHost() const;
  uint16_t serverPort() const;
  std::u16string sessionKey() const;
  const AIDsByGrpID_List& applications() const { return apps_; }

 private:
  int connect();
  int login(ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred, Answer& answer);
  // The base request, and an answer of another class under our number is refused (-1).
  int request(const char* op, ZRX_Message& message, uint32_t seq, Answer& out, int send_failure = -1);
  void closeSocket() override;
  void beforeRead() override;
  void deliverNotify(Answer& message) override;
  void linkLost(bool isolated) override;
  void reset();
  // Sends a copy of the caller's request under a new number and the session's own peer id.
  template <class Req>
  int requestAsOwn(const char* op, const Req& in, Answer& out);
  int peerList(const char* op, ZRX_Message_PR_Req& req, std::deque<ZRX_Peer_Info>& out);

  std::recursive_mutex session_lock_;
  std::atomic<ZRX_Proxy_Listener*> listener_{nullptr};
  mutable std::mutex server_lock_;
  std::u16string server_host_;
  uint16_t server_port_ = 0;
  std::u16string own_peer_id_;
  AIDsByGrpID_List apps_;
};

// Resolves a host name to dotted IPv4 text, up to attempts tries about a second apart;
// empty when it cannot be resolved.
std::u16string zrx_resolve_host(const std::u16string& host, int attempts);
