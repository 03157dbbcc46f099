// Standard tables of the SBR and parametric-stereo tools (ISO/IEC 14496-3).
#pragma once

#include <cstdint>

namespace aacenc {

// Coefficient c(n), n = 0..639, of the 640-tap QMF prototype window.
float qmfWindowCoefficient(int n);

// The bs_start_freq offset of the standard for an SBR sample rate.
int sbrStartOffset(int sbrRate, int startFreq);

// One Huffman codebook: codeword and length per index, index = delta + largest.
struct SbrCodebook {
  const uint32_t* codes;
  const uint8_t* bits;
  int largest;
  int size() const { return 2 * largest + 1; }
};

enum SbrBook : int {
  kBookTEnv15,
  kBookFEnv15,
  kBookTEnvBal15,
  kBookFEnvBal15,
  kBookTEnv30,
  kBookFEnv30,
  kBookTEnvBal30,
  kBookFEnvBal30,
  kBookTNoise30,
  kBookTNoiseBal30,
  kBookIidDf,
  kBookIidDt,
  kBookIccDf,
  kBookIccDt,
  kSbrBookCount
};
extern const SbrCodebook kSbrBooks[kSbrBookCount];

}  // namespace aacenc
