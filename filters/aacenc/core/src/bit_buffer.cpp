#include "bit_buffer.h"

namespace aacenc {

void bitBufferInit(BitBuffer* buffer, uint8_t* area, int sizeBytes) {
  buffer->start = area;
  buffer->last = area + (sizeBytes > 0 ? sizeBytes - 1 : 0);
  buffer->readPos = area;
  buffer->writePos = area;
  buffer->readBitIndex = 7;
  buffer->writeBitIndex = 7;
  buffer->bitCount = 0;
  buffer->capacityBits = sizeBytes * 8;
  buffer->inUse = 1;
}

bool bitBufferWriteBits(BitBuffer* buffer, uint32_t value, int n) {
  if (n <= 0) return true;
  // Nothing reads this buffer back while it is written, so every bit still counts as unread:
  // a write past the capacity would wrap over the start of the frame.
  if (buffer->bitCount + n > buffer->capacityBits) return false;
  buffer->bitCount += n;
  for (int i = n - 1; i >= 0; --i) {
    const uint8_t mask = static_cast<uint8_t>(1u << buffer->writeBitIndex);
    if ((value >> i) & 1u)
      *buffer->writePos |= mask;
    else
      *buffer->writePos &= static_cast<uint8_t>(~mask);
    if (--buffer->writeBitIndex < 0) {
      buffer->writeBitIndex = 7;
      buffer->writePos = buffer->writePos == buffer->last ? buffer->start : buffer->writePos + 1;
    }
  }
  return true;
}

void bitBufferRelease(BitBuffer** holder) {
  if (*holder) (*holder)->inUse = 0;
  *holder = nullptr;
}

}  // namespace aacenc
