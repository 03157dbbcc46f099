// Big-endian helpers: every multi-byte value on the wire is in network order.
#pragma once

#include <cstdint>

// Shifting the value makes the result independent of the host's byte order and of p's alignment:
// 0x1234 is stored as 0x12, 0x34.
inline void zrx_put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void zrx_put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void zrx_put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t zrx_get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Bytes are widened to uint32_t first, because a promoted int shifted by 24 could reach the sign
// bit.
inline uint32_t zrx_get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t zrx_get_be64(const uint8_t* p) { return uint64_t(zrx_get_be32(p)) << 32 | zrx_get_be32(p + 4); }
