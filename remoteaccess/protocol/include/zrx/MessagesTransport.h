// TURN relay binding (TN), peer-to-peer (P2P) and firewall / upload check (UPCheck) messages.
#pragma once

#include "zrx/Message.h"

// TN, category 115.

class ZRX_Message_TN_Bind_Req : public ZRX_Fields<ZRX_Message_TN_Bind_Req, ZRX_Message> {
 public:
  ZRX_Message_TN_Bind_Req() : ZRX_Fields(ZRX_CAT_TN, 1, ZRX_KIND_REQ) {}
  // A 32-bit millisecond count wraps after about 49.7 days, so elapsed time should be taken as an
  // unsigned difference. From 0xFFFFFF00 to 0x00000100 that gives 0x200, or 512 ms, across the
  // wrap.
  uint32_t request_time = 0;  // sender's millisecond tick
  std::u16string peer_id, group_id, target_peer_id, target_group_id, turn_token;
  template <class V>
  void fields(V& v) {
    v.u32(request_time);
    v.str(peer_id);
    // Each peer is followed by its own group, the sender's pair before the target's. All four are
    // plain strings, so swapping them would still compile and parse but bind the wrong peers.
    v.str(group_id);
    v.str(target_peer_id);
    v.str(target_group_id);
    v.str(turn_token);
  }
};

class ZRX_Message_TN_Bind_Res : public ZRX_Fields<ZRX_Message_TN_Bind_Res, ZRX_Message> {
 public:
  ZRX_Message_TN_Bind_Res() : ZRX_Fields(ZRX_CAT_TN, 1, ZRX_KIND_RES) {}
  uint32_t seq = 0;
  // Zero is also the initial value, so whoever builds a refusal must set this field explicitly.
  uint32_t result = 0;  // 0 bound
  std::u16string text1, text2;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.u32(result);
    v.str(text1);
    v.str(text2);
  }
};

// P2P, category 144.

// The handshake both ends of a new peer connection send first.
class ZRX_Message_P2P_Connect_Notify : public ZRX_Fields<ZRX_Message_P2P_Connect_Notify, ZRX_Message> {
 public:
  ZRX_Message_P2P_Connect_Notify() : ZRX_Fields(ZRX_CAT_P2P, 1, ZRX_KIND_NTY) {}
  std::u16string peer_id;
  uint32_t initiator = 0;
  ZRX_Source_Peer_Info_V2 peer_info;
  std::u16string appid;         // optional on read
  std::u16string target_appid;  // optional on read
  template <class V>
  void fields(V& v) {
    v.str(peer_id);
    v.u32(initiator);
    v.rec(peer_info);
    // A handshake ending after peer_info is still readable and leaves both application ids empty
    // in a fresh object. Since strings are read in order, target_appid cannot be present without
    // appid before it.
    v.optional();
    v.str(appid);
    v.str(target_appid);
  }
};

class ZRX_Message_P2P_Disconnect_Notify : public ZRX_Fields<ZRX_Message_P2P_Disconnect_Notify, ZRX_Message> {
 public:
  ZRX_Message_P2P_Disconnect_Notify() : ZRX_Fields(ZRX_CAT_P2P, 2, ZRX_KIND_NTY) {}
  std::u16string text;
  template <class V>
  void fields(V& v) {
    v.str(text);
  }
};

// One block of application data; the block travels as the frame's payload part.
class ZRX_Message_P2P_Mux_Data_Req : public ZRX_Fields<ZRX_Message_P2P_Mux_Data_Req, ZRX_Message> {
 public:
  ZRX_Message_P2P_Mux_Data_Req() : ZRX_Fields(ZRX_CAT_P2P, 18, ZRX_KIND_REQ) {}
  std::u16string peer_id;
  ZRX_ByteStream data;
  template <class V>
  void fields(V& v) {
    // The block is deliberately not visited here: it leaves through the payload methods below, and
    // listing it as a field too would send it twice.
    v.str(peer_id);
  }
  // Assigning a stream shares it, as in the byte-test constructor further down, so handing over
  // the block does not duplicate the data.
  void payload_out(ZRX_ByteStream& out) override { out = data; }
  // Replaces the previous block and accepts any length, including an empty one; 0 is its only
  // return value, so length checks are left to the caller.
  int payload_in(const ZRX_ByteStream& in) override {
    data = in;
    return 0;
  }
  // Must describe the same stream that payload_out hands over: for a 1400-byte block both refer to
  // those 1400 bytes.
  uint32_t payload_size() const override { return data.size(); }
};

class ZRX_Message_P2P_Mux_Data_Res : public ZRX_Fields<ZRX_Message_P2P_Mux_Data_Res, ZRX_Message> {
 public:
  ZRX_Message_P2P_Mux_Data_Res() : ZRX_Fields(ZRX_CAT_P2P, 18, ZRX_KIND_RES) {}
  uint32_t field1 = 0;
  std::u16string field2, field3;
  template <class V>
  void fields(V& v) {
    v.u32(field1);
    v.str(field2);
    v.str(field3);
  }
};

// UPCheck, category 129.

class ZRX_Message_UPCheck_Req : public ZRX_Fields<ZRX_Message_UPCheck_Req, ZRX_Message> {
 public:
  ZRX_Message_UPCheck_Req() : ZRX_Fields(ZRX_CAT_UPCHECK, 1, ZRX_KIND_REQ) {}
  std::u16string peer_id;
  template <class V>
  void fields(V& v) {
    v.str(peer_id);
  }
};

// Layout of the two one-number responses.
template <uint16_t Id>
class ZRX_UPCheck_Value_Res : public ZRX_Fields<ZRX_UPCheck_Value_Res<Id>, ZRX_Message> {
 public:
  // The base is spelled out with its arguments because inside a class template its short name is
  // not found through a dependent base. The non-template messages can simply write ZRX_Fields.
  ZRX_UPCheck_Value_Res() : ZRX_Fields<ZRX_UPCheck_Value_Res<Id>, ZRX_Message>(ZRX_CAT_UPCHECK, Id, ZRX_KIND_RES) {}
  uint32_t value = 0;
  template <class V>
  void fields(V& v) {
    v.u32(value);
  }
};
// ZRX_Fields is instantiated on the layout template, not on this class, so a response needing more
// fields should derive from ZRX_Fields itself instead of extending this one.
class ZRX_Message_UPCheck_Res : public ZRX_UPCheck_Value_Res<1> {};
class ZRX_Message_UPCheck_Byte_Res : public ZRX_UPCheck_Value_Res<2> {};

// Layout of the two byte-test requests: peer id and the test data.
template <uint16_t Id>
class ZRX_UPCheck_Bytes_Req : public ZRX_Fields<ZRX_UPCheck_Bytes_Req<Id>, ZRX_Message> {
 public:
  ZRX_UPCheck_Bytes_Req() : ZRX_Fields<ZRX_UPCheck_Bytes_Req<Id>, ZRX_Message>(ZRX_CAT_UPCHECK, Id, ZRX_KIND_REQ) {}
  // The stream is shared, not copied.
  ZRX_UPCheck_Bytes_Req(const std::u16string& peer, const ZRX_ByteStream& test_data) : ZRX_UPCheck_Bytes_Req() {
    // The delegated default constructor has already set category, id and kind, so only the
    // contents remain to be filled in.
    peer_id = peer;
    data = test_data;
  }
  std::u16string peer_id;
  ZRX_ByteStream data;
  template <class V>
  void fields(V& v) {
    v.str(peer_id);
    // Here the test data is an ordinary field after peer_id, unlike the block in
    // ZRX_Message_P2P_Mux_Data_Req, which travels as payload.
    v.bytes(data);
  }
};
class ZRX_Message_UPCheck_Byte_Req : public ZRX_UPCheck_Bytes_Req<2> {
 public:
  using ZRX_UPCheck_Bytes_Req::ZRX_UPCheck_Bytes_Req;
};
// Inherits the two-argument constructor, so peer and data can be given at once. Its id is 4, since
// 3 is taken by the exchange that announces the test.
class ZRX_Message_UPCheck_TurnCheck_Byte_Req : public ZRX_UPCheck_Bytes_Req<4> {
 public:
  using ZRX_UPCheck_Bytes_Req::ZRX_UPCheck_Bytes_Req;
};

class ZRX_Message_UPCheck_TurnCheck_Req : public ZRX_Fields<ZRX_Message_UPCheck_TurnCheck_Req, ZRX_Message> {
 public:
  ZRX_Message_UPCheck_TurnCheck_Req() : ZRX_Fields(ZRX_CAT_UPCHECK, 3, ZRX_KIND_REQ) {}
  std::u16string peer_id;
  std::u16string check_ip;  // address the check server should test
  // Visited as 32 bits, whereas server_port in the response is 16; the widths are part of each
  // layout and must not be unified on one side only.
  uint32_t check_port = 0;
  template <class V>
  void fields(V& v) {
    v.str(peer_id);
    v.str(check_ip);
    v.u32(check_port);
  }
};

class ZRX_Message_UPCheck_TurnCheck_Res : public ZRX_Fields<ZRX_Message_UPCheck_TurnCheck_Res, ZRX_Message> {
 public:
  ZRX_Message_UPCheck_TurnCheck_Res() : ZRX_Fields(ZRX_CAT_UPCHECK, 3, ZRX_KIND_RES) {}
  // Decides the next step: a nonzero count calls for a ZRX_Message_UPCheck_TurnCheck_Byte_Req with
  // that much data, which the byte response below then answers with the measured speed.
  uint32_t byte_count = 0;  // test bytes to send; 0 = no test
  std::u16string server_addr;
  uint16_t server_port = 0;
  template <class V>
  void fields(V& v) {
    v.u32(byte_count);
    v.str(server_addr);
    v.u16(server_port);
  }
};

class ZRX_Message_UPCheck_TurnCheck_Byte_Res : public ZRX_Fields<ZRX_Message_UPCheck_TurnCheck_Byte_Res, ZRX_Message> {
 public:
  ZRX_Message_UPCheck_TurnCheck_Byte_Res() : ZRX_Fields(ZRX_CAT_UPCHECK, 4, ZRX_KIND_RES) {}
  uint32_t upload_speed = 0;  // bytes per second
  uint8_t is_fw = 0;
  // Zero by default, so the test ends after one round unless the responder asks for another.
  uint8_t repeat = 0;  // nonzero: send the test data once more
  template <class V>
  void fields(V& v) {
    v.u32(upload_speed);
    v.u8(is_fw);
    v.u8(repeat);
  }
};
