/*
 * Converts peers to and from their wire record and keeps them in groups, beside the stub's group
 * credentials and the connection record. ZRX_Group_List finds a group by id and delegates to
 * ZRX_Group_Info, which matches peers by peer id and app id together. The list takes its recursive
 * mutex in each method, while ZRX_Group_Info and ZRX_Stub_Config take no lock, so direct users
 * must serialize access themselves. Lookups copy results out, so callers hold no references into
 * the shared containers.
 */
#include "zrx/Records.h"

#include <algorithm>

// ---- peer record <-> wire record ----

ZRX_Source_Peer_Info_V2 ZRX_Source_Peer_Info_V2::fromPeerInfo(const ZRX_Peer_Info& peer) {
  // peer_status and upload_speed are not filled in here, so a round trip through the record does
  // not preserve them.
  ZRX_Source_Peer_Info_V2 r;
  r.peer_id = peer.peer_id;
  r.group_id = peer.group_id;
  r.mapped_ip = peer.mapped_ip;
  r.mapped_port = peer.mapped_port;
  r.local_ip = peer.local_ip;
  r.service_port = peer.service_port;
  r.nat_ip = peer.nat_ip;
  r.nat_port = peer.nat_port;
  r.dev_type = peer.dev_type;
  r.nat_type = peer.nat_type;
  r.is_fw = peer.is_fw != 0 ? 1 : 0;
  r.os_type = peer.os_type;
  // Only the low byte is carried: 0x0102 becomes 0x02.
  r.network_type = static_cast<uint8_t>(peer.network_type & 0xFF);
  r.appid = peer.appid;
  r.version = peer.version;
  return r;
}

// Holds the fields both conversions treat alike. is_fw, peer_status and upload_speed are left out
// because the callers handle them differently.
void ZRX_Peer_Info::copy_carried(const ZRX_Source_Peer_Info_V2& r) {
  peer_id = r.peer_id;
  group_id = r.group_id;
  mapped_ip = r.mapped_ip;
  mapped_port = r.mapped_port;
  local_ip = r.local_ip;
  service_port = r.service_port;
  nat_ip = r.nat_ip;
  nat_port = r.nat_port;
  dev_type = r.dev_type;
  nat_type = r.nat_type;
  os_type = r.os_type;
  network_type = r.network_type;
  appid = r.appid;
  version = r.version;
}

ZRX_Peer_Info::ZRX_Peer_Info(const ZRX_Source_Peer_Info_V2& record) {
  copy_carried(record);
  // Only exactly 1 counts as set here, while assignFromSourceV2 takes any nonzero value: a record
  // holding 2 gives 0 here and 1 there.
  is_fw = record.is_fw == 1 ? 1 : 0;
}

void ZRX_Peer_Info::assignFromSourceV2(const ZRX_Source_Peer_Info_V2& record) {
  // Status 1 is what ZRX_Group_Info::updatePeer requires, so a peer filled this way can be stored
  // in a group.
  peer_status = 1;
  copy_carried(record);
  upload_speed = record.upload_speed;
  is_fw = record.is_fw != 0 ? 1 : 0;
}

// ---- group ----

namespace {
// Both ids must be equal. An empty app id matches only an empty one here, unlike in the remove
// methods, where it stands for every app.
bool same_member(const ZRX_Peer_Info& p, const std::u16string& peer_id, const std::u16string& app_id) {
  return p.peer_id == peer_id && p.appid == app_id;
}
}  // namespace

ZRX_Group_Info& ZRX_Group_Info::operator=(const ZRX_Group_Info& other) {
  if (this == &other) return *this;
  group_id_ = other.group_id_;
  // Merges instead of replacing: peers already held stay, and those of other go through
  // updatePeer, which refuses any whose status is not 1.
  for (const auto& p : other.peers_) updatePeer(p);
  return *this;
}

void ZRX_Group_Info::getPeers(std::deque<ZRX_Peer_Info>& out) const {
  // Appends to out, so a caller that reuses the deque must clear it first.
  out.insert(out.end(), peers_.begin(), peers_.end());
}

int32_t ZRX_Group_Info::updatePeer(const ZRX_Peer_Info& peer) {
  // A result of 0 means the peer was added; -1 covers both this refusal and the replacement of a
  // held record below, so it does not by itself mean failure.
  if (peer.peer_status != 1) return -1;
  for (auto& held : peers_) {
    if (!same_member(held, peer.peer_id, peer.appid)) continue;
    if (held.peer_status == 1) {
      held = peer;
      return -1;
    }
    return 0;
  }
  peers_.push_back(peer);
  return 0;
}

void ZRX_Group_Info::removePeer(const std::u16string& peer_id, const std::u16string& app_id) {
  // The size is taken once, so each peer is visited exactly once although kept ones go to the
  // back. After the full circle the order is unchanged: A B C without B ends as A C.
  for (size_t n = peers_.size(); n > 0; --n) {
    ZRX_Peer_Info p = std::move(peers_.front());
    peers_.pop_front();
    bool drop = p.peer_id == peer_id && (app_id.empty() || p.appid == app_id);
    if (!drop) peers_.push_back(std::move(p));
  }
}

// out is written only on a match; on -1 it keeps its previous content.
int32_t ZRX_Group_Info::getPeer(const std::u16string& peer_id, const std::u16string& app_id, ZRX_Peer_Info& out) const {
  for (const auto& p : peers_) {
    if (same_member(p, peer_id, app_id)) {
      out = p;
      return 0;
    }
  }
  return -1;
}

void ZRX_Group_Info::setNetworkType(const std::u16string& peer_id, uint16_t network_type) {
  // Updates every entry of the peer, whatever its app id.
  for (auto& p : peers_)
    if (p.peer_id == peer_id) p.network_type = network_type;
}

// ---- group list ----

int32_t ZRX_Group_List::updatePeerInfo(const std::u16string& group_id, const ZRX_Peer_Info& peer) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& group : groups_)
    if (group.getGroupId() == group_id) return group.updatePeer(peer);
  // An unknown group id creates the group, so callers need not register groups first.
  ZRX_Group_Info group(group_id);
  int32_t rc = group.updatePeer(peer);
  groups_.push_back(std::move(group));  // kept even when the peer was refused
  return rc;
}

int32_t ZRX_Group_List::removeGroup(const std::u16string& group_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Groups before the match move behind those after it.
  for (size_t n = groups_.size(); n > 0; --n) {
    // Groups are moved out and pushed back, not assigned over one another, because assignment of
    // ZRX_Group_Info merges peers.
    ZRX_Group_Info group = std::move(groups_.front());
    groups_.pop_front();
    if (group.getGroupId() == group_id) return 0;
    groups_.push_back(std::move(group));
  }
  // Reached only after a full circle, so an unknown id leaves the order as it was.
  return -1;
}

int32_t ZRX_Group_List::removePeer(const std::u16string& group_id, const std::u16string& peer_id,
                                   const std::u16string& app_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bool visited = false;
  for (size_t n = groups_.size(); n > 0; --n) {
    ZRX_Group_Info group = std::move(groups_.front());
    groups_.pop_front();
    // An empty group id selects every group, which removes the peer throughout the list.
    if (group_id.empty() || group.getGroupId() == group_id) {
      visited = true;
      group.removePeer(peer_id, app_id);
    }
    if (group.size() > 0) groups_.push_back(std::move(group));  // every empty group is dropped
  }
  // Tells whether a group was selected, not whether a peer was removed: a known group without that
  // peer still gives 0, and an empty list gives -1.
  return visited ? 0 : -1;
}

int32_t ZRX_Group_List::getPeerInfo(const std::u16string& group_id, const std::u16string& peer_id,
                                    const std::u16string& app_id, ZRX_Peer_Info& out) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& group : groups_)
    if (group.getGroupId() == group_id) return group.getPeer(peer_id, app_id, out);
  // The same -1 comes from getPeer, so callers cannot tell an unknown group from an unknown peer.
  return -1;
}

int32_t ZRX_Group_List::getGroupPeers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& group : groups_) {
    if (group.getGroupId() == group_id) {
      // Adds to what out already holds. A group without peers gives 0 and adds nothing.
      group.getPeers(out);
      return 0;
    }
  }
  return -1;
}

void ZRX_Group_List::getGroupIds(std::vector<std::u16string>& out) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Existing entries in out are kept and the ids are appended in list order.
  for (const auto& group : groups_) out.push_back(group.getGroupId());
}

void ZRX_Group_List::setNetworkType(const std::u16string& peer_id, uint16_t network_type) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A peer can belong to several groups, so the value is applied in each of them.
  for (auto& group : groups_) group.setNetworkType(peer_id, network_type);
}

void ZRX_Group_List::removeAllGroups() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  groups_.clear();
}

// ---- configuration ----

void ZRX_Stub_Config::set(const ZRX_Stub_Settings& values) {
  // Assigning through the base type overwrites just the settings part and leaves members declared
  // in the derived class alone.
  static_cast<ZRX_Stub_Settings&>(*this) = values;
  group_auths.emplace_back(group_id, auth_type, token, token_secret, email, appid, guid);
}

void ZRX_Stub_Config::addGroupAuth(const ZRX_Group_Auth& auth) {
  // The first entry for a group and app wins. To change its credentials, remove it before adding
  // the new one.
  if (!hasGroupAuth(auth.group_id, auth.appid)) group_auths.push_back(auth);
}

bool ZRX_Stub_Config::findGroupAuth(const std::u16string& group_id, const std::u16string& app_id,
                                    ZRX_Group_Auth& out) const {
  for (const auto& a : group_auths) {
    if (a.group_id == group_id && a.appid == app_id) {
      // The first match is copied out; without one, out stays untouched.
      out = a;
      return true;
    }
  }
  return false;
}

bool ZRX_Stub_Config::hasGroupAuth(const std::u16string& group_id, const std::u16string& app_id) const {
  ZRX_Group_Auth unused;
  return findGroupAuth(group_id, app_id, unused);
}

void ZRX_Stub_Config::removeGroupAuth(const std::u16string& group_id, const std::u16string& app_id) {
  group_auths.erase(std::remove_if(group_auths.begin(), group_auths.end(),
                                   [&](const ZRX_Group_Auth& a) {
                                     // An empty app id removes the group's credentials for all
                                     // apps.
                                     return a.group_id == group_id && (app_id.empty() || a.appid == app_id);
                                   }),
                    group_auths.end());
}

void ZRX_Stub_Config::getGroupAuthList(std::vector<ZRX_Group_Auth>& out) const {
  // Replaces the content of out, unlike the group list getters, which append.
  out.assign(group_auths.begin(), group_auths.end());
}

// ---- connection record ----

ZRX_Connection_Info::ZRX_Connection_Info() { gettimeofday(&created, nullptr); }

// Written by hand because a copy is not identical to its source: the base part is copied whole,
// then some fields are reset. A new member must be added here too, or copies will silently lose
// its value.
ZRX_Connection_Info::ZRX_Connection_Info(const ZRX_Connection_Info& other) : ZRX_Peer_Info(other) {
  peer_status = 1;
  upload_speed = 0;
  appid.clear();
  version.clear();
  // The copy starts without a socket, so two records do not refer to the same descriptor.
  udp_socket = -1;
  turn_server_addr = other.turn_server_addr;
  turn_server_port = other.turn_server_port;
  turn_token = other.turn_token;
  connection_id = other.connection_id;
  initiator = other.initiator;
  network_key = other.network_key;
  // Keeps the original creation time instead of stamping the copy, so age still counts from the
  // first record.
  created = other.created;
  local_network_key = other.local_network_key;
  nat_network_key = other.nat_network_key;
  reachable = other.reachable;
}
