// Message base class, family bases and the factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zrx/ByteStream.h"
#include "zrx/Fields.h"
#include "zrx/PeerInfoV2.h"

enum : uint16_t { ZRX_KIND_REQ = 1, ZRX_KIND_RES = 2, ZRX_KIND_NTY = 3 };

enum : uint16_t {
  ZRX_CAT_TN = 115,
  ZRX_CAT_PR = 120,
  ZRX_CAT_KVR_PROXY = 121,
  ZRX_CAT_UPCHECK = 129,
  ZRX_CAT_P2P = 144,
};
// The factory takes category numbers: category code - 115.
constexpr uint16_t ZRX_CAT_FIRST = 115;
constexpr uint16_t ZRX_CAT_LAST = 144;

class ZRX_Message : public ZRX_Serializable {
 public:
  uint16_t msg_id() const { return msg_id_; }
  uint16_t msg_version() const { return version_; }
  uint16_t kind() const { return kind_; }
  uint16_t category() const { return category_; }

  // The raw payload carried in a frame's second part; only the data message has one.
  virtual void payload_out(ZRX_ByteStream& out) { out.release(); }
  virtual int payload_in(const ZRX_ByteStream&) { return 0; }
  virtual uint32_t payload_size() const { return 0; }

 protected:
  ZRX_Message(uint16_t category, uint16_t id, uint16_t kind) : msg_id_(id), kind_(kind), category_(category) {}

 private:
  uint16_t msg_id_;
  uint16_t version_ = 1;
  uint16_t kind_;
  uint16_t category_;
};

// Common heads: a response begins with seq, result (a signed code) and its text.
template <uint16_t Category>
class ZRX_Res_Head : public ZRX_Message {
 public:
  uint32_t seq = 0;
  uint32_t result = 0;
  std::u16string result_text;

  int32_t result_code() const { return static_cast<int32_t>(result); }

  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.u32(result);
    v.str(result_text);
  }

 protected:
  explicit ZRX_Res_Head(uint16_t id) : ZRX_Message(Category, id, ZRX_KIND_RES) {}
};

// Presence-server request base: seq and two strings.
class ZRX_Message_PR_Req : public ZRX_Fields<ZRX_Message_PR_Req, ZRX_Message> {
 public:
  uint32_t seq = 0;
  std::u16string peer_id;
  std::u16string group_id;

  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(peer_id);
    v.str(group_id);
  }

 protected:
  explicit ZRX_Message_PR_Req(uint16_t id) : ZRX_Fields(ZRX_CAT_PR, id, ZRX_KIND_REQ) {}
};

// Presence-server response base; on its own it is the generic response (id 0).
class ZRX_Message_PR_Res : public ZRX_Fields<ZRX_Message_PR_Res, ZRX_Res_Head<ZRX_CAT_PR>> {
 public:
  ZRX_Message_PR_Res() : ZRX_Fields(uint16_t(0)) {}

 protected:
  explicit ZRX_Message_PR_Res(uint16_t id) : ZRX_Fields(id) {}
};

// Local proxy request base: seq and the sending application's peer, group and app ids.
class ZRX_Message_KVR_Proxy_Req : public ZRX_Fields<ZRX_Message_KVR_Proxy_Req, ZRX_Message> {
 public:
  uint32_t seq = 0;
  std::u16string peer_id;
  std::u16string group_id;
  std::u16string appid;

  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.str(peer_id);
    v.str(group_id);
    v.str(appid);
  }

 protected:
  explicit ZRX_Message_KVR_Proxy_Req(uint16_t id) : ZRX_Fields(ZRX_CAT_KVR_PROXY, id, ZRX_KIND_REQ) {}
};

class ZRX_Message_KVR_Proxy_Res : public ZRX_Fields<ZRX_Message_KVR_Proxy_Res, ZRX_Res_Head<ZRX_CAT_KVR_PROXY>> {
 protected:
  explicit ZRX_Message_KVR_Proxy_Res(uint16_t id) : ZRX_Fields(id) {}
};

class ZRX_MsgFactory {
 public:
  virtual int reserved() { return 0; }
  virtual ~ZRX_MsgFactory() = default;

  // A new empty message for (kind, id, category number = code - 115), or none.
  static std::unique_ptr<ZRX_Message> create(uint16_t kind, uint16_t msg_id, uint16_t category_number);
};

// Declares a message class that has exactly its base's layout under its own id.
#define ZRX_SAME_LAYOUT(Name, Base, Id) \
  class Name : public Base {            \
   public:                              \
    Name() : Base(uint16_t(Id)) {}      \
  }
