// The one bit writer of the encoder: most significant bit first, over a caller's byte area.
#pragma once

#include <cstdint>

namespace aacenc {

struct BitBuffer {
  uint8_t* start = nullptr;
  uint8_t* last = nullptr;
  uint8_t* readPos = nullptr;
  uint8_t* writePos = nullptr;
  int readBitIndex = 7;
  int writeBitIndex = 7;
  int bitCount = 0;
  int capacityBits = 0;
  int inUse = 0;
};

void bitBufferInit(BitBuffer* buffer, uint8_t* area, int sizeBytes);
// Writes the n (0..32) low bits of value. Refuses (returns false, writes nothing) a write that
// would pass the unread end of the area: a frame is re-quantised rather than wrapped over itself.
bool bitBufferWriteBits(BitBuffer* buffer, uint32_t value, int n);
inline int bitBufferGetBitCount(const BitBuffer* buffer) { return buffer->bitCount; }
void bitBufferRelease(BitBuffer** holder);

}  // namespace aacenc
