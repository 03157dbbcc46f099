// The 2:1 low-pass decimator that feeds the AAC core of HE-AAC (profile 1).
#pragma once

namespace aacenc {

constexpr int kFirDecimatorDelay = 6;

struct FirDecimator {
  float ring[2][64] = {};
  int position[2] = {0, 0};
  int delay = kFirDecimatorDelay;
};

void firDecimatorInit(FirDecimator* state);
// Decimates m input frames of c channels (read and written with the staging layout, step 2).
void firDecimate(FirDecimator* state, const float* in, int frames, int channels, float* out);

}  // namespace aacenc
