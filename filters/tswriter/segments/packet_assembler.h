// Turns what a muxer hands its data writer (whole 188-byte packets, several at once, or
// fragments of one that add up to 188 bytes) into whole packets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tswriter/umc.h"

class CPacketAssembler {
 public:
  static constexpr size_t kPacketBytes = 188;

  // Calls `take(packet)` for every packet completed by these bytes; stops at the first status
  // other than 0 and returns it. Every byte is kept, so a later write completes a fragment.
  template <class F>
  UMC::Status Feed(const void* data, int32_t length, F&& take) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length < 0 || (bytes == nullptr && length > 0)) return UMC::UMC_ERR_NULL_PTR;
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
      if (m_length == 0 && left >= kPacketBytes) {
        const UMC::Status status = take(bytes);
        if (status != UMC::UMC_OK) return status;
        bytes += kPacketBytes;
        left -= kPacketBytes;
        continue;
      }
      const size_t part = std::min(left, kPacketBytes - m_length);
      std::memcpy(m_partial + m_length, bytes, part);
      m_length += part;
      bytes += part;
      left -= part;
      if (m_length == kPacketBytes) {
        m_length = 0;
        const UMC::Status status = take(static_cast<const uint8_t*>(m_partial));
        if (status != UMC::UMC_OK) return status;
      }
    }
    return UMC::UMC_OK;
  }
  void Clear() { m_length = 0; }

 private:
  uint8_t m_partial[kPacketBytes] = {};
  size_t m_length = 0;
};
