// The server side of the local proxy link: the loopback acceptor, its reactor thread, and one
// handler per application connection with a thread of its own.
#pragma once

#include <ace/Acceptor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Task.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "NotifyCallback.h"
#include "zrx/ArchiveMsg.h"

class ZRX_AppHandler_Manager;
class ZRX_KVR_Wrapper;

// Frames on the accepted stream: receives with a time-out, sends whole.
class ZRX_Stream_Channel : public ZRX_Channel {
 public:
  explicit ZRX_Stream_Channel(ACE_SOCK_Stream& stream) : stream_(stream) {}
  int send(const void* bytes, int count, int timeout_ms) override;
  int recv(void* buffer, int size, int timeout_ms) override;

 private:
  ACE_SOCK_Stream& stream_;
};

class ZRX_App_Handler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
 public:
  using Base = ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>;
  ZRX_App_Handler();
  ~ZRX_App_Handler() override;

  int open(void* acceptor) override;
  // The connection thread: owns the handler and deletes it at its end.
  static void* svc(void* handler);

  using Response = std::unique_ptr<ZRX_Message>;
  // 0 with the response to send (or none), -1 to close the connection.
  int handle_msg(Response& response, ZRX_Message& request);
  int msgToWire(ZRX_Message* message);

  virtual int32_t onNotifyGPSN(ZRX_Peer_Info peer, uint8_t flag);
  virtual int32_t onNotifyPRCN(ZRX_Peer_Info peer, int32_t connection_id, uint16_t type, std::u16string appid);
  virtual int32_t onNotifyPDN(int32_t code);
  virtual void onNotifyPCN() {}
  virtual int32_t onNotifySMS(std::u16string source_group_id, std::u16string source_peer_id,
                              std::u16string target_group_id, std::u16string target_peer_id, std::u16string text,
                              std::u16string target_appid);
  virtual void onNotifyNetChange(uint16_t network_type);
  virtual int32_t onNotifyTN(std::u16string group_id);
  virtual int32_t onNotifyBTCP(const ZRX_Message_PR_TCP_Back_Connect_Nty& m);
  virtual int32_t onRequestUDP(const ZRX_Message_PR_UDP_Connect_Req& m);
  virtual int32_t onNotifyTURN(const ZRX_Message_PR_Turn_Connect_Nty& m);

  std::u16string getAppId() const;
  std::u16string getAddrText() const { return addr_text_; }
  void setStop() { stop_ = true; }

  // Which processes may use the link: those of this user (and root). Tests widen it.
  static void setAllowedUid(long uid);
  // Bound of one frame's write; an application that takes longer is dropped. Tests shorten it.
  static constexpr int kWriteTimeoutMs = 2000;
  static void setWriteTimeoutMs(int ms);
  // A connection that has not logged in this long after it was accepted is closed (checked
  // between requests: a log-in under way is not cut). Tests shorten it.
  static constexpr int kLoginDeadlineMs = 5000;
  static void setLoginDeadlineMs(int ms);

  struct Entry;

 private:
  int handle_version_msg(Response& out, ZRX_Message& m);
  int handle_login_msg(Response& out, ZRX_Message& m);
  int handle_logout_msg(Response& out, ZRX_Message& m);
  int handle_addgroup_msg(Response& out, ZRX_Message& m);
  int handle_removegroup_msg(Response& out, ZRX_Message& m);
  int handle_updateinfo_msg(Response& out, ZRX_Message& m);
  int handle_peerinfo_msg(Response& out, ZRX_Message& m);
  int handle_grouppeers_msg(Response& out, ZRX_Message& m);
  int handle_subnetpeers_msg(Response& out, ZRX_Message& m);
  int handle_send_sms_msg(Response& out, ZRX_Message& m);
  int handle_btcp_msg(Response& out, ZRX_Message& m);
  int handle_udp_msg(Response& out, ZRX_Message& m);
  int handle_turn_msg(Response& out, ZRX_Message& m);
  int handle_conninfo_msg(Response& out, ZRX_Message& m);
  // Whether a request may act: its AppID and peer id are this handler's own.
  bool actsForSelf(const std::u16string& appid, const std::u16string& peer_id) const;
  void notifyApp(const char* op, ZRX_Message& n);
  void connectionLoop();
  // Takes a place among the connections not logged in, making room when they are all taken
  // (see AppHandler.cpp); false when there is none to be had.
  bool admit();
  // Gives back the place among the connections not logged in (once).
  void identified();

  ZRX_Stream_Channel channel_;
  mutable std::mutex id_lock_;
  std::u16string appid_;
  std::u16string peer_id_;
  std::u16string addr_text_;
  std::atomic<bool> stop_{false};
  bool counted_ = false;  // holds a place among the connections not logged in
  // The following are read under the lock of the connections not logged in.
  uint32_t source_ = 0;               // the far end's IPv4 address
  std::atomic<bool> busy_{false};     // a request is being handled
  std::atomic<bool> evicted_{false};  // told to make room for a newer connection
  std::chrono::steady_clock::time_point opened_at_{};
  ZRX_Archive_Msg reader_;
  ZRX_Archive_Msg writer_;
  std::mutex send_lock_;
};

class ZRX_Reactive_Acceptor_App : public ACE_Acceptor<ZRX_App_Handler, ACE_SOCK_Acceptor> {
 public:
  ~ZRX_Reactive_Acceptor_App() override = default;
  int make_svc_handler(ZRX_App_Handler*& sh) override;
};

class ZRX_Reactive_Acceptor_Task_App : public ACE_Task_Base {
 public:
  ZRX_Reactive_Acceptor_Task_App(ACE_Thread_Manager* manager, ZRX_Reactive_Acceptor_App* acceptor)
      : ACE_Task_Base(manager), acceptor_(acceptor) {}
  ~ZRX_Reactive_Acceptor_Task_App() override = default;
  int svc() override;

 private:
  ZRX_Reactive_Acceptor_App* acceptor_;
};

// Owner uid of the local TCP connection whose far end is (peer address, peer port) as seen
// from (local address, local port), asked of the kernel; -1 when not found.
// Addresses are IPv4 in network byte order.
long zrx_peer_uid(uint32_t local_addr, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port);
