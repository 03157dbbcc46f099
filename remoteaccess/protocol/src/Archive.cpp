/*
 * Writes and reads the numbered, typed elements that make up a message body. The put methods go
 * through reserve(), which checks room and writes the element head; the get methods go through
 * take(), which finds the element at the cursor and checks its type. Reading needs begin_read()
 * and then a successful parse_body(), which sets body_. Table entries point into the caller's
 * bytes, so those must outlive the reads. The put and get methods report failure by throwing,
 * while check_element() and parse_body() return a negative code.
 */
#include "zrx/Archive.h"

#include <cstring>
#include <new>

#include "zrx/Text.h"
#include "zrx/Wire.h"

namespace {

// Length a reader accepts for each type: exact size, 0 = any, -1 = invalid type.
int64_t expected_length(uint16_t type) {
  switch (type) {
    case ZRX_T_U8:
      return 1;
    case ZRX_T_U16:
      return 2;
    case ZRX_T_U32:
    case ZRX_T_FIXED4:
      return 4;
    case ZRX_T_U64:
    case ZRX_T_DOUBLE:
      return 8;
    case ZRX_T_STRING:
    case ZRX_T_OPAQUE:
    case ZRX_T_BYTES:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

// Looks at the head only. The caller must have made sure that a whole head is present, and must
// still compare the length with the bytes left before using value. On -27 the entry is unchanged.
int check_element(const uint8_t* src, ZRX_Element& entry) {
  uint16_t index = zrx_get_be16(src);
  uint16_t type = zrx_get_be16(src + 2);
  uint32_t length = zrx_get_be32(src + 4);
  int64_t want = expected_length(type);
  // A ZRX_T_U16 element with length 4 fails here; a string passes with any length, zero included.
  if (want < 0 || (want > 0 && length != want)) return -27;
  entry.index = index;
  entry.type = type;
  entry.length = length;
  entry.value = src + ZRX_ELEMENT_HEAD;
  return 0;
}

void ZRX_Archive::reset() {
  table_.clear();
  table_.shrink_to_fit();
  has_table_ = false;
  count_ = 0;
  cursor_ = 0;
  pos_ = 0;
  total_ = 0;
  msg_id_ = 0;
  header_ = nullptr;
  body_ = nullptr;
  // header_ may point into work_ after a write, so both are dropped together.
  work_.release();
}

void ZRX_Archive::begin_write(uint8_t* header, uint32_t total) {
  header_ = header;
  body_ = header + ZRX_HEADER_SIZE;
  total_ = total;
  // Positions count from the start of the header, so pos_ and total_ both include it.
  pos_ = ZRX_HEADER_SIZE;
  count_ = 0;
  cursor_ = 0;
}

void ZRX_Archive::begin_read(const uint8_t* header, uint32_t total, uint32_t count, uint16_t msg_id) {
  header_ = const_cast<uint8_t*>(header);
  // Stays null until parse_body() has accepted the body, so that take() refuses with -2 before
  // then.
  body_ = nullptr;
  total_ = total;
  pos_ = ZRX_HEADER_SIZE;
  count_ = count;
  cursor_ = 0;
  msg_id_ = msg_id;
}

// Element writing: bounds first, then head and room for the value.
uint8_t* ZRX_Archive::reserve(uint16_t type, uint32_t length) {
  if (!header_ || !body_) ZRX_Exception::throw_error(-2, u"not allocated buf");
  // Summed in 64 bits, since a length near 4 GiB would wrap a 32-bit sum and pass the test.
  if (static_cast<uint64_t>(total_) < static_cast<uint64_t>(pos_) + ZRX_ELEMENT_HEAD + length)
    ZRX_Exception::throw_error(-42, u"not enough buf size");
  uint8_t* p = header_ + pos_;
  // Indexes start at 1: the first element gets index 1, and parse_body() files it in slot 0.
  zrx_put_be16(p, static_cast<uint16_t>(count_ + 1));
  zrx_put_be16(p + 2, type);
  zrx_put_be32(p + 4, length);
  pos_ += ZRX_ELEMENT_HEAD + length;
  ++count_;
  return p + ZRX_ELEMENT_HEAD;
}

void ZRX_Archive::put_u8(uint8_t v) { *reserve(ZRX_T_U8, 1) = v; }
void ZRX_Archive::put_u16(uint16_t v) { zrx_put_be16(reserve(ZRX_T_U16, 2), v); }
void ZRX_Archive::put_u32(uint32_t v) { zrx_put_be32(reserve(ZRX_T_U32, 4), v); }
void ZRX_Archive::put_u64(uint64_t v) { zrx_put_be64(reserve(ZRX_T_U64, 8), v); }
void ZRX_Archive::put_double(double v) {
  uint64_t bits;
  // Copies the bit pattern, so the double travels as a 64-bit integer in network order.
  std::memcpy(&bits, &v, 8);
  zrx_put_be64(reserve(ZRX_T_DOUBLE, 8), bits);
}
void ZRX_Archive::put_string(const std::string& text) {
  uint8_t* p = reserve(ZRX_T_STRING, static_cast<uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
}
void ZRX_Archive::put_wstring(const std::u16string& text) { put_string(zrx_to_ansi(text)); }
void ZRX_Archive::put_bytes(const ZRX_ByteStream& bytes) {
  uint8_t* p = reserve(ZRX_T_BYTES, bytes.size());
  if (bytes.size()) std::memcpy(p, bytes.data(), bytes.size());
}

// Element reading: the entry at the cursor, from the table or by walking the body.
const ZRX_Element& ZRX_Archive::take(uint16_t type) {
  // Does not move the cursor: the get methods advance it once they have their value, so a failed
  // read stays on the same element. The reference may be to walked_, which the next call
  // overwrites.
  if (!header_ || !body_) ZRX_Exception::throw_error(-2, u"not allocated buf");
  if (cursor_ >= count_) ZRX_Exception::throw_error(-27, u"more no element");
  const ZRX_Element* e;
  if (has_table_) {
    e = &table_[cursor_];
  } else {
    uint32_t body_len = total_ >= ZRX_HEADER_SIZE ? total_ - ZRX_HEADER_SIZE : 0;
    uint32_t off = 0;
    for (uint32_t i = 0;; ++i) {
      // The length check below keeps off within body_len, so this subtraction cannot wrap.
      if (body_len - off < ZRX_ELEMENT_HEAD) ZRX_Exception::throw_error(-27, u"set element failed");
      int rc = check_element(body_ + off, walked_);
      if (rc < 0) ZRX_Exception::throw_error(rc, u"set element failed");
      if (walked_.length > body_len - off - ZRX_ELEMENT_HEAD) ZRX_Exception::throw_error(-27, u"set element failed");
      if (i == cursor_) break;
      off += ZRX_ELEMENT_HEAD + walked_.length;
    }
    e = &walked_;
  }
  if (e->type != type) ZRX_Exception::throw_error(-27, u"invalid element type");
  int64_t want = expected_length(type);
  if (want > 0 && e->length != want) ZRX_Exception::throw_error(-27, u"invalid element size");
  return *e;
}

void ZRX_Archive::get_u8(uint8_t& v) {
  v = *take(ZRX_T_U8).value;
  ++cursor_;
}
void ZRX_Archive::get_u16(uint16_t& v) {
  v = zrx_get_be16(take(ZRX_T_U16).value);
  ++cursor_;
}
void ZRX_Archive::get_u32(uint32_t& v) {
  v = zrx_get_be32(take(ZRX_T_U32).value);
  ++cursor_;
}
void ZRX_Archive::get_u64(uint64_t& v) {
  v = zrx_get_be64(take(ZRX_T_U64).value);
  ++cursor_;
}
void ZRX_Archive::get_double(double& v) {
  uint64_t bits = zrx_get_be64(take(ZRX_T_DOUBLE).value);
  std::memcpy(&v, &bits, 8);
  ++cursor_;
}
void ZRX_Archive::get_string(std::string& text) {
  const ZRX_Element& e = take(ZRX_T_STRING);
  try {
    text.assign(reinterpret_cast<const char*>(e.value), e.length);
  } catch (const std::bad_alloc&) {
    ZRX_Exception::throw_error(-3, u"not enough memory");
  }
  ++cursor_;
}
void ZRX_Archive::get_wstring(std::u16string& text) {
  const ZRX_Element& e = take(ZRX_T_STRING);
  try {
    text = zrx_from_ansi(reinterpret_cast<const char*>(e.value), e.length);
  } catch (const std::bad_alloc&) {
    ZRX_Exception::throw_error(-3, u"not enough memory");
  }
  ++cursor_;
}
void ZRX_Archive::get_bytes(ZRX_ByteStream& bytes) {
  const ZRX_Element& e = take(ZRX_T_BYTES);
  // allocate() drops the stream's old buffer first; a zero length leaves it empty and still
  // succeeds.
  if (bytes.allocate(e.length) != 0) ZRX_Exception::throw_error(-3, u"not enough memory");
  if (e.length) std::memcpy(bytes.data(), e.value, e.length);
  ++cursor_;
}

// Needs the count and total set by begin_read(). It checks every head and length before the body
// becomes readable, and stores pointers into body without copying values.
int parse_body(ZRX_Archive& ar, const uint8_t* body, uint32_t body_length) {
  const uint32_t n = ar.count_;
  if (static_cast<uint64_t>(ar.total_) != static_cast<uint64_t>(body_length) + ZRX_HEADER_SIZE) return -29;
  uint32_t used = 0;
  if (n != 0 && body_length != 0) {
    try {
      ar.table_.assign(n, ZRX_Element{});
    } catch (const std::bad_alloc&) {
      return -3;
    }
    ar.has_table_ = true;
    uint32_t read = 0;
    while (read < n && used < body_length) {
      uint32_t left = body_length - used;
      if (left < ZRX_ELEMENT_HEAD) return -27;
      uint16_t index = zrx_get_be16(body + used);
      if (index == 0 || index > n) return -27;
      // Elements may arrive in any order: with a count of 3, index 2 goes to slot 1 wherever it
      // stands in the body.
      ZRX_Element& entry = ar.table_[index - 1];
      int rc = check_element(body + used, entry);
      if (rc < 0) return rc;
      // left is at least one head here, so the subtraction cannot wrap.
      if (entry.length > left - ZRX_ELEMENT_HEAD) return -27;
      used += ZRX_ELEMENT_HEAD + entry.length;
      ++read;
    }
    // Catches a body that ends before the announced count; the test below catches bytes left over
    // after it, as well as a body that comes with a count of 0.
    if (read != n) return -27;
  }
  if (used != body_length) return -27;
  // pos_ moves from the end of the header to the end of the body, which is the size decode() later
  // returns.
  ar.pos_ += body_length;
  ar.body_ = body;
  return 0;
}
