// One declarative field list per class drives serialise, parse and body size.
//
// A class lists its elements once, in wire order, in a member template
//   template <class V> void fields(V& v) { v.u32(seq); v.str(peer_id); v.optional(); v.str(appid); }
// and ZRX_Fields<Self, Base> turns that list into the three virtual operations.
// v.optional() marks the start of a tail whose first unreadable element ends the
// read quietly; v.record_tail() is the peer record's own tail rule.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "zrx/Archive.h"
#include "zrx/Text.h"

// Fewest elements a peer record can have on the wire (its last two are optional).
constexpr uint32_t ZRX_PEER_RECORD_MIN_ELEMENTS = 21;

struct ZRX_Field_Writer {
  ZRX_Archive& ar;
  void u8(uint8_t& v) { ar.put_u8(v); }
  void u16(uint16_t& v) { ar.put_u16(v); }
  void u32(uint32_t& v) { ar.put_u32(v); }
  void u64(uint64_t& v) { ar.put_u64(v); }
  void dbl(double& v) { ar.put_double(v); }
  void str(std::u16string& v) { ar.put_wstring(v); }
  void bytes(ZRX_ByteStream& v) { ar.put_bytes(v); }
  template <class R>
  void rec(R& r) {
    int rc = r.serialize(ar);
    if (rc < 0) ZRX_Exception::throw_error(rc, u"record serialize failed");
  }
  template <class R>
  void list(std::vector<R>& v) {
    ar.put_u32(static_cast<uint32_t>(v.size()));
    for (auto& r : v) rec(r);
  }
  void optional() {}
  void record_tail() {}
};

struct ZRX_Field_Sizer {
  uint32_t total = 0;
  void u8(const uint8_t&) { total += 9; }
  void u16(const uint16_t&) { total += 10; }
  void u32(const uint32_t&) { total += 12; }
  void u64(const uint64_t&) { total += 16; }
  void dbl(const double&) { total += 16; }
  void str(const std::u16string& v) { total += 8 + static_cast<uint32_t>(zrx_ansi_length(v)); }
  void bytes(const ZRX_ByteStream& v) { total += 8 + v.size(); }
  template <class R>
  void rec(const R& r) {
    total += r.body_size();
  }
  template <class R>
  void list(const std::vector<R>& v) {
    total += 12;
    for (auto& r : v) total += r.body_size();
  }
  void optional() {}
  void record_tail() {}
};

struct ZRX_Field_Reader {
  ZRX_Archive& ar;
  bool guarded = false;  // inside an optional tail
  bool stopped = false;  // the tail ended: later members keep their defaults

  template <class F>
  void read(F f) {
    if (stopped) return;
    if (!guarded) {
      f();
      return;
    }
    try {
      f();
    } catch (const ZRX_Exception&) {
      stopped = true;
    }
  }
  void u8(uint8_t& v) {
    read([&] { ar.get_u8(v); });
  }
  void u16(uint16_t& v) {
    read([&] { ar.get_u16(v); });
  }
  void u32(uint32_t& v) {
    read([&] { ar.get_u32(v); });
  }
  void u64(uint64_t& v) {
    read([&] { ar.get_u64(v); });
  }
  void dbl(double& v) {
    read([&] { ar.get_double(v); });
  }
  void str(std::u16string& v) {
    read([&] { ar.get_wstring(v); });
  }
  void bytes(ZRX_ByteStream& v) {
    read([&] { ar.get_bytes(v); });
  }
  template <class R>
  void rec(R& r) {
    read([&] {
      int rc = r.deserialize(ar);
      if (rc < 0) ZRX_Exception::throw_error(rc, u"record deserialize failed");
    });
  }
  template <class R>
  void list(std::vector<R>& v) {
    read([&] {
      uint32_t count = 0;
      ar.get_u32(count);
      v.clear();
      if (count == 0) return;
      // Records that cannot be present are a missing element, not an allocation.
      if (ar.elements_left() / ZRX_PEER_RECORD_MIN_ELEMENTS < count)
        ZRX_Exception::throw_error(-27, u"more no element");
      try {
        v.resize(count);
      } catch (const std::bad_alloc&) {
        ZRX_Exception::throw_error(-3, u"not enough memory");
      }
      for (auto& r : v) {
        int rc = r.deserialize(ar);
        if (rc < 0) ZRX_Exception::throw_error(rc, u"record deserialize failed");
      }
    });
  }
  void optional() { guarded = true; }
  // A login V2 request with a 21-element record has 31 elements: its record stops at
  // element 21. Otherwise the record's last two elements are optional.
  void record_tail() {
    if (stopped) return;
    if (ar.msg_id() == 3 && ar.element_count() == 31)
      stopped = true;
    else
      guarded = true;
  }
};

// Implements serialize / deserialize / body_size of Self from Self::fields.
template <class Self, class Base>
class ZRX_Fields : public Base {
 public:
  template <class... A>
  explicit ZRX_Fields(A... a) : Base(a...) {}

  int serialize(ZRX_Archive& ar) override {
    ZRX_Field_Writer w{ar};
    static_cast<Self*>(this)->fields(w);
    return 0;
  }
  int deserialize(ZRX_Archive& ar) override {
    ZRX_Field_Reader r{ar};
    static_cast<Self*>(this)->fields(r);
    return 0;
  }
  uint32_t body_size() const override {
    ZRX_Field_Sizer s;
    const_cast<Self*>(static_cast<const Self*>(this))->fields(s);
    return s.total;
  }
};
