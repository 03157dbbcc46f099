// Block switching (attack detection per channel, agreement of a pair) and the windowed MDCT.
#include <cmath>
#include <cstring>
#include <vector>

#include "aac_core.h"

namespace aacenc {
namespace {

const int kSuggestedGrouping[8][4] = {{1, 3, 3, 1}, {1, 1, 3, 3}, {2, 1, 3, 2}, {3, 1, 3, 1},
                                      {3, 1, 1, 3}, {3, 2, 1, 2}, {3, 3, 1, 1}, {3, 3, 1, 1}};

// How far above the last two windows' energy the smoothed level of the attack detector may
// stay: a dip of a steady sound keeps its level, a sound that has ended lets it go.
constexpr float kReleaseSpan = 4.0f;

const int kSyncSequence[4][4] = {{kOnlyLong, kLongStart, kEightShort, kLongStop},
                                 {kLongStart, kLongStart, kEightShort, kEightShort},
                                 {kEightShort, kEightShort, kEightShort, kEightShort},
                                 {kLongStop, kEightShort, kEightShort, kLongStop}};

// Window slopes and twiddles, computed once: the KBD long slope (alpha 4) of ISO/IEC 14496-3,
// the short sine slope, the FFT twiddles and the DCT-IV rotations of both transform sizes.
struct FilterbankTables {
  float kbdLong[1024];
  float sineShort[128];
  float fftCos[256], fftSin[256];  // exp(-2 pi i k / 512)
  float rotCosLong[512], rotSinLong[512];
  float rotCosShort[64], rotSinShort[64];

  static double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
      term *= (x / (2.0 * k)) * (x / (2.0 * k));
      sum += term;
      if (term < sum * 1e-17) break;
    }
    return sum;
  }

  FilterbankTables() {
    const int half = 1024;  // N / 2 for N = 2048
    std::vector<double> kaiser(half + 1);
    double total = 0;
    for (int n = 0; n <= half; ++n) {
      const double r = (n - half / 2.0) / (half / 2.0);
      kaiser[n] = besselI0(M_PI * 4.0 * std::sqrt(std::fmax(0.0, 1.0 - r * r)));
      total += kaiser[n];
    }
    double running = 0;
    for (int n = 0; n < half; ++n) {
      running += kaiser[n];
      kbdLong[n] = static_cast<float>(std::sqrt(running / total));
    }
    for (int n = 0; n < 128; ++n) sineShort[n] = static_cast<float>(std::sin(M_PI / 256.0 * (n + 0.5)));
    for (int k = 0; k < 256; ++k) {
      fftCos[k] = static_cast<float>(std::cos(2.0 * M_PI * k / 512.0));
      fftSin[k] = static_cast<float>(-std::sin(2.0 * M_PI * k / 512.0));
    }
    for (int n = 0; n < 512; ++n) {
      const double a = -M_PI * (8 * n + 1) / (8.0 * 1024);
      rotCosLong[n] = static_cast<float>(std::cos(a));
      rotSinLong[n] = static_cast<float>(std::sin(a));
    }
    for (int n = 0; n < 64; ++n) {
      const double a = -M_PI * (8 * n + 1) / (8.0 * 128);
      rotCosShort[n] = static_cast<float>(std::cos(a));
      rotSinShort[n] = static_cast<float>(std::sin(a));
    }
  }
};

const FilterbankTables& tables() {
  static const FilterbankTables t;
  return t;
}

// DCT-IV of n values through an n/2-point complex FFT: X[k] = sum v[j] cos(pi/n (j+1/2)(k+1/2)).
void dct4(const float* v, int n, float* out, float* work) {
  const FilterbankTables& t = tables();
  const int m = n / 2;
  const float* rc = n == 1024 ? t.rotCosLong : t.rotCosShort;
  const float* rs = n == 1024 ? t.rotSinLong : t.rotSinShort;
  for (int j = 0; j < m; ++j) {
    const float re = v[2 * j], im = v[n - 1 - 2 * j];
    work[2 * j] = re * rc[j] - im * rs[j];
    work[2 * j + 1] = re * rs[j] + im * rc[j];
  }
  complexFftInterleaved(work, m, -1);
  for (int k = 0; k < m; ++k) {
    const float re = work[2 * k], im = work[2 * k + 1];
    const float yr = re * rc[k] - im * rs[k];
    const float yi = re * rs[k] + im * rc[k];
    out[2 * k] = yr;
    out[n - 1 - 2 * k] = -yi;
  }
}

// Folds a windowed block of 2n samples to n values whose DCT-IV is the MDCT.
void mdctFromWindowed(const float* z, int n, float* out) {
  float fold[1024];
  float work[1024];
  const int h = n / 2;
  for (int i = 0; i < h; ++i) {
    fold[h + i] = z[i] - z[n - 1 - i];
    fold[h - 1 - i] = -(z[2 * n - 1 - i] + z[n + i]);
  }
  dct4(fold, n, out, work);
}

}  // namespace

void complexFftInterleaved(float* data, int points, int sign) {
  const FilterbankTables& t = tables();
  // Bit-reversal permutation.
  for (int i = 1, j = 0; i < points; ++i) {
    int bit = points >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
  }
  for (int len = 2; len <= points; len <<= 1) {
    const int half = len >> 1;
    const int stride = 512 / len;
    for (int start = 0; start < points; start += len) {
      for (int k = 0; k < half; ++k) {
        const float wr = t.fftCos[k * stride];
        const float wi = sign < 0 ? t.fftSin[k * stride] : -t.fftSin[k * stride];
        float* a = data + 2 * (start + k);
        float* b = data + 2 * (start + k + half);
        const float br = b[0] * wr - b[1] * wi;
        const float bi = b[0] * wi + b[1] * wr;
        b[0] = a[0] - br;
        b[1] = a[1] - bi;
        a[0] += br;
        a[1] += bi;
      }
    }
  }
}

void mdctDirect(const float* z, int length, float* out) {
  const int n = length / 2;
  const double n0 = (n + 1) / 2.0;
  for (int k = 0; k < n; ++k) {
    double sum = 0;
    for (int i = 0; i < length; ++i) sum += z[i] * std::cos(2.0 * M_PI / length * (i + n0) * (k + 0.5));
    out[k] = static_cast<float>(sum);
  }
}

void blockSwitchingDetect(BlockSwitching* bs, const float* time, int step) {
  bs->maxWindowEnergy = bs->windowEnergy[1][0];
  for (int w = 1; w < kWindows; ++w)
    if (bs->windowEnergy[1][w] > bs->maxWindowEnergy) bs->maxWindowEnergy = bs->windowEnergy[1][w];
  bs->attackIndex = bs->lastAttackIndex;
  bs->groupCount = 4;
  for (int g = 0; g < 4; ++g) bs->groupLength[g] = kSuggestedGrouping[bs->attackIndex][g];
  for (int g = 4; g < kWindows; ++g) bs->groupLength[g] = 0;
  std::memcpy(bs->windowEnergy[0], bs->windowEnergy[1], sizeof bs->windowEnergy[0]);
  std::memcpy(bs->windowEnergyFiltered[0], bs->windowEnergyFiltered[1], sizeof bs->windowEnergyFiltered[0]);

  for (int w = 0; w < kWindows; ++w) {
    float plain = 0, filtered = 0;
    for (int i = 0; i < kShortLength; ++i) {
      const float x = time[(w * kShortLength + i) * step];
      const float y = 0.7548f * (x - bs->highPassState[0]) + 0.5095f * bs->highPassState[1];
      bs->highPassState[0] = x;
      bs->highPassState[1] = y;
      plain += x * x;
      filtered += y * y;
    }
    bs->windowEnergy[1][w] = plain;
    bs->windowEnergyFiltered[1][w] = filtered;
  }

  bs->attack = 0;
  float e = bs->windowEnergyFiltered[0][kWindows - 1];
  float largest = 0;
  float before = bs->windowEnergyFiltered[0][kWindows - 2];
  for (int w = 0; w < kWindows; ++w) {
    // A loud onset stays in the smoothed level for several windows after its sound has died
    // away, and a second onset right behind it (a castanet's roll, a flam) would be measured
    // against the first one's peak and missed, its pre-echo spread over a long block. Once
    // the last two windows have fallen far below the level, the level follows them down (one
    // quiet window is not enough: speech would turn every glottal pulse into an attack).
    const float held = kReleaseSpan * std::fmax(e, before);
    bs->accumulatedEnergy = 0.3f * e + 0.7f * std::fmin(bs->accumulatedEnergy, held);
    const float f = bs->windowEnergyFiltered[1][w];
    if (f * bs->invAttackRatio > bs->accumulatedEnergy) {
      bs->attack = 1;
      bs->lastAttackIndex = w;
    }
    before = e;
    e = f;
    if (f > largest) largest = f;
  }
  if (largest < 1.0e6f) bs->attack = 0;
  if (!bs->attack && bs->lastAttack) {
    // An onset in either of the last two windows rings on past the block's end: the next
    // frame stays short, so the ringing is not coded in a long stop window.
    if (bs->attackIndex >= 6) bs->attack = 1;
    bs->lastAttack = 0;
  } else {
    bs->lastAttack = bs->attack;
  }

  bs->windowSequence = bs->nextWindowSequence;
  bs->nextWindowSequence = bs->attack ? kEightShort : kOnlyLong;
  if (bs->nextWindowSequence == kEightShort) {
    if (bs->windowSequence == kOnlyLong) bs->windowSequence = kLongStart;
    if (bs->windowSequence == kLongStop) {
      bs->windowSequence = kEightShort;
      bs->groupCount = 3;
      bs->groupLength[0] = 3;
      bs->groupLength[1] = 3;
      bs->groupLength[2] = 2;
      bs->groupLength[3] = 0;
    }
  }
  if (bs->nextWindowSequence == kOnlyLong && bs->windowSequence == kEightShort) bs->nextWindowSequence = kLongStop;
}

void blockSwitchingSync(BlockSwitching* first, BlockSwitching* second, int channels) {
  auto single = [](BlockSwitching* bs) {
    bs->groupCount = 1;
    bs->groupLength[0] = 1;
    for (int g = 1; g < kWindows; ++g) bs->groupLength[g] = 0;
  };
  if (channels == 1) {
    if (first->windowSequence != kEightShort) single(first);
    return;
  }
  const int seq = kSyncSequence[first->windowSequence][second->windowSequence];
  first->windowSequence = second->windowSequence = seq;
  if (seq == kEightShort) {
    BlockSwitching* to = first->maxWindowEnergy <= second->maxWindowEnergy ? first : second;
    const BlockSwitching* from = to == first ? second : first;
    to->groupCount = from->groupCount;
    std::memcpy(to->groupLength, from->groupLength, sizeof to->groupLength);
  } else {
    single(first);
    single(second);
  }
}

void mdctFilterbank(float* analysis, const float* time, int step, float* spectrum, int windowSequence) {
  const FilterbankTables& t = tables();
  float z[2048];
  if (windowSequence == kEightShort) {
    for (int w = 0; w < kWindows; ++w) {
      const float* src = analysis + 448 + 128 * w;
      float zs[256];
      for (int i = 0; i < 128; ++i) {
        zs[i] = src[i] * t.sineShort[i];
        zs[255 - i] = src[255 - i] * t.sineShort[i];
      }
      mdctFromWindowed(zs, 128, spectrum + 128 * w);
    }
  } else {
    std::memcpy(z, analysis, sizeof(float) * kAnalysisLength);
    for (int i = 0; i < 448; ++i) z[kAnalysisLength + i] = time[i * step];
    if (windowSequence == kLongStop) {
      for (int i = 0; i < 448; ++i) z[i] = 0;
      for (int i = 0; i < 128; ++i) z[448 + i] *= t.sineShort[i];
    } else {
      for (int i = 0; i < 1024; ++i) z[i] *= t.kbdLong[i];
    }
    if (windowSequence == kLongStart) {
      for (int i = 0; i < 128; ++i) z[1024 + 448 + i] *= t.sineShort[127 - i];
      for (int i = 1024 + 576; i < 2048; ++i) z[i] = 0;
    } else {
      for (int i = 0; i < 1024; ++i) z[2047 - i] *= t.kbdLong[i];
    }
    mdctFromWindowed(z, 1024, spectrum);
  }
  std::memmove(analysis, analysis + 1024, sizeof(float) * 576);
  for (int i = 0; i < 1024; ++i) analysis[576 + i] = time[i * step];
}

}  // namespace aacenc
