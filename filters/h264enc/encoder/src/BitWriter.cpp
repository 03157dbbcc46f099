#include "BitWriter.h"

#include <cstring>

namespace marvolt {
namespace {

// One payload byte, preceded by emulation_prevention_three_byte where 00 00 would meet 00..03.
inline void EmitByte(BitWriter& w, uint8_t b) {
  if (w.history == 0 && b <= 3) {
    w.buffer[w.length++] = 3;
    w.history = 3;
  }
  w.buffer[w.length++] = b;
  w.history = static_cast<uint16_t>((w.history << 8) | b);
}

}  // namespace

// Two bytes leave when 16 or more bits are pending; the margin of 5 covers the start code of the
// next unit and two emulation bytes.
void FlushTwo(BitWriter& w) {
  if (w.length + 2 > w.limit - 5) {
    w.overflow = 1;
    return;
  }
  EmitByte(w, static_cast<uint8_t>(w.accumulator >> 24));
  EmitByte(w, static_cast<uint8_t>(w.accumulator >> 16));
  w.accumulator <<= 16;
  w.bitCount -= 16;
}

namespace {

int Log2Floor(uint32_t v) { return 31 - __builtin_clz(v); }

}  // namespace

void BitWriterInit(BitWriter& w, uint8_t* buffer, uint32_t size) {
  w = BitWriter{};
  w.buffer = buffer;
  w.limit = size == 0 ? UINT32_MAX : size;
  if (size != 0 && size < 4) {  // not even the start code fits
    w.overflow = 1;
    return;
  }
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::memcpy(buffer, kStartCode, 4);
  w.length = 4;
}

void WriteTrailingBits(BitWriter& w) {
  const uint32_t savedLimit = w.limit;
  w.limit = savedLimit > UINT32_MAX - 4 ? UINT32_MAX : savedLimit + 4;
  PutBits(w, 1, 1);
  while (!w.overflow && w.bitCount % 8 != 0) PutBits(w, 0, 1);
  if (!w.overflow && w.bitCount == 8) {
    if (w.length + 2 > w.limit - 5) {
      w.overflow = 1;
    } else {
      EmitByte(w, static_cast<uint8_t>(w.accumulator >> 24));
      w.accumulator = 0;
      w.bitCount = 0;
    }
  }
  w.limit = savedLimit;
}

void WriteUe(BitWriter& w, uint32_t v) {
  if (v == 0) {
    PutBits(w, 1, 1);
    return;
  }
  const uint64_t code = static_cast<uint64_t>(v) + 1;
  const int m = code > UINT32_MAX ? 32 : Log2Floor(static_cast<uint32_t>(code));
  if (m < 8) {  // the common short codes: the m zeros, the one and the m bits are v + 1 in 2m + 1 bits
    PutBits(w, static_cast<uint32_t>(code), 2 * m + 1);
    return;
  }
  for (int zeros = m; zeros > 0; zeros -= 16) PutBits(w, 0, zeros > 16 ? 16 : zeros);
  PutBits(w, 1, 1);
  for (int left = m; left > 0;) {  // the low m bits of v + 1, in chunks of at most 16
    const int n = left > 16 ? 16 : left;
    left -= n;
    PutBits(w, static_cast<uint32_t>(code >> left) & ((1u << n) - 1), n);
  }
}

void WriteSe(BitWriter& w, int32_t v) {
  WriteUe(w, v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * (0u - static_cast<uint32_t>(v)));
}

void WriteTe(BitWriter& w, uint32_t v, int range) {
  if (range < 2)
    PutBits(w, v ? 0 : 1, 1);
  else
    WriteUe(w, v);
}

int UeLength(uint32_t v) { return v == 0 ? 1 : 2 * (v == UINT32_MAX ? 32 : Log2Floor(v + 1)) + 1; }
int SeLength(int32_t v) {
  return UeLength(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * (0u - static_cast<uint32_t>(v)));
}
int TeLength(uint32_t v, int range) { return range == 1 ? 1 : (range == 0 ? 0 : UeLength(v)); }

}  // namespace marvolt
