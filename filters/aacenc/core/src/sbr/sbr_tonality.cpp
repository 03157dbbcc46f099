// Tonality of the QMF subbands, the noise floor, inverse filtering and the patch map that a
// decoder's HF generator will use (ISO/IEC 14496-3 4.6.18.6).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "sbr/sbr.h"

namespace aacenc {
namespace {

using Cplx = std::complex<float>;

// Tonality of one subband over 16 slots: the energy a second-order complex predictor removes
// over the energy it leaves.
float subbandQuota(const QmfSlots& s, int k, int first, float* energy) {
  // Each second-order prediction needs two earlier slots. The sums below therefore start at first
  // + 2 and cover 14 slots, and no read goes before first.
  auto x = [&](int n) { return Cplx(s.re[n][k], s.im[n][k]); };
  Cplx r01, r02, r12;
  float r00 = 0, r11 = 0, r22 = 0;
  for (int n = first + 2; n < first + 16; ++n) {
    const Cplx x0 = x(n), x1 = x(n - 1), x2 = x(n - 2);
    r00 += std::norm(x0);
    r11 += std::norm(x1);
    r22 += std::norm(x2);
    r01 += x0 * std::conj(x1);
    r02 += x0 * std::conj(x2);
    r12 += x1 * std::conj(x2);
  }
  float total = 0;
  // The energy covers the full 16 slots and is added to what *energy already holds, so the caller
  // has to clear it before its first subband. It is added before the early exit for silence.
  for (int n = first; n < first + 16; ++n) total += std::norm(x(n));
  *energy += total;
  if (r00 <= 0) return 0;
  const Cplx r21 = std::conj(r12);
  // For a pure tone, r11 * r22 equals the squared magnitude of r12. The factor just under one
  // leaves a small positive remainder, so the division below stays usable.
  const float det = r11 * r22 - 0.99999905f * std::norm(r12);
  Cplx a, b;
  if (det != 0) {
    a = (r01 * r22 - r02 * r21) / det;
    b = (r02 * r11 - r01 * r12) / det;
  } else if (r11 != 0) {
    // Without a usable determinant the predictor falls back to one tap, and b keeps its initial
    // zero.
    a = r01 / r11;
  }
  const float predicted = std::real(std::conj(a) * r01 + std::conj(b) * r02);
  const float A = -predicted / r00;
  // A is minus the predicted share of the energy, so this is share / (1 - share). A share of 0.9
  // gives about 9, and the small constant limits a perfect prediction to about a million.
  const float quota = -A / (A + 1 + 0.000001f);
  return quota > 0 && std::isfinite(quota) ? quota : 0;
}

}  // namespace

// Lays patches upwards from k0 to k2, then derives the source band of each QMF band. Returns 1 if
// six patches are in place and k2 is still not reached; the index map is then left unfilled.
int tonalityOpen(TonalityState* s, const SbrFreqTables& t, int sbrRate) {
  *s = TonalityState{};
  const int k0 = t.k0, k2 = t.k2;
  // A QMF band is sbrRate / 128 Hz wide, so this is the band nearest 16 kHz: 43 at a rate of
  // 48000.
  const int goal = static_cast<int>(2.0 * 64 * 16000 / sbrRate + 0.5);
  int target;
  if (k0 >= goal) {
    // The first pass then finds a width of zero, makes no patch and moves the target on to k2.
    target = k0;
  } else if (goal < k2) {
    target = k2;
    for (int i = 0; i <= t.numMaster; ++i)
      if (t.master[i] >= goal) {
        target = t.master[i];
        break;
      }
  } else {
    target = k2;
  }
  int sb = k0;
  while (sb < k2) {
    if (s->numPatches == 6) return 1;
    int m = target - sb;
    // The low band cannot feed a patch this wide, so it is cut back to a master band edge that the
    // sources can reach. With k0 = sb = 20 the limit is 38, at most 18 bands, copied from bands 2
    // to 19.
    if (m >= k0 - 1) {
      int largest = k0;
      for (int i = 0; i <= t.numMaster; ++i)
        if (t.master[i] <= k0 + ((sb - 1) & ~1)) largest = t.master[i];
      m = largest - sb;
    }
    if (m > 0) {
      // The shift is rounded up to an even number so that source and target bands have the same
      // parity. The source range then ends at k0 - 1 or k0 - 2, inside the low band.
      const int offset = (m + sb - k0 + 1) & ~1;
      s->patches[s->numPatches++] = SbrPatch{sb - offset, sb, m};
      sb += m;
    } else if (target == k2) {
      // No width is left and the target is already the top, so another pass would change nothing
      // and the loop would not end.
      break;
    }
    if (std::abs(sb - target) <= 2 || m <= 0) target = k2;
  }
  // A last patch under three bands is dropped unless it is the only one. Its target bands then
  // have no source and stay at -1.
  if (s->numPatches > 1 && s->patches[s->numPatches - 1].width < 3) --s->numPatches;
  for (int k = 0; k < kQmfBands; ++k) s->index[k] = static_cast<int8_t>(k < k0 ? k : -1);
  for (int p = 0; p < s->numPatches; ++p)
    for (int j = 0; j < s->patches[p].width; ++j) {
      const int target_ = s->patches[p].targetStart + j;
      const int source = s->patches[p].sourceStart + j;
      if (target_ < kQmfBands && source >= 0 && source < k0) s->index[target_] = static_cast<int8_t>(source);
    }
  return 0;
}

// Rows 2 and 3 receive the two halves of the new slots, and the previous call's rows move down to
// 0 and 1. The noise floor and inverse filtering read rows 0 and 1, so they work one call behind
// the newest slots.
void tonalityAnalyse(TonalityState* s, const QmfSlots& slots, int k2) {
  std::memcpy(s->quota[0], s->quota[2], sizeof s->quota[0]);
  std::memcpy(s->quota[1], s->quota[3], sizeof s->quota[1]);
  s->energy[0] = s->energy[2];
  s->energy[1] = s->energy[3];
  // subbandQuota adds to these sums, so they must start at zero.
  s->energy[2] = s->energy[3] = 0;
  for (int e = 0; e < 2; ++e)
    for (int k = 0; k < kQmfBands; ++k)
      s->quota[2 + e][k] = k < k2 ? subbandQuota(slots, k, 16 * e, &s->energy[2 + e]) : 0;
}

void noiseFloorOpen(NoiseFloorEstimator* n, const SbrFreqTables& t, int noiseFloorOffset, int noiseMaxLevel,
                    int lowBitRateNoise) {
  *n = NoiseFloorEstimator{};
  n->numNoise = t.numNoise;
  for (int i = 0; i <= t.numNoise; ++i) n->bands[i] = t.noise[i];
  // Both settings become powers of two in thirds, about 1 dB a step: 6 gives a factor of 4.
  n->cap = std::pow(2.0f, noiseFloorOffset / 3.0f);
  n->scale = std::pow(2.0f, noiseMaxLevel / 3.0f);
  n->weight = lowBitRateNoise ? 1.0f : 0.25f;
}

void noiseFloorEstimate(NoiseFloorEstimator* n, const TonalityState& s, const InvfDetector& invf,
                        const SbrFrameInfo& frame, int addHarmonics, float* values) {
  // The weights add up to one, with the newest envelope counting most.
  static const float kSmooth[4] = {0.05857864f, 0.2f, 0.34142136f, 0.4f};
  for (int env = 0; env < frame.nNoise; ++env) {
    // A single noise envelope averages both time rows; with two, each takes its own row.
    const int rowFirst = frame.nNoise == 1 ? 0 : env;
    const int rowLast = frame.nNoise == 1 ? 1 : env;
    const int rows = rowLast - rowFirst + 1;
    float levels[kMaxNoiseBands];
    for (int b = 0; b < n->numNoise; ++b) {
      float h = 0, l = 0;
      int count = 0;
      for (int k = n->bands[b]; k < n->bands[b + 1]; ++k) {
        float in = 0, src = 0;
        for (int r = rowFirst; r <= rowLast; ++r) {
          in += s.quota[r][k];
          src += s.index[k] >= 0 ? s.quota[r][s.index[k]] : 0;
        }
        in /= rows;
        src /= rows;
        // With added harmonics the strongest subband decides, so one clear tone is not averaged
        // away by its neighbours.
        if (addHarmonics) {
          h = std::max(h, in);
          l = std::max(l, src);
        } else {
          h += in;
          l += src;
        }
        ++count;
      }
      if (!addHarmonics && count > 0) {
        h /= count;
        l /= count;
      }
      // A band with almost no tonality on both sides, such as silence, is treated as strongly
      // tonal, which gives it a low noise level.
      if (h < 0.000976562f && l < 0.000976562f) {
        h = l = 101.593666f;
      } else {
        h = std::max(h, 1.0f);
        l = std::max(l, 1.0f);
      }
      float boost = 1;
      // Under the strongest inverse filtering, a source more tonal than the target raises the
      // noise: l = 16, h = 2 and a weight of 0.25 double it.
      if (invf.modes[b] == 3 && !addHarmonics) boost = std::max(1.0f, l * n->weight / h);
      levels[b] = std::min(n->cap, n->scale * boost / h);
    }
    // Smooth over the last four noise envelopes.
    std::memmove(n->history[0], n->history[1], sizeof n->history[0] * 3);
    for (int b = 0; b < n->numNoise; ++b) n->history[3][b] = levels[b];
    // The result is logarithmic and falls as noise rises: a smoothed level of 1 gives 6, and 0.25
    // gives 8.
    for (int b = 0; b < n->numNoise; ++b) {
      float sum = 0;
      for (int i = 0; i < 4; ++i) sum += kSmooth[i] * n->history[i][b];
      // A level smoothed towards the silent history stays above zero for the logarithm.
      values[env * kMaxNoiseBands + b] = 6 - std::log2(std::max(sum, 1e-9f));
    }
  }
}

void invfDetect(InvfDetector* d, const TonalityState& s, const NoiseFloorEstimator& n) {
  // Rows are the source's tonality region and columns the target's. A tonal source under a noisy
  // target needs the strongest filtering.
  static const int kNormal[5][5] = {
      {2, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 1, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}};
  static const int kTransient[5][5] = {
      {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}};
  static const int kLowRate[5][5] = {
      {2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}};
  static const float kSrcThr[4] = {1, 10, 14, 19};
  static const float kInThr[4] = {0, 3, 7, 10};
  static const float kEThr[4] = {25, 30, 35, 40};
  // Low energy weakens the filtering; the lowest region subtracts 4, which turns even mode 3 into
  // 0.
  static const int kOffset[5] = {-4, -3, -2, -1, 0};
  if (!d->on) {
    for (int b = 0; b < kMaxNoiseBands; ++b) d->modes[b] = 0;
    return;
  }
  // Returns how high v lies among four thresholds. Hysteresis widens the previous region by one at
  // both ends: with source thresholds 1 and 10 and previous region 1, values from 0 up to just
  // under 11 stay there.
  auto region = [](float v, const float* thr, int previous, bool hysteresis) {
    int r = 0;
    for (int i = 0; i < 4; ++i) {
      float t = thr[i];
      if (hysteresis) {
        if (i == previous) t += 1.0f;      // the threshold above the previous region
        if (i == previous - 1) t -= 1.0f;  // the one below it
      }
      if (v >= t) r = i + 1;
    }
    return r;
  };
  for (int b = 0; b < n.numNoise; ++b) {
    float in = 0, src = 0;
    int count = 0, srcCount = 0;
    for (int k = n.bands[b]; k < n.bands[b + 1]; ++k)
      for (int r = 0; r < 2; ++r) {
        in += s.quota[r][k];
        ++count;
        // Bands without a source are left out of the source mean, so they don't pull it down.
        if (s.index[k] >= 0) {
          src += s.quota[r][s.index[k]];
          ++srcCount;
        }
      }
    in = count ? in / count : 0;
    src = srcCount ? src / srcCount : 0;
    const float energy = (s.energy[0] + s.energy[1]) * 0.5f;
    float* hi = d->inHistory[b];
    float* hs = d->srcHistory[b];
    hi[0] = hi[1];
    hi[1] = hi[2];
    hi[2] = in;
    hs[0] = hs[1];
    hs[1] = hs[2];
    hs[2] = src;
    const float smoothIn = 0.125f * hi[0] + 0.375f * hi[1] + 0.5f * hi[2];
    const float smoothSrc = 0.125f * hs[0] + 0.375f * hs[1] + 0.5f * hs[2];
    d->energyMean[b] = energy;
    const float qIn = 3 * std::log2(smoothIn + 1e-18f);
    const float qSrc = 3 * std::log2(smoothSrc + 1e-18f);
    const float e = 1.5f * std::log2(energy + 1e-18f);
    const int rSrc = region(qSrc, kSrcThr, d->previousRegionSrc[b], true);
    const int rIn = region(qIn, kInThr, d->previousRegionIn[b], true);
    const int rE = region(e, kEThr, 0, false);
    d->previousRegionSrc[b] = rSrc;
    d->previousRegionIn[b] = rIn;
    const int(*table)[5] = d->lowBitRate ? kLowRate : s.transientCarry ? kTransient : kNormal;
    // With the normal table, source region 3 and target region 1 give 3; energy region 3 takes off
    // 1, leaving mode 2.
    d->modes[b] = std::max(0, table[rSrc][rIn] + kOffset[rE]);
  }
}

}  // namespace aacenc
