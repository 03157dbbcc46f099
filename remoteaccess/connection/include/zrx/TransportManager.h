// The transport manager: owns every peer connection of the process, decides how to reach a
// peer (direct TCP, TCP opened back by the peer, reliable or plain UDP, the relay, and one more
// try over the relay) and answers the peers that reach us (accepted TCP, back-connect, UDP and
// relay notifications from the proxy link).
//
// States: 7 not initialised, 1 initialised, 2 starting, 3 started, 5 stopping, 6 stopped.
// Codes: -6 not started, -1006 wrong state, -2011 no way allowed, -3 allocation, -101 no answer
// from the peer, -301 STUN socket, a peer's refusal minus 100, an acceptor failure minus 1000,
// the last failure minus 2000, a handshake failure minus 6000, answering threads minus 30000.
//
// Every answering thread is counted before it starts and gives its count back on every path;
// terminate waits for them within a bound. Connections still in their handshake are shut down
// by tm_stop, so a silent peer holds nothing up.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zrx/Connection.h"
#include "zrx/MessagesProxy.h"
#include "zrx/PeerInitiators.h"
#include "zrx/ProxyListener.h"
#include "zrx/Records.h"
#include "zrx/StunMessage.h"

// The requests the manager sends to a remote peer through the proxy link (ZRX_PR_Proxy_S in the
// product; tests put a stand-in here). The same result conventions as the proxy client.
class ZRX_Transport_Link {
 public:
  using Response = std::unique_ptr<ZRX_Message>;
  virtual ~ZRX_Transport_Link() = default;
  virtual void setTransportListener(ZRX_Proxy_Listener* listener) = 0;
  virtual int tcpBackConnect(const ZRX_Message_KVR_PROXY_BTCP_Req& request, Response& out) = 0;
  virtual int udpConnectRequest(const ZRX_Message_KVR_PROXY_UDP_Req& request, Response& out) = 0;
  virtual int udpConnectResponse(const ZRX_Message_KVR_PROXY_UDP_Res& answer) = 0;
  virtual int turnConnect(const ZRX_Message_KVR_PROXY_TURN_Req& request, Response& out) = 0;
  virtual int logConnInfo(const ZRX_Message_KVR_PROXY_Info_Connection_Nty& report) = 0;
};

// What the client core tells the manager and hears from it.
struct ZRX_Transport_Hooks {
  // A connection a peer opened to us (the core's peerConnNotify).
  std::function<void(int32_t id, int32_t type, const std::u16string& target_app_id, const ZRX_Connection_Info&)>
      peer_conn_notify;
  // Whether a group is one of ours; a peer of another group is not announced.
  std::function<bool(const std::u16string& group_id)> is_our_group;
  // Whether ip is an address the presence server observed for that peer (its mapped address,
  // or its local one behind the same NAT); a back connection dials nothing else.
  std::function<bool(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& ip)>
      observed_address;
  // Whether the presence server lists that peer in that group; a relay notice names no address
  // of the peer, so it is taken only from a listed peer.
  std::function<bool(const std::u16string& peer_id, const std::u16string& group_id)> known_peer;
};

class ZRX_Transport_Manager : public ZRX_Proxy_Listener {
 public:
  enum : int32_t { NOT_INITIALISED = 7, INITIALISED = 1, STARTING = 2, STARTED = 3, STOPPING = 5, STOPPED = 6 };

  explicit ZRX_Transport_Manager(ZRX_Transport_Link* link);
  ~ZRX_Transport_Manager() override;
  ZRX_Transport_Manager(const ZRX_Transport_Manager&) = delete;
  ZRX_Transport_Manager& operator=(const ZRX_Transport_Manager&) = delete;

  // The process-wide manager over the proxy client.
  static ZRX_Transport_Manager& instance();

  void handle_closed(int reason) override;
  void handle_notify_message(std::unique_ptr<ZRX_Message>& message) override;

  int tm_init(int udp_secs, int tcp_secs, int turn_secs, ZRX_Connection_Info& local);
  int tm_start(ZRX_Connection_Info& local);
  int tm_stop();
  int terminate();
  int32_t state() const { return state_.load(); }

  void setHooks(ZRX_Transport_Hooks hooks);
  // The STUN server of the UDP ways.
  void setStunServer(const ZRX_StunAddress4& server);
  // The same from the configuration: stun_domain (a name or dotted address) and stun_port.
  // False when the name does not resolve (the server is left as it was).
  bool setStunServer(const ZRX_Stub_Settings& config);
  // How long terminate waits for the answering threads (milliseconds).
  void setTerminateBound(int ms) { terminate_bound_ms_ = ms; }

  void getLocalInfo(ZRX_Connection_Info& out) const;
  void setLocalInfo(const ZRX_Connection_Info& record);
  void setLocalPeerInfo(const ZRX_Peer_Info& peer);
  std::u16string localPeerId() const;

  uint32_t bestway(ZRX_Connection_Info& remote, uint32_t mask);
  int connect(const ZRX_Peer_Info& peer, int32_t* out_id, int32_t* out_type, const std::u16string& app_id,
              const std::u16string& target_app_id);
  int connect_udp(const ZRX_Peer_Info& peer, int32_t* out_id, int32_t* out_type, const std::u16string& app_id,
                  const std::u16string& target_app_id);
  int connect_ex(const ZRX_Peer_Info& peer, int32_t* out_id, int32_t* out_type, const std::u16string& app_id,
                 const std::u16string& target_app_id, uint16_t mask);
  int acquire_connection(ZRX_Connection_Info& remote, const std::u16string& app_id, const std::u16string& target_app_id,
                         uint32_t mask, bool mask_is_final);
  int release_connection(int32_t id, int arg);
  int acquire_back_connection(ZRX_Connection_Info& remote, uint32_t initiator, const std::u16string& requester_app_id,
                              const std::u16string& target_app_id, int strategy);

  ZRX_Connection_Set& connections() { return set_; }
  ZRX_Peer_Initiators& pendingInitiators() { return pending_; }
  int workers() const;

 private:
  struct Attempt;
  int tcp_acceptor_init();
  void tcp_acceptor_terminate();
  void tcp_acceptor_work();
  void answer_accepted(std::unique_ptr<ZRX_Connection_TCP> conn, uint32_t from);
  // A place among the accepted handshakes under way for a connection from address `from`;
  // false when all places, or that address's share, are taken.
  bool admit_handshake(uint32_t from);
  void handshake_ended(uint32_t from);
  void back_connect_proc(ZRX_Connection_Info record, uint32_t initiator, int strategy, std::u16string requester_app_id,
                         std::u16string target_app_id);
  void udp_listen(std::unique_ptr<ZRX_Message_KVR_PROXY_UDP_Req> request);
  // Starts fn on a detached thread counted as a worker; false when it could not start.
  bool start_worker(std::function<void()> fn);
  void worker_done();
  void announce(int32_t id, const std::u16string& target_app_id, const ZRX_Connection_Info& record);
  // Whether a notice may send us to ip (the presence server saw it for that peer), and whether
  // a notice's peer is listed in its group; each true when the core gave no such hook.
  bool address_seen(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& ip);
  bool peer_listed(const std::u16string& peer_id, const std::u16string& group_id);

  // The dialling ways; each leaves a connection in attempt.conn or a code in attempt.code.
  void try_tcp(Attempt& a);
  void try_back_tcp(Attempt& a);
  // The UDP request to the peer and its answer: 0 with the address to punch towards, or a code.
  int udp_request(Attempt& a, const std::u16string& mode, const ZRX_StunAddress4& advertised, const char* what,
                  sockaddr_in* target, std::u16string* ip, uint16_t* port);
  void try_udp(Attempt& a);
  void try_plain_udp(Attempt& a);
  void try_turn(Attempt& a);
  bool back_connection_check(Attempt& a);
  // With no connection of its own, waits (TCP time limit) for the back connection asked for.
  bool await_back_connection(Attempt& a);
  int finish_connection(Attempt& a);
  int handshake_tracked(ZRX_Connection* conn, uint32_t* initiator, const std::u16string& app_id,
                        const std::u16string& target_app_id, const std::u16string& group_id);
  int open_stun_socket(int* sock, ZRX_StunAddress4* mapped, ZRX_StunAddress4* local);

  ZRX_Transport_Link* link_;
  mutable std::recursive_mutex local_lock_;
  ZRX_Connection_Info local_;
  std::atomic<int32_t> state_{NOT_INITIALISED};
  ZRX_Connection_Set set_;
  ZRX_Peer_Initiators pending_;
  ZRX_Acceptor_TCP acceptor_;
  std::thread acceptor_thread_;
  std::atomic<bool> acceptor_stop_{false};
  mutable std::mutex workers_lock_;
  std::condition_variable workers_changed_;
  int workers_ = 0;
  int tcp_secs_ = 2, udp_secs_ = 3, turn_secs_ = 10;
  static constexpr int kPlainUdpSecs = 3;
  int terminate_bound_ms_ = 10000;
  std::mutex hooks_lock_;
  ZRX_Transport_Hooks hooks_;
  ZRX_StunAddress4 stun_server_;
  // Connections in their handshake, shut down by tm_stop so that a silent peer ends at once.
  std::mutex handshaking_lock_;
  std::set<ZRX_Connection*> handshaking_;
  // Accepted connections still in their handshake: in all and by remote IPv4 address.
  std::mutex admitted_lock_;
  int admitted_ = 0;
  std::map<uint32_t, int> admitted_by_address_;
};
