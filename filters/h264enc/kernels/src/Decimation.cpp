// The portable decimation score: the block's levels walked in scan order.
#include <cstdlib>

#include "Members.h"

namespace marvolt {

int DecimationScore_c(const int16_t* levels, int first) {
  static constexpr int kRunScore[6] = {3, 2, 2, 1, 1, 1};
  int score = 0, run = 0;
  for (int k = first; k < 16; ++k) {
    const int v = std::abs(levels[kZigzag4x4Raster[k]]);
    if (v == 0) {
      ++run;
    } else if (v > 1) {
      return 9;
    } else {
      score += run < 6 ? kRunScore[run] : 0;
      run = 0;
    }
  }
  return score;
}

}  // namespace marvolt
