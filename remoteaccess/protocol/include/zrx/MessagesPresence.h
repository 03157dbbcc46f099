// Presence-server messages (PR) and connection reports (INFO), category 120, and the
// layouts the local proxy family copies element by element.
#pragma once

#include <vector>

#include "zrx/Message.h"

// ---- Layouts shared with the local proxy family (template on the category) ----

template <uint16_t Cat>
class ZRX_Layout_Send_SMS_Nty : public ZRX_Fields<ZRX_Layout_Send_SMS_Nty<Cat>, ZRX_Message> {
 public:
  uint32_t seq = 0;  // not interpreted
  std::u16string source_peer_id, source_group_id, target_peer_id, target_group_id, sms_text, appid;
  template <class V>
  void fields(V& v) {
    // One list serves the writer, the reader and the sizer, so its order is the wire order. The
    // six strings share one element type, so swapping two of them still reads back without an
    // error and only mixes up the values.
    v.u32(seq);
    v.str(source_peer_id);
    v.str(source_group_id);
    v.str(target_peer_id);
    v.str(target_group_id);
    v.str(sms_text);
    v.str(appid);
  }

 protected:
  // Inside a template the base must be spelled out with its arguments; the non-template messages
  // further down can write plain ZRX_Fields. The constructor is protected because the layout has
  // no id of its own: a derived class supplies it.
  explicit ZRX_Layout_Send_SMS_Nty(uint16_t id)
      : ZRX_Fields<ZRX_Layout_Send_SMS_Nty<Cat>, ZRX_Message>(Cat, id, ZRX_KIND_NTY) {}
};

// Back-connect notification; the local copy reads all ten elements as mandatory.
template <uint16_t Cat, bool OptionalTail>
class ZRX_Layout_Back_Connect_Nty : public ZRX_Fields<ZRX_Layout_Back_Connect_Nty<Cat, OptionalTail>, ZRX_Message> {
 public:
  uint32_t seq = 0;
  std::u16string peer_id;  // the requester
  std::u16string listen_ip;
  uint16_t listen_port = 0;
  std::u16string target_peer_id;
  std::u16string reserved;
  uint32_t initiator = 0;
  std::u16string group_id, appid, target_appid;
  template <class V>
  void fields(V& v) {
    // Seven elements up to initiator are required in both variants. The group id stands in the
    // tail here, whereas the back-connect request carries it third, so the two lists cannot be
    // exchanged.
    v.u32(seq);
    v.str(peer_id);
    v.str(listen_ip);
    v.u16(listen_port);
    v.str(target_peer_id);
    v.str(reserved);
    v.u32(initiator);
    // The choice depends on a template argument, not on a member, so writer, sizer and reader of
    // one class agree on it. With false the reader stays unguarded, and a body that ends after
    // initiator makes deserialize throw instead of leaving the last three strings empty.
    if (OptionalTail) v.optional();
    v.str(group_id);
    v.str(appid);
    v.str(target_appid);
  }

 protected:
  explicit ZRX_Layout_Back_Connect_Nty(uint16_t id)
      : ZRX_Fields<ZRX_Layout_Back_Connect_Nty<Cat, OptionalTail>, ZRX_Message>(Cat, id, ZRX_KIND_NTY) {}
};

// The first ten elements are required and the last three may be missing, so a body of 10 to 13
// elements can be read.
template <uint16_t Cat>
class ZRX_Layout_Turn_Connect_Nty : public ZRX_Fields<ZRX_Layout_Turn_Connect_Nty<Cat>, ZRX_Message> {
 public:
  uint32_t seq = 0;
  std::u16string peer_id;  // the requester
  std::u16string target_peer_id;
  std::u16string field4;
  std::u16string turn_server_addr;
  uint16_t turn_server_port = 0;
  std::u16string turn_token;
  uint32_t initiator = 0;
  std::u16string field9;
  uint8_t flag = 0;
  std::u16string group_id, appid, target_appid;  // optional on read
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(peer_id);
    v.str(target_peer_id);
    v.str(field4);
    v.str(turn_server_addr);
    v.u16(turn_server_port);
    v.str(turn_token);
    v.u32(initiator);
    v.str(field9);
    v.u8(flag);
    // Only the reader reacts to this call. The writer and the sizer ignore it, so the three
    // strings are sent even when empty, at 8 bytes of element head each.
    v.optional();
    v.str(group_id);
    v.str(appid);
    v.str(target_appid);
  }

 protected:
  explicit ZRX_Layout_Turn_Connect_Nty(uint16_t id)
      : ZRX_Fields<ZRX_Layout_Turn_Connect_Nty<Cat>, ZRX_Message>(Cat, id, ZRX_KIND_NTY) {}
};

// Unlike most notifications above it, this one starts without a seq. Its body takes 80 bytes plus
// the text of the two strings: 2 x 8 for their heads, 4 x 12 for the 32-bit values and 16 for the
// 64-bit one.
template <uint16_t Cat>
class ZRX_Layout_LineCheck_Nty : public ZRX_Fields<ZRX_Layout_LineCheck_Nty<Cat>, ZRX_Message> {
 public:
  std::u16string field1, field2;
  uint32_t field3 = 0, field4 = 0, field5 = 0, field6 = 0;
  uint64_t field7 = 0;
  template <class V>
  void fields(V& v) {
    v.str(field1);
    v.str(field2);
    v.u32(field3);
    v.u32(field4);
    v.u32(field5);
    v.u32(field6);
    v.u64(field7);
  }

 protected:
  explicit ZRX_Layout_LineCheck_Nty(uint16_t id)
      : ZRX_Fields<ZRX_Layout_LineCheck_Nty<Cat>, ZRX_Message>(Cat, id, ZRX_KIND_NTY) {}
};

// The six elements after the response head are required whatever result says, so a sender
// reporting a failure still has to write them, if only as empty strings and zeros.
template <uint16_t Cat>
class ZRX_Layout_Turn_Res : public ZRX_Fields<ZRX_Layout_Turn_Res<Cat>, ZRX_Res_Head<Cat>> {
  using Head = ZRX_Res_Head<Cat>;

 public:
  std::u16string turn_token, turn_server_addr;
  uint16_t turn_server_port = 0;
  uint32_t field7 = 0;
  std::u16string field8;
  uint8_t field9 = 0;
  template <class V>
  void fields(V& v) {
    // The head class only lists its elements; ZRX_Fields runs the list of the class it was given
    // and no other. Without this call seq, result and the text would be missing from the wire and
    // from body_size.
    Head::fields(v);
    v.str(turn_token);
    v.str(turn_server_addr);
    v.u16(turn_server_port);
    v.u32(field7);
    v.str(field8);
    v.u8(field9);
  }

 protected:
  explicit ZRX_Layout_Turn_Res(uint16_t id) : ZRX_Fields<ZRX_Layout_Turn_Res<Cat>, Head>(id) {}
};

// The head plus one value: four elements, 12 + 12 + 8 + 12 = 44 bytes plus the result text.
template <uint16_t Cat>
class ZRX_Layout_Initiator_Res : public ZRX_Fields<ZRX_Layout_Initiator_Res<Cat>, ZRX_Res_Head<Cat>> {
  using Head = ZRX_Res_Head<Cat>;

 public:
  uint32_t initiator = 0;
  template <class V>
  void fields(V& v) {
    Head::fields(v);
    v.u32(initiator);
  }

 protected:
  explicit ZRX_Layout_Initiator_Res(uint16_t id) : ZRX_Fields<ZRX_Layout_Initiator_Res<Cat>, Head>(id) {}
};

template <uint16_t Cat>
class ZRX_Layout_Peer_Info_Res : public ZRX_Fields<ZRX_Layout_Peer_Info_Res<Cat>, ZRX_Res_Head<Cat>> {
  using Head = ZRX_Res_Head<Cat>;

 public:
  ZRX_Source_Peer_Info_V2 peer;  // empty when result is not 0
  template <class V>
  void fields(V& v) {
    Head::fields(v);
    // The record is written and read without looking at result, so a failure response carries it
    // too, filled with whatever peer holds. A reader that skipped it on failure would no longer
    // match the writer.
    v.rec(peer);
  }

 protected:
  explicit ZRX_Layout_Peer_Info_Res(uint16_t id) : ZRX_Fields<ZRX_Layout_Peer_Info_Res<Cat>, Head>(id) {}
};

// seq, result, text, peer_count and that many peer records.
template <uint16_t Cat>
class ZRX_Layout_Peer_List_Res : public ZRX_Fields<ZRX_Layout_Peer_List_Res<Cat>, ZRX_Res_Head<Cat>> {
  using Head = ZRX_Res_Head<Cat>;

 public:
  std::vector<ZRX_Source_Peer_Info_V2> peers;
  // Derived from the vector, so there is no separate count that could disagree with the records
  // written.
  uint32_t peer_count() const { return static_cast<uint32_t>(peers.size()); }
  template <class V>
  void fields(V& v) {
    Head::fields(v);
    // Writes the count as a 32-bit element, then the records. On reading, the count is checked
    // against the elements left before the vector grows: with 63 left, at most 63 / 21 = 3 records
    // are accepted and a count of 4 throws -27. A count of 0 leaves the vector empty.
    v.list(peers);
  }

 protected:
  explicit ZRX_Layout_Peer_List_Res(uint16_t id) : ZRX_Fields<ZRX_Layout_Peer_List_Res<Cat>, Head>(id) {}
};

// ---- PR requests ----

class ZRX_Message_PR_Login_Req : public ZRX_Fields<ZRX_Message_PR_Login_Req, ZRX_Message> {
 public:
  // Fourteen required elements: two 32-bit, two 16-bit and five 8-bit values and five strings,
  // which makes 24 + 20 + 45 + 40 = 129 bytes plus the text.
  ZRX_Message_PR_Login_Req() : ZRX_Fields(ZRX_CAT_PR, 1, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string field2, field3, field4;
  uint16_t field5 = 0;
  std::u16string field6;
  uint16_t field7 = 0;
  uint8_t field8 = 0, field9 = 0, field10 = 0, field11 = 0;
  uint32_t field12 = 0;
  std::u16string field13;
  uint8_t field14 = 0;
  template <class V>
  void fields(V& v) {
    // The writer takes its arguments by non-const reference, so a member whose type differs from
    // the call, such as a uint16_t given to u32, does not compile. Changing a member's width
    // therefore means changing its line here, and with it the wire format.
    v.u32(seq);
    v.str(field2);
    v.str(field3);
    v.str(field4);
    v.u16(field5);
    v.str(field6);
    v.u16(field7);
    v.u8(field8);
    v.u8(field9);
    v.u8(field10);
    v.u8(field11);
    v.u32(field12);
    v.str(field13);
    v.u8(field14);
  }
};

// The credentials of a log-in or group join and the application behind it, in the order every
// such request carries them.
struct ZRX_Credentials_Fields {
  // Starts at 2 rather than 0, so a sender that leaves it alone sends 2.
  uint16_t auth_type = 2;
  std::u16string token, token_secret, email, appid, guid;
  template <class V>
  void credentials(V& v) {
    // Not named fields because it is only a section: each message calls it from its own list at
    // the place its layout needs. It adds six elements, 10 + 5 x 8 = 50 bytes plus the text.
    v.u16(auth_type);
    v.str(token);
    v.str(token_secret);
    v.str(email);
    v.str(appid);
    v.str(guid);
  }
};

// The peer record sits in the middle of this request, which is why the reader has a special rule
// for message id 3.
class ZRX_Message_PR_Login_V2_Req : public ZRX_Fields<ZRX_Message_PR_Login_V2_Req, ZRX_Message>,
                                    public ZRX_Credentials_Fields {
 public:
  ZRX_Message_PR_Login_V2_Req() : ZRX_Fields(ZRX_CAT_PR, 3, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string group_id, peer_id;
  ZRX_Source_Peer_Info_V2 peer;
  std::u16string version;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(group_id);
    v.str(peer_id);
    // With a 21-element record the request has 3 + 21 + 1 + 6 = 31 elements, and record_tail uses
    // exactly that total to end the record early, so that version is not taken for the record's
    // next element. Adding or removing an element in this list or in credentials breaks that test
    // unless the 31 in ZRX_Field_Reader changes too.
    v.rec(peer);
    v.str(version);
    credentials(v);
  }
};

class ZRX_Message_PR_Login_App_Req : public ZRX_Fields<ZRX_Message_PR_Login_App_Req, ZRX_Message>,
                                     public ZRX_Credentials_Fields {
 public:
  ZRX_Message_PR_Login_App_Req() : ZRX_Fields(ZRX_CAT_PR, 4, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string group_id, peer_id, version;
  ZRX_Source_Peer_Info_V2 peer;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(group_id);
    v.str(peer_id);
    v.str(version);
    credentials(v);
    // Placed last, unlike in the V2 log-in: when the record's two optional elements are missing,
    // the body simply ends there and no later element can be mistaken for them.
    v.rec(peer);
  }
};

class ZRX_Message_PR_Logout_App_Req : public ZRX_Fields<ZRX_Message_PR_Logout_App_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_Logout_App_Req() : ZRX_Fields(ZRX_CAT_PR, 5, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string field2, field3, field4;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(field2);
    v.str(field3);
    v.str(field4);
  }
};

class ZRX_Message_PR_Add_Group_Req : public ZRX_Fields<ZRX_Message_PR_Add_Group_Req, ZRX_Message>,
                                     public ZRX_Credentials_Fields {
 public:
  ZRX_Message_PR_Add_Group_Req() : ZRX_Fields(ZRX_CAT_PR, 18, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string group_id, peer_id;
  template <class V>
  void fields(V& v) {
    // Group id comes before peer id, as in the log-in requests, while ZRX_Message_PR_Req has them
    // the other way round. Both are strings, so a mix-up raises no error.
    v.u32(seq);
    v.str(group_id);
    v.str(peer_id);
    credentials(v);
  }
};

class ZRX_Message_PR_Remove_Group_Req : public ZRX_Fields<ZRX_Message_PR_Remove_Group_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_Remove_Group_Req() : ZRX_Fields(ZRX_CAT_PR, 19, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string group_id, peer_id, appid;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(group_id);
    v.str(peer_id);
    v.str(appid);
  }
};

// These three add nothing to seq, peer_id and group_id; the message id alone tells them apart.
// Members added to such a class would not be sent, because the inherited operations run the base's
// list.
ZRX_SAME_LAYOUT(ZRX_Message_PR_Get_Group_Peers_Req, ZRX_Message_PR_Req, 49);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Get_Subnet_Peers_Req, ZRX_Message_PR_Req, 50);
ZRX_SAME_LAYOUT(ZRX_Message_PR_LineCheck_Req, ZRX_Message_PR_Req, 252);

class ZRX_Message_PR_Get_Peer_Info_Req : public ZRX_Fields<ZRX_Message_PR_Get_Peer_Info_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_Get_Peer_Info_Req() : ZRX_Fields(ZRX_CAT_PR, 48, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string field2, field3, field4, field5;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(field2);
    v.str(field3);
    v.str(field4);
    // A body of four elements is accepted and leaves field5 empty, so the receiver cannot tell a
    // missing field5 from one sent empty.
    v.optional();
    v.str(field5);
  }
};

class ZRX_Message_PR_Update_Peer_Info_Req : public ZRX_Fields<ZRX_Message_PR_Update_Peer_Info_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_Update_Peer_Info_Req() : ZRX_Fields(ZRX_CAT_PR, 31, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string field2, field3, field4;
  uint16_t field5 = 0;
  uint8_t field6 = 0;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(field2);
    v.str(field3);
    v.str(field4);
    v.u16(field5);
    v.u8(field6);
  }
};

// seq, peer_id, group_id (the request base), then the new record.
class ZRX_Message_PR_Update_Peer_Info_V2_Req
    : public ZRX_Fields<ZRX_Message_PR_Update_Peer_Info_V2_Req, ZRX_Message_PR_Req> {
 public:
  // Only the id is passed; the request base already sets category and kind.
  ZRX_Message_PR_Update_Peer_Info_V2_Req() : ZRX_Fields(uint16_t(30)) {}
  ZRX_Source_Peer_Info_V2 peer;
  template <class V>
  void fields(V& v) {
    // Deriving through ZRX_Fields again replaces the base's serialize, deserialize and body_size,
    // so the base's three elements are included only because of this call. It must stay first to
    // keep seq at the front.
    ZRX_Message_PR_Req::fields(v);
    v.rec(peer);
  }
};

class ZRX_Message_PR_Send_SMS_Req : public ZRX_Fields<ZRX_Message_PR_Send_SMS_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_Send_SMS_Req() : ZRX_Fields(ZRX_CAT_PR, 51, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string group_id, peer_id, target_peer_id, target_group_id, sms_text, appid;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    // The sender is given group first and the target peer first. The notification with the same id
    // puts the peer first for both, so values must be carried over by member and not by position.
    v.str(group_id);
    v.str(peer_id);
    v.str(target_peer_id);
    v.str(target_group_id);
    v.str(sms_text);
    v.str(appid);
  }
};

class ZRX_Message_PR_TCP_Back_Connect_Req : public ZRX_Fields<ZRX_Message_PR_TCP_Back_Connect_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_TCP_Back_Connect_Req() : ZRX_Fields(ZRX_CAT_PR, 14, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string peer_id, group_id, listen_ip;
  uint16_t listen_port = 0;
  std::u16string target_peer_id, reserved;
  uint32_t initiator = 0;
  std::u16string appid, target_appid;  // optional on read
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(peer_id);
    v.str(group_id);
    v.str(listen_ip);
    v.u16(listen_port);
    v.str(target_peer_id);
    v.str(reserved);
    v.u32(initiator);
    // Eight elements are required before this point. From here on any read error, a wrong element
    // type included, ends the reading quietly, so a required element must not be added below.
    v.optional();
    v.str(appid);
    v.str(target_appid);
  }
};

class ZRX_Message_PR_UDP_Connect_Req : public ZRX_Fields<ZRX_Message_PR_UDP_Connect_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_UDP_Connect_Req() : ZRX_Fields(ZRX_CAT_PR, 13, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string peer_id, group_id, target_peer_id, udp_mode, mapped_ip;
  uint16_t mapped_port = 0;
  uint8_t flag = 0;
  uint32_t initiator = 0;
  std::u16string appid, target_appid;  // optional on read
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(peer_id);
    v.str(group_id);
    v.str(target_peer_id);
    v.str(udp_mode);
    v.str(mapped_ip);
    v.u16(mapped_port);
    v.u8(flag);
    v.u32(initiator);
    // Nine elements come before the tail. If appid is present but target_appid is not, appid keeps
    // the value read and target_appid stays empty.
    v.optional();
    v.str(appid);
    v.str(target_appid);
  }
};

// The target's answer to a UDP request; the local answer adds an optional group id.
template <uint16_t Cat, bool WithGroup>
class ZRX_Layout_UDP_Res : public ZRX_Fields<ZRX_Layout_UDP_Res<Cat, WithGroup>, ZRX_Res_Head<Cat>> {
  using Head = ZRX_Res_Head<Cat>;

 public:
  std::u16string peer_id, target_peer_id, reserved, mapped_ip;
  uint16_t mapped_port = 0;
  uint8_t flag = 0;
  uint32_t initiator = 0;
  std::u16string group_id;  // local answer only; optional on read
  template <class V>
  void fields(V& v) {
    Head::fields(v);
    v.str(peer_id);
    v.str(target_peer_id);
    v.str(reserved);
    v.str(mapped_ip);
    v.u16(mapped_port);
    v.u8(flag);
    v.u32(initiator);
    // With WithGroup false, group_id is still a member but is neither written, read nor counted in
    // the size, so setting it has no effect on the wire.
    if (WithGroup) {
      v.optional();
      v.str(group_id);
    }
  }

 protected:
  explicit ZRX_Layout_UDP_Res(uint16_t id) : ZRX_Fields<ZRX_Layout_UDP_Res<Cat, WithGroup>, Head>(id) {}
};

class ZRX_Message_PR_Turn_Connect_Req : public ZRX_Fields<ZRX_Message_PR_Turn_Connect_Req, ZRX_Message> {
 public:
  ZRX_Message_PR_Turn_Connect_Req() : ZRX_Fields(ZRX_CAT_PR, 16, ZRX_KIND_REQ) {}
  uint32_t seq = 0;
  std::u16string peer_id, group_id, target_peer_id, reserved, field6;
  uint16_t field7 = 0;
  std::u16string field8;
  uint32_t initiator = 0;
  uint8_t flag = 0;
  std::u16string appid, target_appid;  // optional on read
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(peer_id);
    v.str(group_id);
    v.str(target_peer_id);
    v.str(reserved);
    v.str(field6);
    v.u16(field7);
    v.str(field8);
    // Here initiator comes directly before flag; the matching notification has field9 between
    // them.
    v.u32(initiator);
    v.u8(flag);
    v.optional();
    v.str(appid);
    v.str(target_appid);
  }
};

// ---- PR responses ----

// Log-in response (ids 1 and 3).
class ZRX_Message_PR_Login_Res : public ZRX_Fields<ZRX_Message_PR_Login_Res, ZRX_Message_PR_Res> {
 public:
  ZRX_Message_PR_Login_Res() : ZRX_Fields(uint16_t(1)) {}
  std::u16string field4, mapped_ip;
  uint32_t field6 = 0;
  uint64_t field7 = 0;
  std::u16string field8, redirect_host;
  uint16_t redirect_port = 0;
  template <class V>
  void fields(V& v) {
    // Brings in seq, result and the text, then seven more elements follow. None is optional, so a
    // log-in response of fewer than ten elements makes deserialize throw, even when it reports a
    // failure.
    ZRX_Message_PR_Res::fields(v);
    v.str(field4);
    v.str(mapped_ip);
    v.u32(field6);
    v.u64(field7);
    v.str(field8);
    v.str(redirect_host);
    v.u16(redirect_port);
  }

 protected:
  // Lets the V2 response reuse this layout under id 3; the public constructor fixes id 1.
  explicit ZRX_Message_PR_Login_Res(uint16_t id) : ZRX_Fields(id) {}
};
ZRX_SAME_LAYOUT(ZRX_Message_PR_Login_V2_Res, ZRX_Message_PR_Login_Res, 3);

// Log-in of a further application and group join (ids 4 and 18): redirection tail optional.
class ZRX_Message_PR_Login_App_Res : public ZRX_Fields<ZRX_Message_PR_Login_App_Res, ZRX_Message_PR_Res> {
 public:
  ZRX_Message_PR_Login_App_Res() : ZRX_Fields(uint16_t(4)) {}
  std::u16string redirect_host;
  uint16_t redirect_port = 0;
  template <class V>
  void fields(V& v) {
    ZRX_Message_PR_Res::fields(v);
    // A response holding only the three head elements is complete. The host and port are read one
    // after the other, so a body ending after the host leaves redirect_host set and redirect_port
    // 0.
    v.optional();
    v.str(redirect_host);
    v.u16(redirect_port);
  }

 protected:
  explicit ZRX_Message_PR_Login_App_Res(uint16_t id) : ZRX_Fields(id) {}
};
ZRX_SAME_LAYOUT(ZRX_Message_PR_Add_Group_Res, ZRX_Message_PR_Login_App_Res, 18);

// These six carry the bare response head: 12 + 12 + 8 = 32 bytes plus the result text.
ZRX_SAME_LAYOUT(ZRX_Message_PR_Logout_App_Res, ZRX_Message_PR_Res, 5);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Remove_Group_Res, ZRX_Message_PR_Res, 19);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Update_Peer_Info_V2_Res, ZRX_Message_PR_Res, 30);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Update_Peer_Info_Res, ZRX_Message_PR_Res, 31);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Send_SMS_Res, ZRX_Message_PR_Res, 51);
ZRX_SAME_LAYOUT(ZRX_Message_PR_LineCheck_Res, ZRX_Message_PR_Res, 252);

ZRX_SAME_LAYOUT(ZRX_Message_PR_Get_Peer_Info_Res, ZRX_Layout_Peer_Info_Res<ZRX_CAT_PR>, 48);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Get_Group_Peers_Res_V2, ZRX_Layout_Peer_List_Res<ZRX_CAT_PR>, 49);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Get_Subnet_Peers_Res_V2, ZRX_Layout_Peer_List_Res<ZRX_CAT_PR>, 50);
ZRX_SAME_LAYOUT(ZRX_Message_PR_TCP_Back_Connect_Res, ZRX_Layout_Initiator_Res<ZRX_CAT_PR>, 14);
using ZRX_PR_UDP_Res_Layout = ZRX_Layout_UDP_Res<ZRX_CAT_PR, false>;
// The layout goes through an alias because the preprocessor would split
// ZRX_Layout_UDP_Res<ZRX_CAT_PR, false> at its comma and hand the macro four arguments instead of
// three.
ZRX_SAME_LAYOUT(ZRX_Message_PR_UDP_Connect_Res, ZRX_PR_UDP_Res_Layout, 13);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Turn_Connect_Res, ZRX_Layout_Turn_Res<ZRX_CAT_PR>, 16);

// ---- PR notifications ----

ZRX_SAME_LAYOUT(ZRX_Message_PR_Send_SMS_Nty, ZRX_Layout_Send_SMS_Nty<ZRX_CAT_PR>, 51);
using ZRX_PR_Back_Connect_Nty_Layout = ZRX_Layout_Back_Connect_Nty<ZRX_CAT_PR, true>;
// Requests, responses and notifications reuse the same ids, 14 for all three back-connect
// messages, so the factory needs the kind as well as the id to choose a class.
ZRX_SAME_LAYOUT(ZRX_Message_PR_TCP_Back_Connect_Nty, ZRX_PR_Back_Connect_Nty_Layout, 14);
ZRX_SAME_LAYOUT(ZRX_Message_PR_Turn_Connect_Nty, ZRX_Layout_Turn_Connect_Nty<ZRX_CAT_PR>, 16);
ZRX_SAME_LAYOUT(ZRX_Message_PR_LineCheck_Nty, ZRX_Layout_LineCheck_Nty<ZRX_CAT_PR>, 252);

class ZRX_Message_PR_Relay_Info_Nty : public ZRX_Fields<ZRX_Message_PR_Relay_Info_Nty, ZRX_Message> {
 public:
  ZRX_Message_PR_Relay_Info_Nty() : ZRX_Fields(ZRX_CAT_PR, 17, ZRX_KIND_NTY) {}
  std::u16string field1, field2;
  uint32_t field3 = 0, field4 = 0, field5 = 0;
  template <class V>
  void fields(V& v) {
    // Has no seq, and all five elements are required: 2 x 8 + 3 x 12 = 52 bytes plus the text.
    v.str(field1);
    v.str(field2);
    v.u32(field3);
    v.u32(field4);
    v.u32(field5);
  }
};

class ZRX_Message_PR_Status_Nty_V2 : public ZRX_Fields<ZRX_Message_PR_Status_Nty_V2, ZRX_Message> {
 public:
  ZRX_Message_PR_Status_Nty_V2() : ZRX_Fields(ZRX_CAT_PR, 64, ZRX_KIND_NTY) {}
  std::u16string peer_id;
  ZRX_Source_Peer_Info_V2 peer;
  uint8_t peer_status = 0;  // 1 on line, 0 off line
  uint8_t update_only = 0;
  std::u16string group_id;  // optional on read
  template <class V>
  void fields(V& v) {
    v.str(peer_id);
    // rec hands the record the archive but not this reader, so a tail that ends inside the record
    // does not stop the two status bytes after it from being read.
    v.rec(peer);
    v.u8(peer_status);
    v.u8(update_only);
    // Comes after the record and both status bytes, so those stay required and only group_id may
    // be missing.
    v.optional();
    v.str(group_id);
  }
};

class ZRX_Message_PR_Terminate_Nty : public ZRX_Fields<ZRX_Message_PR_Terminate_Nty, ZRX_Message> {
 public:
  ZRX_Message_PR_Terminate_Nty() : ZRX_Fields(ZRX_CAT_PR, 65, ZRX_KIND_NTY) {}
  std::u16string group_id;
  template <class V>
  void fields(V& v) {
    v.str(group_id);
  }
};

// ---- Connection reports ----

// What a report says of a released connection, in the order every report (and the client's
// notice to the proxy, MessagesProxy.h) carries it.
struct ZRX_Connection_Figures {
  uint8_t conn_type = 0;
  uint32_t bestway = 0, setup_ms = 0, duration_seconds = 0;
  uint64_t bytes = 0;
  uint32_t bytes_per_second = 0, reserved = 0;
  template <class V>
  void figures(V& v) {
    // Seven elements of fixed size: 9 + 3 x 12 + 16 + 2 x 12 = 85 bytes. Since several messages
    // share this section, a change here alters the wire format of each of them.
    v.u8(conn_type);
    v.u32(bestway);
    v.u32(setup_ms);
    v.u32(duration_seconds);
    v.u64(bytes);
    v.u32(bytes_per_second);
    v.u32(reserved);
  }
};

class ZRX_Message_INFO_Connection_Nty : public ZRX_Fields<ZRX_Message_INFO_Connection_Nty, ZRX_Message>,
                                        public ZRX_Connection_Figures {
 public:
  ZRX_Message_INFO_Connection_Nty() : ZRX_Fields(ZRX_CAT_PR, 246, ZRX_KIND_NTY) {}
  std::u16string source_peer_id, target_peer_id;
  template <class V>
  void fields(V& v) {
    v.str(source_peer_id);
    v.str(target_peer_id);
    // The shared figures follow the two ids, giving nine elements and 16 + 85 = 101 bytes plus the
    // text.
    figures(v);
  }
};

class ZRX_Message_INFO_Connection_Nty_V2 : public ZRX_Fields<ZRX_Message_INFO_Connection_Nty_V2, ZRX_Message>,
                                           public ZRX_Connection_Figures {
 public:
  ZRX_Message_INFO_Connection_Nty_V2() : ZRX_Fields(ZRX_CAT_PR, 247, ZRX_KIND_NTY) {}
  std::u16string group_id, source_peer_id, target_peer_id, source_appid, target_appid;
  template <class V>
  void fields(V& v) {
    // The group id is put in front and the two app ids before the figures, so from the first
    // element on the positions differ from id 246. The body takes 5 x 8 + 85 = 125 bytes plus the
    // text.
    v.str(group_id);
    v.str(source_peer_id);
    v.str(target_peer_id);
    v.str(source_appid);
    v.str(target_appid);
    figures(v);
  }
};
