// Shared byte buffer and the exception of the element code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Thrown by the element readers and writers; the archive operations that begin a
// serialisation or deserialisation turn it into their negative return code.
class ZRX_Exception {
 public:
  ZRX_Exception(int code, const char16_t* text);
  virtual ~ZRX_Exception() = default;

  int code() const { return code_; }
  const char16_t* text() const { return text_; }

  [[noreturn]] static void throw_error(int code, const char16_t* text);

 private:
  int code_;
  char16_t text_[512];
};

// A zero-filled byte buffer shared by reference count. Copies share the bytes;
// only the count is guarded, the bytes themselves are not.
class ZRX_ByteStream {
 public:
  ZRX_ByteStream() = default;
  // Allocates size bytes and copies data in (or zero-fills); throws -3 on failure
  // or when no buffer results (size 0).
  ZRX_ByteStream(uint32_t size, const void* data);
  ZRX_ByteStream(const ZRX_ByteStream& other);
  ZRX_ByteStream& operator=(const ZRX_ByteStream& other);
  ~ZRX_ByteStream();

  // Releases the current buffer, then takes size zeroed bytes; 0 or -3.
  int allocate(uint32_t size);
  void release();

  uint32_t size() const { return size_; }
  uint8_t* data() const { return buffer_; }
  int32_t used() const { return used_; }
  void set_used(int32_t used) { used_ = used; }

 private:
  struct Shared {
    std::mutex lock;
    int count = 1;
  };
  void share_from(const ZRX_ByteStream& other);

  uint32_t size_ = 0;
  uint8_t* buffer_ = nullptr;
  Shared* shared_ = nullptr;
  int32_t used_ = 0;
};
