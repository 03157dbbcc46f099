// The 64-band complex QMF analysis bank and the 32-band synthesis bank of the parametric-stereo
// core path (ISO/IEC 14496-3 4.6.18.4), both over the standard's 640-tap prototype.
#include <cmath>
#include <cstring>

#include "sbr/sbr.h"
#include "sbr/sbr_tables.h"

namespace aacenc {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct QmfKernels {
  float window[640];
  float cosTable[kQmfBands][128];
  float sinTable[kQmfBands][128];
  float synthWindow[320];  // smooth prototype at half the rate, scaled for unity gain
  float synthCos[32][64];
  float synthSin[32][64];
  QmfKernels() {
    for (int n = 0; n < 640; ++n) window[n] = qmfWindowCoefficient(n);
    for (int k = 0; k < kQmfBands; ++k)
      for (int n = 0; n < 128; ++n) {
        const double a = kPi * (k + 0.5) * n / 64.0;
        cosTable[k][n] = static_cast<float>(std::cos(a));
        sinTable[k][n] = static_cast<float>(std::sin(a));
      }
    // The window's sign flips every 128 taps so that the polyphase sum above can fold five taps
    // into one modulation period; the synthesis runs the unfolded, smooth prototype.
    for (int n = 0; n < 320; ++n) {
      const int m = 2 * n;
      synthWindow[n] = window[m] * ((m / 128) % 2 ? -1.0f : 1.0f) / 64.0f;
    }
    for (int k = 0; k < 32; ++k)
      for (int n = 0; n < 64; ++n) {
        const double a = kPi * (k + 0.5) * n / 32.0;
        synthCos[k][n] = static_cast<float>(std::cos(a));
        synthSin[k][n] = static_cast<float>(-std::sin(a));
      }
  }
};

const QmfKernels& kernels() {
  static const QmfKernels k;
  return k;
}

}  // namespace

void qmfAnalysisFrame(QmfAnalysis* state, const float* in, int step, QmfSlots* out) {
  const QmfKernels& q = kernels();
  float* buf = state->buffer;
  float* fresh = buf + kQmfHistory;
  if (in)
    for (int i = 0; i < 2048; ++i) fresh[i] = in[i * step];
  else
    std::memset(fresh, 0, sizeof(float) * 2048);
  for (int s = 0; s < kQmfSlots; ++s) {
    // x(n) is the n-th newest of the 640 samples that end with this slot.
    const float* newest = buf + 64 * s + 639;
    float u[128];
    for (int n = 0; n < 128; ++n) {
      float sum = 0;
      for (int j = 0; j < 5; ++j) sum += newest[-(n + 128 * j)] * q.window[n + 128 * j];
      u[n] = sum;
    }
    for (int k = 0; k < kQmfBands; ++k) {
      float re = 0, im = 0;
      const float* c = q.cosTable[k];
      const float* sn = q.sinTable[k];
      for (int n = 0; n < 128; ++n) {
        re += u[n] * c[n];
        im += u[n] * sn[n];
      }
      out->re[s][k] = re;
      out->im[s][k] = im;
    }
  }
  std::memmove(buf, buf + 2048, sizeof(float) * kQmfHistory);
}

void qmfSynthesis32Frame(QmfSynthesis32* state, const QmfSlots& in, float* out) {
  const QmfKernels& q = kernels();
  float* acc = state->delay;
  for (int s = 0; s < kQmfSlots; ++s) {
    float v[64];
    for (int n = 0; n < 64; ++n) {
      float sum = 0;
      for (int k = 0; k < 32; ++k) sum += in.re[s][k] * q.synthCos[k][n] + in.im[s][k] * q.synthSin[k][n];
      v[n] = sum;
    }
    // The modulation has the anti-period 64: v(n + 64) = -v(n).
    for (int n = 0; n < 320; ++n) acc[n] += q.synthWindow[n] * ((n / 64) % 2 ? -v[n % 64] : v[n % 64]);
    for (int n = 0; n < 32; ++n) out[32 * s + n] = -acc[n];
    std::memmove(acc, acc + 32, sizeof(float) * 288);
    std::memset(acc + 288, 0, sizeof(float) * 32);
  }
}

void qmfSubbandEnergies(const QmfSlots& slots, float energies[kSbrSlots][kQmfBands]) {
  for (int t = 0; t < kSbrSlots; ++t)
    for (int k = 0; k < kQmfBands; ++k) {
      const int a = 2 * t, b = 2 * t + 1;
      energies[t][k] = (slots.re[a][k] * slots.re[a][k] + slots.im[a][k] * slots.im[a][k] +
                        slots.re[b][k] * slots.re[b][k] + slots.im[b][k] * slots.im[b][k]) *
                       0.5f;
    }
}

}  // namespace aacenc
