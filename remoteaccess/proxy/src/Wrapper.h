// The proxy service's core: the PC's one peer id, which application joined which group, the
// peers of every joined group, and the road from applications to the presence sessions and
// from the sessions back to the applications.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "NotifyCallback.h"
#include "SessionManager.h"

// Per AppID, the groups the application has joined; an entry lives while it has a group.
class GrpIDsByAID_List {
 public:
  struct Entry {
    std::u16string appid;
    std::vector<std::u16string> groups;
  };
  void add(const std::u16string& appid, const std::u16string& group_id);
  // An empty group id drops the whole entry.
  void remove(const std::u16string& appid, const std::u16string& group_id);
  bool joined(const std::u16string& appid, const std::u16string& group_id) const;
  bool hasEntry(const std::u16string& appid) const;
  std::vector<std::u16string> groupsOf(const std::u16string& appid) const;
  bool groupInUse(const std::u16string& group_id) const;
  bool empty() const;
  std::list<Entry> copy() const;

 private:
  mutable std::mutex lock_;
  std::list<Entry> entries_;
};

class ZRX_KVR_Wrapper : public ZRX_Proxy_Listener {
 public:
  ZRX_KVR_Wrapper();
  ~ZRX_KVR_Wrapper() override;

  static ZRX_KVR_Wrapper& instance();

  int loginApp(ZRX_Peer_Info peer, const std::u16string& host, uint16_t port, const ZRX_Login_Credentials& cred);
  int logoutApp(const std::u16string& appid);
  int addGroup(const std::u16string& group_id, const ZRX_Login_Credentials& cred);
  int removeGroup(const std::u16string& group_id, const std::u16string& appid, uint8_t force);
  int updateInfo(const std::u16string& peer_id, const std::u16string& appid, ZRX_Peer_Info record);
  int getGroupPeers(const std::u16string& appid, const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out);
  int getPeerInfo(const std::u16string& group_id, const std::u16string& target_peer_id, const std::u16string& appid,
                  ZRX_Peer_Info& out);
  int getSubnetPeers(const std::u16string& group_id, const std::u16string& peer_id, std::deque<ZRX_Peer_Info>& out);
  int sendSMS(const std::u16string& group_id, const std::u16string& peer_id, const std::u16string& target_group_id,
              const std::u16string& target_peer_id, const std::u16string& appid, const std::u16string& text);
  int backTcpConnect(const ZRX_Message_KVR_PROXY_BTCP_Req& request, uint32_t& initiator);
  int udpConnectReq(const ZRX_Message_KVR_PROXY_UDP_Req& request, ZRX_Message_KVR_PROXY_UDP_Res& response);
  int udpConnectRes(const ZRX_Message_KVR_PROXY_UDP_Res& answer);
  int turnConnect(const ZRX_Message_KVR_PROXY_TURN_Req& request, ZRX_Message_KVR_PROXY_TURN_Res& response);
  int logConnInfo(const ZRX_Message_KVR_PROXY_Info_Connection_Nty& report);

  void network_changed(uint16_t network_type);
  void handle_closed(int reason) override;
  void handle_notify_message(std::unique_ptr<ZRX_Message>& message) override;

  void setAppCallback(ZRX_Notify_Callback* cb) { app_callback_ = cb; }
  void setServiceCallback(ZRX_Notify_Callback* cb) { service_callback_ = cb; }
  std::u16string ownPeerId() const;
  GrpIDsByAID_List& appGroups() { return app_groups_; }
  ZRX_Group_List& groupList() { return groups_; }
  PROXY_MGR& sessions() { return mgr_; }

 private:
  int fetchGroupPeers(const std::u16string& group_id);
  bool ownPeerIs(const std::u16string& peer_id) const;
  void setOwnPeerId(const std::u16string& id);

  GrpIDsByAID_List app_groups_;
  std::atomic<uint16_t> network_type_{0};
  mutable std::mutex own_lock_;  // the own peer id is read by every request
  std::u16string own_peer_id_;
  ZRX_Group_List groups_;
  PROXY_MGR mgr_;
  std::atomic<ZRX_Notify_Callback*> app_callback_{nullptr};
  std::atomic<ZRX_Notify_Callback*> service_callback_{nullptr};
  // Log-ins and group changes: a group's refresh from the server must not interleave with
  // another application's join of the same group, or the older list would drop its record.
  std::recursive_mutex lock_;
  // Readers of the group list never see a group between its removal and its refill.
  mutable std::shared_mutex refresh_;
};
