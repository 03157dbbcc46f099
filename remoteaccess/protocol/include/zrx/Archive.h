// Typed elements (index, type, length, value; all big-endian) and the archive that
// writes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrx/ByteStream.h"

class ZRX_Archive;

// Everything written as elements.
class ZRX_Serializable {
 public:
  virtual ~ZRX_Serializable() = default;
  virtual int serialize(ZRX_Archive& ar) = 0;
  virtual int deserialize(ZRX_Archive& ar) = 0;
  virtual uint32_t body_size() const = 0;
};

// Element type codes.
enum : uint16_t {
  ZRX_T_U8 = 1,
  ZRX_T_U16 = 2,
  ZRX_T_U32 = 3,
  ZRX_T_U64 = 4,
  ZRX_T_FIXED4 = 5,  // no writer or typed reader
  ZRX_T_DOUBLE = 6,
  ZRX_T_STRING = 7,
  ZRX_T_OPAQUE = 8,  // no writer or typed reader
  ZRX_T_BYTES = 9,
};

constexpr uint32_t ZRX_HEADER_SIZE = 20;
constexpr uint32_t ZRX_ELEMENT_HEAD = 8;

// One entry of the element table of a received body; value points into that body.
struct ZRX_Element {
  uint16_t index = 0;
  uint16_t type = 0;
  uint32_t length = 0;
  const uint8_t* value = nullptr;
};

// Reads an element head from src (at least 8 bytes) and checks its length against
// its type; 0 or -27.
int check_element(const uint8_t* src, ZRX_Element& entry);

class ZRX_Archive {
 public:
  virtual ~ZRX_Archive() = default;

  // Frees the element table, zeroes the counters, releases the working stream.
  void reset();

  // Writers: each appends one element; throw ZRX_Exception on failure.
  void put_u8(uint8_t v);
  void put_u16(uint16_t v);
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  void put_double(double v);
  void put_string(const std::string& text);
  void put_wstring(const std::u16string& text);
  void put_bytes(const ZRX_ByteStream& bytes);

  // Readers: each reads the element at the cursor and advances; throw ZRX_Exception.
  void get_u8(uint8_t& v);
  void get_u16(uint16_t& v);
  void get_u32(uint32_t& v);
  void get_u64(uint64_t& v);
  void get_double(double& v);
  void get_string(std::string& text);
  void get_wstring(std::u16string& text);
  void get_bytes(ZRX_ByteStream& bytes);

  uint16_t msg_id() const { return msg_id_; }
  uint32_t element_count() const { return count_; }
  uint32_t elements_left() const { return count_ > cursor_ ? count_ - cursor_ : 0; }
  uint32_t position() const { return pos_; }
  uint32_t total_length() const { return total_; }

  friend int parse_body(ZRX_Archive& ar, const uint8_t* body, uint32_t body_length);

 protected:
  // Prepares writing a header + body of `total` bytes at `header`.
  void begin_write(uint8_t* header, uint32_t total);
  // Prepares reading: header values already read.
  void begin_read(const uint8_t* header, uint32_t total, uint32_t count, uint16_t msg_id);

  ZRX_ByteStream work_;
  uint8_t* header_ = nullptr;
  const uint8_t* body_ = nullptr;
  uint32_t total_ = 0;
  uint32_t pos_ = 0;
  uint16_t msg_id_ = 0;
  std::vector<ZRX_Element> table_;
  bool has_table_ = false;
  uint32_t count_ = 0;
  uint32_t cursor_ = 0;
  ZRX_Element walked_;  // entry found by walking a body that has no table

 private:
  uint8_t* reserve(uint16_t type, uint32_t length);
  const ZRX_Element& take(uint16_t type);
};

// Builds the element table of a received body after the header was read; 0, -3, -27 or -29.
int parse_body(ZRX_Archive& ar, const uint8_t* body, uint32_t body_length);
