// The presence-server sessions of the proxy service: applications that share a server share
// one session; requests go to the session that serves their group.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "PresenceSession.h"
#include "zrx/ByteStream.h"

// Shared owner of one session; the last copy destroys it (and thereby terminates it).
template <class T>
class ZRX_Smart_Ptr {
 public:
  ZRX_Smart_Ptr() = default;
  explicit ZRX_Smart_Ptr(T* object) : object_(object) {
    lock_ = new (std::nothrow) std::mutex;
    count_ = new (std::nothrow) long(1);
    if (!lock_ || !count_) {
      delete lock_;
      delete count_;
      delete object_;
      lock_ = nullptr;
      count_ = nullptr;
      object_ = nullptr;
      ZRX_Exception::throw_error(-1, u"not enought memory");
    }
  }
  ZRX_Smart_Ptr(const ZRX_Smart_Ptr& other) { share(other); }
  ZRX_Smart_Ptr& operator=(const ZRX_Smart_Ptr& other) {
    if (this != &other && other.object_ != object_) {
      release();
      share(other);
    }
    return *this;
  }
  virtual ~ZRX_Smart_Ptr() { release(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const ZRX_Smart_Ptr& other) const { return object_ == other.object_; }
  long use_count() const {
    if (!lock_) return 0;
    std::lock_guard<std::mutex> g(*lock_);
    return *count_;
  }

  void release() {
    if (!object_) return;
    bool last;
    {
      std::lock_guard<std::mutex> g(*lock_);
      last = --*count_ == 0;
    }
    if (last) {
      delete object_;
      delete count_;
      delete lock_;
    }
    object_ = nullptr;
    count_ = nullptr;
    lock_ = nullptr;
  }

 private:
  void share(const ZRX_Smart_Ptr& other) {
    if (!other.object_) return;
    std::lock_guard<std::mutex> g(*other.lock_);
    ++*other.count_;
    object_ = other.object_;
    count_ = other.count_;
    lock_ = other.lock_;
  }

  std::mutex* lock_ = nullptr;
  long* count_ = nullptr;
  T* object_ = nullptr;
};

using ZRX_Session_Ptr = ZRX_Smart_Ptr<ZRX_PR_Proxy_P>;

class PROXY_MGR {
 public:
  PROXY_MGR() = default;
  ~PROXY_MGR();

  void set_server(const std::u16string& host, uint16_t port);
  std::atomic<ZRX_Proxy_Listener*> listener{nullptr};  // written by the owner before a log-in

  int login(ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred);
  int add_group(ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred);
  int remove_group(const std::u16string& group_id, const std::u16string& appid);
  int update_info(ZRX_Peer_Info& peer);
  int group_peers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out);
  int subnet_peers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out);
  int log_conn_info(const ZRX_Message_INFO_Connection_Nty_V2& report);
  int send_sms(const std::u16string& group_id, const std::u16string& target_peer_id,
               const std::u16string& target_group_id, const std::u16string& appid, const std::u16string& text);
  int d2d_back_tcp(const ZRX_Message_PR_TCP_Back_Connect_Req& request, ZRX_PR_Proxy_P::Answer& out);
  int d2d_turn(const ZRX_Message_PR_Turn_Connect_Req& request, ZRX_PR_Proxy_P::Answer& out);
  int d2d_udp_req(const ZRX_Message_PR_UDP_Connect_Req& request, ZRX_PR_Proxy_P::Answer& out);
  int d2d_udp_res(const std::u16string& group_id, const ZRX_Message_PR_UDP_Connect_Res& answer);
  void reset();

  size_t sessionCount() const;
  // Session keys in set order (tests look at where sessions went).
  std::vector<std::u16string> sessionKeys() const;

 private:
  int findByGroup(const std::u16string& group_id, ZRX_Session_Ptr& out) const;
  int findByServer(const std::u16string& host, uint16_t port, ZRX_Session_Ptr& out) const;
  int bringUp(const char* op, const std::u16string& host, uint16_t port, ZRX_Peer_Info& peer,
              const ZRX_Login_Credentials& cred);
  int join(const char* op, bool add_group, ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred);
  // Forwarding: the session of the group, found under the lock and used without it.
  bool forward(const char* op, const std::u16string& group_id, ZRX_Session_Ptr& out) const;

  std::u16string host_;
  uint16_t port_ = 0;
  mutable std::recursive_mutex lock_;
  std::vector<ZRX_Session_Ptr> sessions_;
  // sessions_.size(), read without the lock: the proxy's status must not wait out a bring-up.
  std::atomic<size_t> count_{0};
};
