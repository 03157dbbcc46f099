// Test-only message shapes: an empty message, a 21-element peer record, and senders of
// the older record form.
#pragma once

#include "TestSupport.h"

namespace zrxtest {

class EmptyMsg : public ZRX_Fields<EmptyMsg, ZRX_Message> {
 public:
  EmptyMsg(uint16_t cat = ZRX_CAT_PR, uint16_t id = 65, uint16_t kind = ZRX_KIND_NTY) : ZRX_Fields(cat, id, kind) {}
  template <class V>
  void fields(V&) {}
};

// Passes a field list through until the peer record's tail.
template <class V>
struct StopAtTail {
  V& v;
  bool stop = false;
  void u8(uint8_t& x) {
    if (!stop) v.u8(x);
  }
  void u16(uint16_t& x) {
    if (!stop) v.u16(x);
  }
  void u32(uint32_t& x) {
    if (!stop) v.u32(x);
  }
  void u64(uint64_t& x) {
    if (!stop) v.u64(x);
  }
  void dbl(double& x) {
    if (!stop) v.dbl(x);
  }
  void str(std::u16string& x) {
    if (!stop) v.str(x);
  }
  void bytes(ZRX_ByteStream& x) {
    if (!stop) v.bytes(x);
  }
  void optional() {}
  void record_tail() { stop = true; }
};

// The older peer record: elements 1 to 21 only.
class Record21 : public ZRX_Fields<Record21, ZRX_Serializable> {
 public:
  ZRX_Source_Peer_Info_V2 r;
  template <class V>
  void fields(V& v) {
    StopAtTail<V> s{v};
    r.fields(s);
  }
};

// A log-in V2 request whose record has 21 elements (31 elements in all).
class LegacyLoginV2 : public ZRX_Fields<LegacyLoginV2, ZRX_Message> {
 public:
  LegacyLoginV2() : ZRX_Fields(ZRX_CAT_PR, 3, ZRX_KIND_REQ) {}
  ZRX_Message_PR_Login_V2_Req m;
  Record21 rec;
  template <class V>
  void fields(V& v) {
    v.u32(m.seq);
    v.str(m.group_id);
    v.str(m.peer_id);
    v.rec(rec);
    v.str(m.version);
    v.u16(m.auth_type);
    v.str(m.token);
    v.str(m.token_secret);
    v.str(m.email);
    v.str(m.appid);
    v.str(m.guid);
  }
};

// Any message whose field list is cut after its first n elements.
template <class T>
class Truncated : public ZRX_Fields<Truncated<T>, ZRX_Message> {
 public:
  Truncated(uint32_t n, uint16_t cat, uint16_t id, uint16_t kind)
      : ZRX_Fields<Truncated<T>, ZRX_Message>(cat, id, kind), keep(n) {}
  T m;
  uint32_t keep;
  template <class V>
  struct Cut {
    V& v;
    uint32_t left;
    bool take() { return left ? (--left, true) : false; }
    void u8(uint8_t& x) {
      if (take()) v.u8(x);
    }
    void u16(uint16_t& x) {
      if (take()) v.u16(x);
    }
    void u32(uint32_t& x) {
      if (take()) v.u32(x);
    }
    void u64(uint64_t& x) {
      if (take()) v.u64(x);
    }
    void dbl(double& x) {
      if (take()) v.dbl(x);
    }
    void str(std::u16string& x) {
      if (take()) v.str(x);
    }
    void bytes(ZRX_ByteStream& x) {
      if (take()) v.bytes(x);
    }
    template <class R>
    void rec(R& r) {
      r.fields(*this);
    }
    void optional() {}
    void record_tail() {}
  };
  template <class V>
  void fields(V& v) {
    Cut<V> c{v, keep};
    m.fields(c);
  }
};

template <class T>
Truncated<T> truncated(uint32_t n) {
  T proto;
  return Truncated<T>(n, proto.category(), proto.msg_id(), proto.kind());
}

}  // namespace zrxtest
