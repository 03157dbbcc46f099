// Peer, group, configuration and connection records of the remote-access client.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "zrx/PeerInfoV2.h"

class ZRX_Peer_Info {
 public:
  ZRX_Peer_Info() = default;
  // A record the proxy service sent: upload speed stays 0, is_fw only when element 11 is 1.
  explicit ZRX_Peer_Info(const ZRX_Source_Peer_Info_V2& record);
  ZRX_Peer_Info(const ZRX_Peer_Info&) = default;
  ZRX_Peer_Info& operator=(const ZRX_Peer_Info&) = default;
  virtual ~ZRX_Peer_Info() = default;

  // A record a peer sent about itself: every carried field, upload speed included.
  void assignFromSourceV2(const ZRX_Source_Peer_Info_V2& record);

  std::u16string getGroupId() const { return group_id; }
  std::u16string getPeerId() const { return peer_id; }
  std::u16string getLocalIp() const { return local_ip; }
  std::u16string getMappedIp() const { return mapped_ip; }
  std::u16string getUpnpExternalIp() const { return nat_ip; }
  std::u16string getAppId() const { return appid; }
  std::u16string getVersion() const { return version; }
  void setGroupId(const std::u16string& v) { group_id = v; }
  void setMappedIp(const std::u16string& v) { mapped_ip = v; }
  void setAppId(const std::u16string& v) { appid = v; }
  void setVersion(const std::u16string& v) { version = v; }

  uint8_t peer_status = 1;  // 1 on line
  std::u16string group_id;
  std::u16string peer_id;
  uint8_t dev_type = 0;
  uint8_t os_type = 0;
  uint8_t nat_type = 0;
  std::u16string local_ip;
  uint16_t service_port = 0;
  std::u16string mapped_ip;
  uint16_t mapped_port = 0;
  std::u16string nat_ip;
  uint16_t nat_port = 0;
  uint32_t upload_speed = 0;
  uint8_t is_fw = 1;
  uint16_t network_type = 0;
  std::u16string appid;
  std::u16string version;

 private:
  void copy_carried(const ZRX_Source_Peer_Info_V2& record);
};

class ZRX_Group_Info {
 public:
  ZRX_Group_Info() = default;
  explicit ZRX_Group_Info(const std::u16string& group_id) : group_id_(group_id) {}
  ZRX_Group_Info(const ZRX_Group_Info&) = default;
  // Takes the other's id, then offers each of its peers to updatePeer.
  ZRX_Group_Info& operator=(const ZRX_Group_Info& other);
  virtual ~ZRX_Group_Info() = default;

  std::u16string getGroupId() const { return group_id_; }
  void getPeers(std::deque<ZRX_Peer_Info>& out) const;
  // 0: added as a new member; -1: refused (off line) or refreshed in place.
  int32_t updatePeer(const ZRX_Peer_Info& peer);
  // Drops the peers with this id and app id (any app id when empty); the rest keep their order.
  void removePeer(const std::u16string& peer_id, const std::u16string& app_id);
  int32_t getPeer(const std::u16string& peer_id, const std::u16string& app_id, ZRX_Peer_Info& out) const;
  void setNetworkType(const std::u16string& peer_id, uint16_t network_type);
  size_t size() const { return peers_.size(); }
  void clear() { peers_.clear(); }

 private:
  std::u16string group_id_;
  std::deque<ZRX_Peer_Info> peers_;
};

class ZRX_Group_List {
 public:
  virtual ~ZRX_Group_List() = default;

  int32_t updatePeerInfo(const std::u16string& group_id, const ZRX_Peer_Info& peer);
  int32_t removeGroup(const std::u16string& group_id);
  int32_t removePeer(const std::u16string& group_id, const std::u16string& peer_id, const std::u16string& app_id);
  int32_t getPeerInfo(const std::u16string& group_id, const std::u16string& peer_id, const std::u16string& app_id,
                      ZRX_Peer_Info& out) const;
  int32_t getGroupPeers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out) const;
  void getGroupIds(std::vector<std::u16string>& out) const;
  void setNetworkType(const std::u16string& peer_id, uint16_t network_type);
  void removeAllGroups();

 private:
  mutable std::recursive_mutex lock_;
  std::deque<ZRX_Group_Info> groups_;
};

class ZRX_Group_Auth {
 public:
  ZRX_Group_Auth() = default;
  ZRX_Group_Auth(const std::u16string& group_id, uint16_t auth_type, const std::u16string& token,
                 const std::u16string& token_secret, const std::u16string& email, const std::u16string& appid,
                 const std::u16string& guid)
      : group_id(group_id),
        auth_type(auth_type),
        token(token),
        token_secret(token_secret),
        email(email),
        appid(appid),
        guid(guid) {}

  std::u16string group_id;
  uint16_t auth_type = 0;
  std::u16string token, token_secret, email, appid, guid;
};

// The configuration values, filled once from the Java configuration object.
struct ZRX_Stub_Settings {
  std::u16string presence_domain, stun_domain;
  uint16_t service_port = 0;
  std::u16string peer_id;
  uint16_t presence_port = 0, stun_port = 0;
  uint16_t log_level = 0;  // 1 to 5, turned into the log threshold by the client core
  uint32_t ctimeout_sec_tcp = 2, ctimeout_sec_udp = 3, ctimeout_sec_turn = 10;
  std::u16string log_path;
  uint16_t proxyport_app = 0;
  std::u16string group_id;  // the initial group and its credentials
  uint16_t auth_type = 2;
  std::u16string token, token_secret, email, appid, guid;
};

class ZRX_Stub_Config : public ZRX_Stub_Settings {
 public:
  virtual ~ZRX_Stub_Config() = default;

  // Stores the values and always appends the initial group's credentials.
  void set(const ZRX_Stub_Settings& values);
  // Appends unless a record of that group and app id is held.
  void addGroupAuth(const ZRX_Group_Auth& auth);
  bool findGroupAuth(const std::u16string& group_id, const std::u16string& app_id, ZRX_Group_Auth& out) const;
  bool hasGroupAuth(const std::u16string& group_id, const std::u16string& app_id) const;
  // Removes the group's records of that app id, or all of the group's when app id is empty.
  void removeGroupAuth(const std::u16string& group_id, const std::u16string& app_id);
  void getGroupAuthList(std::vector<ZRX_Group_Auth>& out) const;

  std::u16string getPresenceDomain() const { return presence_domain; }
  std::u16string getStunDomain() const { return stun_domain; }
  std::u16string getPeerId() const { return peer_id; }
  std::u16string getLogPath() const { return log_path; }
  std::u16string getGroupId() const { return group_id; }
  std::u16string getToken() const { return token; }
  std::u16string getTokenSecret() const { return token_secret; }
  std::u16string getEmail() const { return email; }
  std::u16string getAppId() const { return appid; }
  std::u16string getGuid() const { return guid; }

  std::deque<ZRX_Group_Auth> group_auths;  // every group joined, the initial one first
};

class ZRX_Connection_Info : public ZRX_Peer_Info {
 public:
  ZRX_Connection_Info();
  // Copies the peer part without status, upload speed, app id and version; no UDP socket.
  ZRX_Connection_Info(const ZRX_Connection_Info& other);
  ZRX_Connection_Info& operator=(const ZRX_Connection_Info& other) = default;

  std::u16string getTurnServerAddr() const { return turn_server_addr; }
  void setTurnServerAddr(const std::u16string& v) { turn_server_addr = v; }
  std::u16string getTurnToken() const { return turn_token; }
  void setTurnToken(const std::u16string& v) { turn_token = v; }
  std::u16string getNetworkKey() const { return network_key; }
  void setNetworkKey(const std::u16string& v) { network_key = v; }
  std::u16string getLocalNetworkKey() const { return local_network_key; }
  void setLocalNetworkKey(const std::u16string& v) { local_network_key = v; }
  std::u16string getNatNetworkKey() const { return nat_network_key; }
  void setNatNetworkKey(const std::u16string& v) { nat_network_key = v; }

  int32_t udp_socket = -1;
  std::u16string turn_server_addr;
  uint16_t turn_server_port = 0;
  std::u16string turn_token;
  uint32_t connection_id = 0;
  uint32_t initiator = 0;
  std::u16string network_key;
  timeval created{};
  std::u16string local_network_key;
  std::u16string nat_network_key;
  uint8_t reachable = 0;
};

class ZRX_Conn_Info {
 public:
  virtual ~ZRX_Conn_Info() = default;
  uint16_t conn_id = 0;
  uint8_t conn_type = 0;
  std::u16string remote_peer_id;
};
