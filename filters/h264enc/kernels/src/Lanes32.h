// Four bytes (one row of a 4x4 block) to and from the low lane of a register. The kernel files are
// compiled for different instruction sets, so each includes its own copy (unnamed namespace): no
// definition may be shared between them at link time.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace marvolt {
namespace {
namespace lanes {

inline __m128i Load32(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void Store32(uint8_t* p, __m128i v) {
  int x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

}  // namespace lanes
}  // namespace
}  // namespace marvolt
