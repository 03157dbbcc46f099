// Code tables of H.264 clause 9.2 (values of the standard): coeff_token (Table 9-5), total_zeros
// (Tables 9-7, 9-8, 9-9) and run_before (Table 9-10), as (code, length) pairs.
#pragma once

#include <cstdint>

namespace marvolt {

struct Vlc {
  uint8_t code, length;
};

// [nC class 0..2][TrailingOnes][TotalCoeff 0..16]; entries with TrailingOnes > TotalCoeff unused.
extern const Vlc kCoeffToken[3][4][17];
// ChromaDCLevel (nC = -1): [TrailingOnes][TotalCoeff 0..4].
extern const Vlc kCoeffTokenChromaDc[4][5];
// 4x4 blocks: [TotalCoeff 1..15][total_zeros]; chroma DC: [TotalCoeff 1..3][total_zeros].
extern const Vlc kTotalZeros[16][16];
extern const Vlc kTotalZerosChromaDc[4][4];
// [min(zerosLeft, 7)][run_before].
extern const Vlc kRunBefore[8][15];

}  // namespace marvolt
