// Local proxy messages (KVR_PROXY), category 121.
#pragma once

#include "zrx/MessagesPresence.h"

// ---- Requests: every one begins with seq, peer_id, group_id, appid ----

class ZRX_Message_KVR_PROXY_Version_Req
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Version_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  // Passes only the id up; the category and message kind come from the request base. The matching
  // response also uses id 1, so an id is unique only together with its kind.
  ZRX_Message_KVR_PROXY_Version_Req() : ZRX_Fields(uint16_t(1)) {}
  std::u16string version;
  template <class V>
  void fields(V& v) {
    // The base list must be visited first: it puts seq, peer_id, group_id and appid ahead of this
    // message's own field. The order of the v calls is the layout order, so moving a line here
    // changes the format both ends must agree on.
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.str(version);
  }
};

// Adds no fields of its own: the four common ones are the whole request, and id 2 alone tells it
// from other requests with this layout.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Logout_Req, ZRX_Message_KVR_Proxy_Req, 2);

class ZRX_Message_KVR_PROXY_Login_Req : public ZRX_Fields<ZRX_Message_KVR_PROXY_Login_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_Login_Req() : ZRX_Fields(uint16_t(3)) {}
  ZRX_Source_Peer_Info_V2 peer;
  std::u16string presence_domain, stun_domain;
  // Members are declared in the same order as fields() visits them. Both domains come first and
  // then both ports, so a domain is not directly followed by its port.
  uint16_t presence_port = 0, stun_port = 0;
  std::u16string version;
  // Goes out as 2 unless the caller changes it. ZRX_Message_KVR_PROXY_Add_Group_Req starts from
  // the same default, so keep the two in step.
  uint16_t auth_type = 2;
  std::u16string token, token_secret, email, guid;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.rec(peer);
    v.str(presence_domain);
    v.str(stun_domain);
    v.u16(presence_port);
    v.u16(stun_port);
    v.str(version);
    v.u16(auth_type);
    v.str(token);
    v.str(token_secret);
    v.str(email);
    v.str(guid);
  }
};

class ZRX_Message_KVR_PROXY_Add_Group_Req
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Add_Group_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_Add_Group_Req() : ZRX_Fields(uint16_t(4)) {}
  uint16_t auth_type = 2;
  std::u16string token, token_secret, email, guid;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.u16(auth_type);
    v.str(token);
    v.str(token_secret);
    v.str(email);
    v.str(guid);
  }

 protected:
  // Lets a derived request reuse this field list under another id. The V2 request below passes 7
  // through it; with the public constructor alone it would be built with id 4.
  explicit ZRX_Message_KVR_PROXY_Add_Group_Req(uint16_t id) : ZRX_Fields(id) {}
};

class ZRX_Message_KVR_PROXY_Add_Group_Req_V2
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Add_Group_Req_V2, ZRX_Message_KVR_PROXY_Add_Group_Req> {
 public:
  ZRX_Message_KVR_PROXY_Add_Group_Req_V2() : ZRX_Fields(uint16_t(7)) {}
  std::u16string presence_domain;
  uint16_t presence_port = 0;
  template <class V>
  void fields(V& v) {
    // Visits the whole earlier request, so the V2 layout is four common fields, then the five
    // login values, then the two presence fields. A field added to the base request would
    // therefore also shift presence_domain and presence_port here.
    ZRX_Message_KVR_PROXY_Add_Group_Req::fields(v);
    v.str(presence_domain);
    v.u16(presence_port);
  }
};

// The group to leave has no field of its own; the group_id among the common fields is the only
// group this request carries.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Remove_Group_Req, ZRX_Message_KVR_Proxy_Req, 5);

class ZRX_Message_KVR_PROXY_Update_Info_Req
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Update_Info_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_Update_Info_Req() : ZRX_Fields(uint16_t(6)) {}
  ZRX_Source_Peer_Info_V2 peer;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    // The peer description is visited as one nested record, the same type that the login request
    // carries, so a change to that record alters both messages.
    v.rec(peer);
  }
};

class ZRX_Message_KVR_PROXY_Get_Peer_Info_Req
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Get_Peer_Info_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_Get_Peer_Info_Req() : ZRX_Fields(uint16_t(48)) {}
  // Names the peer being asked about, while the peer_id in the common fields remains a separate
  // value.
  std::u16string target_peer_id;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.str(target_peer_id);
  }
};

// This request and the next have identical layouts, so only the id, 49 or 50, says which list is
// wanted.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Get_Group_Peers_Req, ZRX_Message_KVR_Proxy_Req, 49);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Req, ZRX_Message_KVR_Proxy_Req, 50);

class ZRX_Message_KVR_PROXY_Send_SMS_Req
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Send_SMS_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_Send_SMS_Req() : ZRX_Fields(uint16_t(51)) {}
  std::u16string target_peer_id, target_group_id, sms_text;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.str(target_peer_id);
    // Separate from the common group_id, so the target can be given with a group other than the
    // one in the common fields.
    v.str(target_group_id);
    v.str(sms_text);
  }
};

class ZRX_Message_KVR_PROXY_BTCP_Req : public ZRX_Fields<ZRX_Message_KVR_PROXY_BTCP_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_BTCP_Req() : ZRX_Fields(uint16_t(82)) {}
  std::u16string listen_ip;
  uint16_t listen_port = 0;
  std::u16string target_peer_id, reserved;
  uint32_t initiator = 0;
  std::u16string target_appid;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.str(listen_ip);
    v.u16(listen_port);
    v.str(target_peer_id);
    // Visited even when left empty, because dropping it would move initiator and target_appid to
    // earlier places in the layout.
    v.str(reserved);
    v.u32(initiator);
    v.str(target_appid);
  }
};

class ZRX_Message_KVR_PROXY_UDP_Req : public ZRX_Fields<ZRX_Message_KVR_PROXY_UDP_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_UDP_Req() : ZRX_Fields(uint16_t(83)) {}
  std::u16string target_peer_id, udp_mode, mapped_ip;
  uint16_t mapped_port = 0;
  uint8_t flag = 0;
  uint32_t initiator = 0;
  std::u16string target_appid;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.str(target_peer_id);
    v.str(udp_mode);
    v.str(mapped_ip);
    v.u16(mapped_port);
    // The one-byte flag comes before the four-byte initiator here, while the TURN request has them
    // the other way round. Do not copy the tail of one list into the other.
    v.u8(flag);
    v.u32(initiator);
    v.str(target_appid);
  }
};

class ZRX_Message_KVR_PROXY_TURN_Req : public ZRX_Fields<ZRX_Message_KVR_PROXY_TURN_Req, ZRX_Message_KVR_Proxy_Req> {
 public:
  ZRX_Message_KVR_PROXY_TURN_Req() : ZRX_Fields(uint16_t(84)) {}
  std::u16string target_peer_id, reserved, field7;
  uint16_t field8 = 0;
  std::u16string field9;
  uint32_t initiator = 0;
  uint8_t flag = 0;
  std::u16string target_appid;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Req::fields(v);
    v.str(target_peer_id);
    v.str(reserved);
    v.str(field7);
    v.u16(field8);
    v.str(field9);
    v.u32(initiator);
    // Follows initiator, the reverse of the UDP request. Swapping the two would make a reader take
    // the flag as the first byte of the number.
    v.u8(flag);
    v.str(target_appid);
  }
};

// ---- Responses: seq, result, result_text first ----

class ZRX_Message_KVR_PROXY_Version_Res
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Version_Res, ZRX_Message_KVR_Proxy_Res> {
 public:
  // Same id as the version request; the response base supplies the kind that separates them, as
  // well as the leading seq, result and result_text.
  ZRX_Message_KVR_PROXY_Version_Res() : ZRX_Fields(uint16_t(1)) {}
  std::u16string version;
  template <class V>
  void fields(V& v) {
    ZRX_Message_KVR_Proxy_Res::fields(v);
    v.str(version);
  }
};

// The responses from here to id 51 carry just the common response fields, so their outcome is read
// entirely from result and result_text.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Logout_Res, ZRX_Message_KVR_Proxy_Res, 2);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Login_Res, ZRX_Message_KVR_Proxy_Res, 3);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Add_Group_Res, ZRX_Message_KVR_Proxy_Res, 4);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Remove_Group_Res, ZRX_Message_KVR_Proxy_Res, 5);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Update_Info_Res, ZRX_Message_KVR_Proxy_Res, 6);
// Answers the V2 request under its own id 7, not under id 4 of the earlier add-group response.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Add_Group_Res_V2, ZRX_Message_KVR_Proxy_Res, 7);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Send_SMS_Res, ZRX_Message_KVR_Proxy_Res, 51);

// The layout is a template taking the category as its argument, so the same field list can serve
// another category without being repeated here.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Get_Peer_Info_Res, ZRX_Layout_Peer_Info_Res<ZRX_CAT_KVR_PROXY>, 48);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Get_Group_Peers_Res, ZRX_Layout_Peer_List_Res<ZRX_CAT_KVR_PROXY>, 49);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Res, ZRX_Layout_Peer_List_Res<ZRX_CAT_KVR_PROXY>, 50);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_BTCP_Res, ZRX_Layout_Initiator_Res<ZRX_CAT_KVR_PROXY>, 82);
using ZRX_KVR_UDP_Res_Layout = ZRX_Layout_UDP_Res<ZRX_CAT_KVR_PROXY, true>;
// The alias above is required because the layout has two template arguments. The preprocessor
// splits macro arguments at commas outside parentheses, so writing the template directly would
// hand the macro four arguments instead of three.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_UDP_Res, ZRX_KVR_UDP_Res_Layout, 83);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_TURN_Res, ZRX_Layout_Turn_Res<ZRX_CAT_KVR_PROXY>, 84);

// ---- Notifications ----

class ZRX_Message_KVR_PROXY_Status_Nty : public ZRX_Fields<ZRX_Message_KVR_PROXY_Status_Nty, ZRX_Message> {
 public:
  // Notifications derive straight from ZRX_Message, so they name category, id and kind themselves
  // and have no common leading fields: fields() starts at once with peer_id.
  ZRX_Message_KVR_PROXY_Status_Nty() : ZRX_Fields(ZRX_CAT_KVR_PROXY, 64, ZRX_KIND_NTY) {}
  std::u16string peer_id;
  ZRX_Source_Peer_Info_V2 peer;
  uint8_t peer_status = 0;  // 1 on line, 0 off line
  uint8_t update_only = 0;
  std::u16string group_id;
  std::u16string reserved;
  template <class V>
  void fields(V& v) {
    v.str(peer_id);
    v.rec(peer);
    v.u8(peer_status);
    v.u8(update_only);
    // The group comes after the peer record and both status bytes, unlike in the requests, where
    // group_id is among the leading fields.
    v.str(group_id);
    v.str(reserved);
  }
};

class ZRX_Message_KVR_PROXY_Terminate_Nty : public ZRX_Fields<ZRX_Message_KVR_PROXY_Terminate_Nty, ZRX_Message> {
 public:
  ZRX_Message_KVR_PROXY_Terminate_Nty() : ZRX_Fields(ZRX_CAT_KVR_PROXY, 65, ZRX_KIND_NTY) {}
  std::u16string group_id;
  template <class V>
  void fields(V& v) {
    v.str(group_id);
  }
};

class ZRX_Message_KVR_PROXY_Presence_Nty : public ZRX_Fields<ZRX_Message_KVR_PROXY_Presence_Nty, ZRX_Message> {
 public:
  ZRX_Message_KVR_PROXY_Presence_Nty() : ZRX_Fields(ZRX_CAT_KVR_PROXY, 66, ZRX_KIND_NTY) {}
  // Starts at 0, so a sender reporting a lost session has to set it to 1 explicitly.
  uint16_t presence_state = 0;  // 1: the presence-server session was lost
  uint16_t reserved = 0;
  uint32_t reason = 0;
  template <class V>
  void fields(V& v) {
    v.u16(presence_state);
    v.u16(reserved);
    v.u32(reason);
  }
};

class ZRX_Message_KVR_PROXY_Change_Network_Nty
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Change_Network_Nty, ZRX_Message> {
 public:
  ZRX_Message_KVR_PROXY_Change_Network_Nty() : ZRX_Fields(ZRX_CAT_KVR_PROXY, 96, ZRX_KIND_NTY) {}
  uint16_t network_type = 0;
  template <class V>
  void fields(V& v) {
    v.u16(network_type);
  }
};

// Sent by the client when a peer connection is released; forwarded as the INFO V2 report.
class ZRX_Message_KVR_PROXY_Info_Connection_Nty
    : public ZRX_Fields<ZRX_Message_KVR_PROXY_Info_Connection_Nty, ZRX_Message>,
      public ZRX_Connection_Figures {
 public:
  ZRX_Message_KVR_PROXY_Info_Connection_Nty() : ZRX_Fields(ZRX_CAT_KVR_PROXY, 112, ZRX_KIND_NTY) {}
  std::u16string source_peer_id, target_peer_id, source_appid, target_appid;
  std::u16string group_id;  // optional on read
  template <class V>
  void fields(V& v) {
    v.str(source_peer_id);
    v.str(target_peer_id);
    v.str(source_appid);
    v.str(target_appid);
    // Visits the members inherited from the second base, ZRX_Connection_Figures. They sit between
    // the four ids and the optional part, so a change to that base changes this layout too.
    figures(v);
    // Everything visited after this call may be absent on read, so a message that ends with the
    // figures is still accepted and a fresh object keeps an empty group_id. Required fields must
    // stay above this line.
    v.optional();
    v.str(group_id);
  }
};

// Id 51 also belongs to the SMS request and response, so dispatch needs the kind as well as the
// id.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_Send_SMS_Nty, ZRX_Layout_Send_SMS_Nty<ZRX_CAT_KVR_PROXY>, 51);
using ZRX_KVR_Back_Connect_Nty_Layout = ZRX_Layout_Back_Connect_Nty<ZRX_CAT_KVR_PROXY, false>;
// Uses an alias for the same reason as the UDP response: the comma between the two template
// arguments would split the macro's argument.
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_BTCP_Nty, ZRX_KVR_Back_Connect_Nty_Layout, 82);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_TURN_Nty, ZRX_Layout_Turn_Connect_Nty<ZRX_CAT_KVR_PROXY>, 84);
ZRX_SAME_LAYOUT(ZRX_Message_KVR_PROXY_LineCheck_Nty, ZRX_Layout_LineCheck_Nty<ZRX_CAT_KVR_PROXY>, 252);
