/*
 * Provides the exception that carries an error code with a short text, and a byte buffer shared by
 * reference count. Copying a stream shares its memory, so a write through one copy shows in the
 * others, and the last release frees it. The mutex guards the count alone, not the bytes.
 */
#include "zrx/ByteStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

ZRX_Exception::ZRX_Exception(int code, const char16_t* text) : code_(code) {
  size_t n = 0;
  if (text) {
    for (; n < 511 && text[n]; ++n) text_[n] = text[n];
  }
  text_[n] = 0;
}

void ZRX_Exception::throw_error(int code, const char16_t* text) { throw ZRX_Exception(code, text); }

ZRX_ByteStream::ZRX_ByteStream(uint32_t size, const void* data) {
  if (allocate(size) != 0) ZRX_Exception::throw_error(-3, u"not enough memory");
  // allocate(0) succeeds without a buffer, so a size of 0 ends here with an exception.
  if (!buffer_) ZRX_Exception::throw_error(-3, u"not allocated bytestream memory");
  if (data) std::memcpy(buffer_, data, size);
}

ZRX_ByteStream::ZRX_ByteStream(const ZRX_ByteStream& other) { share_from(other); }

ZRX_ByteStream& ZRX_ByteStream::operator=(const ZRX_ByteStream& other) {
  if (this != &other && buffer_ != other.buffer_) {
    release();
    share_from(other);
  } else if (this != &other) {
    // Both already share this buffer, so only the used length can differ.
    used_ = other.used_;
  }
  return *this;
}

ZRX_ByteStream::~ZRX_ByteStream() { release(); }

void ZRX_ByteStream::share_from(const ZRX_ByteStream& other) {
  if (!other.shared_) return;
  {
    std::lock_guard<std::mutex> g(other.shared_->lock);
    ++other.shared_->count;
  }
  size_ = other.size_;
  buffer_ = other.buffer_;
  shared_ = other.shared_;
  used_ = other.used_;
}

int ZRX_ByteStream::allocate(uint32_t size) {
  release();
  if (size == 0) return 0;
  auto* bytes = static_cast<uint8_t*>(std::calloc(size, 1));
  if (!bytes) return -3;
  auto* shared = new (std::nothrow) Shared;
  if (!shared) {
    std::free(bytes);
    return -3;
  }
  buffer_ = bytes;
  shared_ = shared;
  size_ = size;
  used_ = 0;
  return 0;
}

void ZRX_ByteStream::release() {
  if (shared_) {
    bool last;
    {
      std::lock_guard<std::mutex> g(shared_->lock);
      // Decided under the lock but acted on after it is released, because the mutex is part of the
      // Shared object being deleted.
      last = --shared_->count <= 0;
    }
    if (last) {
      std::free(buffer_);
      delete shared_;
    }
  }
  size_ = 0;
  buffer_ = nullptr;
  shared_ = nullptr;
  used_ = 0;
}
