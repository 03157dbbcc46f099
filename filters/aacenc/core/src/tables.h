// Tables of ISO/IEC 14496-3 that the encoder codes with: Huffman codebooks, scale-factor band
// widths per sample rate, and the sampling-frequency index.
#pragma once

#include <cstdint>

namespace aacenc {

// One spectrum codebook: codeword and length per index, the tuple size, the largest magnitude
// it codes directly (16 for codebook 11 means "escape") and whether signs travel as extra bits.
struct SpectrumCodebook {
  const uint16_t* codes;
  const uint8_t* lengths;
  int size;
  int dimension;
  int largest;
  bool unsignedValues;
};

extern const uint32_t kScalefactorCodes[121];
extern const uint8_t kScalefactorLengths[121];
extern const SpectrumCodebook kSpectrumCodebooks[12];

// Scale-factor band layout of one sample rate: offsets from 0 up to 1024 (long) or 128 (short).
struct BandLayout {
  int longCount;
  const uint16_t* longOffsets;  // longCount + 1 entries
  int shortCount;
  const uint16_t* shortOffsets;  // shortCount + 1 entries
};

// nullptr for a rate without tables.
const BandLayout* bandLayoutFor(int sampleRate);

// Index of the rate in 96000, 88200, ... 8000, or -1.
int samplingFrequencyIndex(int sampleRate);

}  // namespace aacenc
