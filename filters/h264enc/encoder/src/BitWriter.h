// The one bit writer of the encoder: most significant bit first, with the emulation prevention of
// H.264 7.4.1 applied as bytes leave, behind a 4-byte start code written at set-up.
#pragma once

#include <cstdint>

namespace marvolt {

struct BitWriter {
  uint8_t* buffer = nullptr;
  uint32_t limit = 0;     // buffer size; 0 at set-up means no limit
  uint32_t length = 0;    // bytes written, start code included
  uint32_t overflow = 0;  // set once the buffer would overflow; later writes are dropped
  uint32_t accumulator = 0;
  uint32_t bitCount = 0;      // pending bits, left-aligned in the accumulator
  uint16_t history = 0xFFFF;  // the last two bytes emitted
};

void BitWriterInit(BitWriter& w, uint8_t* buffer, uint32_t size);
// Moves two bytes out of the accumulator (or sets overflow); PutBits calls it.
void FlushTwo(BitWriter& w);
// Appends the low n bits (n 0..16) of value. Inline: it runs for every syntax element.
inline void PutBits(BitWriter& w, uint32_t value, int n) {
  if (w.overflow || n == 0) return;
  w.accumulator |= (value << (32 - n)) >> w.bitCount;
  w.bitCount += static_cast<uint32_t>(n);
  if (w.bitCount >= 16) FlushTwo(w);
}
// rbsp_stop_one_bit, alignment zeros, and every pending bit flushed.
void WriteTrailingBits(BitWriter& w);

// Exp-Golomb codes of H.264 9.1.
void WriteUe(BitWriter& w, uint32_t v);
void WriteSe(BitWriter& w, int32_t v);
void WriteTe(BitWriter& w, uint32_t v, int range);
int UeLength(uint32_t v);
int SeLength(int32_t v);
int TeLength(uint32_t v, int range);

}  // namespace marvolt
