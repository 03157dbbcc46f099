// The client core: brings the remote-access client up and down in a fixed order (transport
// manager, firewall and NAT check, proxy link with log-in, group synchronisation, port
// mapping), answers the application's questions about groups and peers, hands connection work
// to the transport manager, and logs in again on a thread of its own when the link is lost.
//
// States: 1 idle, 2 starting, 3 checks and log-in, 4 running, 5 stopping.
// Start codes: -10 engine, -30/-31 transport manager, -60 network check, -50..-55 proxy link,
// -70 first group synchronisation, -99 not idle, -100 (inside init) network changed at log-in.
//
// Locks: the entry lock (init, terminate) before the state lock (start, stop) before the use
// lock (held shared by queries and connection operations, exclusively by the stop's teardown)
// before the config lock. Notifications to the application are made with none of them held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrx/Connection.h"
#include "zrx/PortMappingThread.h"
#include "zrx/ProxyClient.h"
#include "zrx/ProxyListener.h"
#include "zrx/Records.h"

// A start code as the application hears it (through init and presDisconNotify): -20 -1,
// -31 -2, -51 -3, -52 -4, -53 -5, -54 -9, -55 -8, -60 -6, -70 -10, -10/-30/-40/-50 -7.
int zrx_stub_app_code(int start_code);

// What the core tells the application. The base does nothing and answers 0.
class ZRX_Notify_Callback {
 public:
  virtual ~ZRX_Notify_Callback() = default;
  virtual int32_t reserved(uint32_t) { return 0; }
  virtual int32_t groupPeerStatusNotify(ZRX_Peer_Info) { return 0; }
  virtual int32_t peerConnNotify(ZRX_Peer_Info, uint32_t, uint16_t) { return 0; }
  virtual int32_t presDisconNotify(int32_t) { return 0; }
  virtual void presConNotify() {}
  virtual void smsNotify(std::u16string /*source group*/, std::u16string /*source peer*/,
                         std::u16string /*target group*/, std::u16string /*target peer*/, std::u16string /*text*/,
                         std::u16string /*target app id*/) {}
  virtual void netChangedNotify(int32_t) {}
  virtual int32_t terminateNotify() { return 0; }
};

// The core's outside dependencies that tests replace. Empty members take the product's own.
struct ZRX_Core_Seams {
  // Firewall and upload check plus NAT-type detection on the own record (zrx_check_network).
  std::function<int(ZRX_PR_Proxy_S&, const ZRX_Stub_Config&, ZRX_Peer_Info&)> check_network;
  // The port-mapping thread's mapping (addUpnpPortMapping) and its check (checkFW).
  std::function<int(std::string*, const std::string&, uint16_t, const std::string&, uint16_t*)> add_mapping;
  std::function<int(ZRX_PR_Proxy_S&, ZRX_Peer_Info&, const std::u16string&, uint16_t)> check_fw;
  // The removal of a mapping no longer used (deleteUpnpPortMapping).
  std::function<int(uint16_t, const std::string&)> delete_mapping;
  // A whole number of seconds from lo to hi for the re-login back-off.
  std::function<int(int lo, int hi)> random;
  // Monotonic seconds (the re-login thread's 60 s rule).
  std::function<int64_t()> now;
  // Called instead of waiting `seconds` in the re-login thread; the core checks its terminate
  // flag right after. Empty: a wait that terminate cuts short.
  std::function<void(int seconds)> pause;
};

class ZRX_KVR_Stub_Main : public ZRX_Proxy_Listener, private ZRX_Upnp_Core {
 public:
  enum : int32_t { IDLE = 1, STARTING = 2, CHECKING = 3, RUNNING = 4, STOPPING = 5 };
  static const char16_t* const VERSION;      // "0.2.2.2"
  static const char16_t* const SMS_VERSION;  // "0.2.0.0": the oldest peer that takes short messages

  ZRX_KVR_Stub_Main();
  ~ZRX_KVR_Stub_Main() override;
  ZRX_KVR_Stub_Main(const ZRX_KVR_Stub_Main&) = delete;
  ZRX_KVR_Stub_Main& operator=(const ZRX_KVR_Stub_Main&) = delete;

  static ZRX_KVR_Stub_Main& instance();

  // Before init only.
  void setSeams(ZRX_Core_Seams seams);

  // 0, -99, or a start code.
  int init(const ZRX_Stub_Config& config, ZRX_Notify_Callback* callback);
  void terminate();
  int32_t state() const override { return state_.load(); }
  bool reloginRunning() const;
  ZRX_Stub_Config config() const override;

  void handle_closed(int reason) override;
  void handle_notify_message(std::unique_ptr<ZRX_Message>& message) override;
  void network_changed(uint16_t network_type);
  int32_t peerConnNotify(int32_t id, int32_t type, const ZRX_Peer_Info& peer);

  // Operations on behalf of the application (codes in Interfaces of the internal interface).
  int getGroupPeerList(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out);
  int getPeerInfo(const std::u16string& peer_id, ZRX_Peer_Info& out, const std::u16string& group_id,
                  const std::u16string& appid);
  int getLocalPeerList(std::deque<ZRX_Peer_Info>& out);
  int getConnList(std::vector<ZRX_Conn_Info>& out, int& count);
  int connect(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& appid,
              int32_t* conn_id, int32_t* conn_type);
  int connect_udp(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& appid,
                  int32_t* conn_id, int32_t* conn_type);
  int connect_ex(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& appid,
                 int32_t* conn_id, int32_t* conn_type, uint16_t mask);
  int close(int32_t conn_id, int option);
  // Data frames (encrypt: 1 enciphers the frame); bytes sent or a negative code.
  int send(int32_t conn_id, const void* data, uint32_t len, int encrypt);
  int recv(int32_t conn_id, void* buf, uint32_t len, int timeout_ms);
  int sendSMS(const std::u16string& target_peer_id, const std::u16string& text, const std::u16string& group_id);
  int addGroup(ZRX_Group_Auth auth);
  int removeGroup(const std::u16string& group_id);

  // Dotted version comparison: the first differing part decides (a's minus b's).
  static int compareVersion(const std::u16string& a, const std::u16string& b);
  ZRX_Group_List& groups() override { return groups_; }

 private:
  struct UseGuard;
  int start(const ZRX_Stub_Config& config, ZRX_Notify_Callback* callback);
  void stop();
  int syncGroupPeerList(const std::u16string& group_id);
  bool networkChangedDuringLogin();
  void clearNetworkChange();
  void reloginProc();
  int relogin_attempt(const ZRX_Stub_Config& copy, ZRX_Notify_Callback* callback,
                      const std::vector<ZRX_Group_Auth>& auths, int& app_code);
  // False when terminate was signalled during the wait.
  bool waitSeconds(int seconds);
  void startUpnpThread();
  void joinUpnpThread();
  // The connection, or null with *rc -99 (not running) or -1 (no such id).
  ZRX_Connection* acquireConnection(int32_t conn_id, int* rc);
  enum class Way { BEST, UDP, MASK };
  int connectBy(Way way, uint16_t mask, const std::u16string& peer_id, const std::u16string& group_id,
                const std::u16string& appid, int32_t* conn_id, int32_t* conn_type);
  ZRX_Notify_Callback* callback() const { return callback_.load(); }
  std::u16string localAddress(const ZRX_Stub_Config& config) const;
  bool observedAddress(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& ip);
  bool listedPeer(const std::u16string& peer_id, const std::u16string& group_id);

  // ZRX_Upnp_Core
  void setUpnpRunning(bool running) override { upnp_running_ = running; }
  void upnpThreadEnded() override {}
  ZRX_Connection_Info getLocalInfo() override;
  void setLocalInfo(const ZRX_Connection_Info& record) override;
  int addMapping(std::string* ext_addr, const std::string& local_ip, uint16_t port, const std::string& description,
                 uint16_t* ext_port, uint32_t* granted) override;
  int deleteMapping(uint16_t ext_port, const std::string& description) override;
  ZRX_Upnp_Mapping& lastMapping() override { return upnp_mapping_; }
  int checkFW(ZRX_Peer_Info& own, const std::u16string& host, uint16_t port) override;
  int updatePeerInfo(const ZRX_Peer_Info& record, ZRX_PR_Proxy_S::Response& out) override;
  void pause(int ms) override;

  std::mutex entry_lock_;
  std::recursive_mutex state_lock_;
  std::shared_mutex use_lock_;
  mutable std::mutex config_lock_;
  ZRX_Stub_Config config_;
  ZRX_Group_List groups_;
  std::atomic<ZRX_Notify_Callback*> callback_{nullptr};
  std::atomic<int32_t> state_{IDLE};
  ZRX_Core_Seams seams_;

  // The re-login thread: at most one; terminate waits on `relogin_done_` until it has left.
  mutable std::mutex relogin_lock_;
  std::condition_variable relogin_done_;
  std::thread relogin_thread_;
  bool relogin_active_ = false;
  std::atomic<bool> terminate_{false};
  std::condition_variable wake_;  // cuts the re-login waits short on terminate

  std::thread upnp_thread_;
  std::atomic<bool> upnp_running_{false};
  // Used by the port-mapping thread only (one at a time: each is joined before the next).
  ZRX_Upnp_Mapping upnp_mapping_;

  std::mutex netchange_lock_;
  bool netchange_flag_ = false;
  uint16_t netchange_type_ = 0;
};
