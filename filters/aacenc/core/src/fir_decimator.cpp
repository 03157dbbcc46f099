/*
 * Low-pass filters one or two channels and keeps every second sample, so the rate halves. Each
 * channel's history sits in its own 64-float ring inside the state, which is initialised once and
 * then reused, because the filter runs on across calls. Even input frames are pushed and give an
 * output frame, odd ones are only pushed.
 */
#include "fir_decimator.h"

namespace aacenc {
namespace {

// Taps h0..h23 of the 47-tap symmetric half-band low-pass; h(46 - k) = h(k).
const float kTaps[24] = {0.000166541984f, 0.000249082979f, -0.000701424782f, -0.00102310081f, 0.00133303995f,
                         0.00258285063f,  -0.00171416614f, -0.00510858046f,  0.00134374469f,  0.00865057763f,
                         0.000423352758f, -0.0130996238f,  -0.00439551426f,  0.0181844719f,   0.0116722258f,
                         -0.0234985277f,  -0.024117291f,   0.0285522901f,    0.0461297482f,   -0.0328430608f,
                         -0.0936794132f,  0.0359298289f,   0.311914831f,     0.462500006f};

float tap(int k) { return k < 24 ? kTaps[k] : kTaps[46 - k]; }

void push(FirDecimator* s, int ch, float v) {
  s->position[ch] = (s->position[ch] + 1) & 63;
  s->ring[ch][s->position[ch]] = v;
}

}  // namespace

void firDecimatorInit(FirDecimator* state) { *state = FirDecimator{}; }

void firDecimate(FirDecimator* state, const float* in, int frames, int channels, float* out) {
  for (int i = 0; 2 * i < frames; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      const int stride = 2;  // staging layout: interleaved stereo, mono on every second float
      push(state, ch, in[(2 * i) * stride + ch]);
      float sum = 0;
      // Negative indexes wrap through the mask: position 3 with k = 10 gives -7 & 63 = 57, the
      // sample from ten pushes ago.
      for (int k = 0; k < 47; ++k) sum += tap(k) * state->ring[ch][(state->position[ch] - k) & 63];
      out[i * stride + ch] = sum;
      if (2 * i + 1 < frames) push(state, ch, in[(2 * i + 1) * stride + ch]);
    }
  }
}

}  // namespace aacenc
