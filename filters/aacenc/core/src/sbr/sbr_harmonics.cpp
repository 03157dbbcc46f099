// Missing-harmonics detection: tones in the SBR range that the patched low band cannot bring
// back are flagged for sinusoid insertion (bs_add_harmonic, ISO/IEC 14496-3 4.6.18.7.5).
#include <algorithm>
#include <cmath>

#include "sbr/sbr.h"

namespace aacenc {
namespace {

// Geometric mean over arithmetic mean: 1 when the values are equal, near 0 when one dominates. For
// {1, 100} that is 10 / 50.5, about 0.2. A single subband returns 1.
float flatness(const float* q, int lo, int hi) {
  if (hi - lo <= 1) return 1.0f;
  double logSum = 0, sum = 0;
  for (int k = lo; k < hi; ++k) {
    logSum += std::log(static_cast<double>(q[k]) + 1e-9);
    sum += q[k];
  }
  const int n = hi - lo;
  const double mean = sum / n;
  // A band of silent subbands is flat, not a division by zero.
  if (mean <= 1e-9) return 1.0f;
  return static_cast<float>(std::exp(logSum / n) / mean);
}

}  // namespace

// Compares each band's tonality with that of its patch source over four estimates, two kept from
// the last frame, and carries guides, flags and transient state to the next call. It must
// therefore run once per frame, in order.
void harmonicsDetect(HarmonicsDetector* h, const TonalityState& s, const SbrFreqTables& t, const TransientInfo& tran,
                     const SbrFrameInfo& frame) {
  const int bands = t.numHigh;
  for (int j = 0; j < bands; ++j) h->flags[j] = 0;
  h->anyFlag = 0;
  if (!h->on) {
    for (int j = 0; j < 64; ++j) h->compensation[j] = 0;
    return;
  }
  const int lastBorder = frame.borders[frame.nEnv];
  bool permission;
  if (tran.flag)
    permission = tran.position + 4 < lastBorder;
  else
    permission = h->previousTransient && !h->previousPermission;
  // Saved before the extension below, so a permission won by the extension cannot justify another
  // one in the next frame.
  const bool firstPermission = permission;
  if (!permission && h->previousPermission)
    permission = std::abs(frame.borders[0] + 16 - h->previousTransientPos - 4) <= 8;
  h->previousTransient = tran.flag;
  h->previousTransientPos = tran.position;
  h->previousPermission = firstPermission;

  // Measures of the current analysis frame's estimates (2 and 3); 0 and 1 keep last frame's.
  for (int e = 0; e < 2; ++e)
    for (int j = 0; j < bands; ++j) {
      // Must run before the next loop overwrites slots 2 and 3.
      h->tonalDiff[e][j] = h->tonalDiff[e + 2][j];
      h->flatIn[e][j] = h->flatIn[e + 2][j];
      h->flatSrc[e][j] = h->flatSrc[e + 2][j];
    }
  for (int e = 2; e < 4; ++e)
    for (int j = 0; j < bands; ++j) {
      const int lo = t.high[j], hi = t.high[j + 1];
      float maxIn = 0, maxSrc = 0;
      float src[64] = {};
      for (int k = lo; k < hi; ++k) {
        maxIn = std::max(maxIn, s.quota[e][k]);
        // A negative index means no patch source, which counts as tonality 0.
        src[k] = s.index[k] >= 0 ? s.quota[e][s.index[k]] : 0;
        maxSrc = std::max(maxSrc, src[k]);
      }
      // A source peak below 1 would inflate the ratio, so the input peak stands alone: 30 over 5
      // gives 6, but 30 over 0.5 stays 30.
      h->tonalDiff[e][j] = maxSrc < 1 ? maxIn : maxIn / maxSrc;
      h->flatIn[e][j] = flatness(s.quota[e], lo, hi);
      h->flatSrc[e][j] = flatness(src, lo, hi);
    }

  // With permission last frame's estimates are left out, so older tones cannot set a flag.
  const int firstEstimate = permission ? 2 : 0;
  for (int e = firstEstimate; e < 4; ++e)
    for (int j = 0; j < bands; ++j) {
      const int lo = t.high[j], hi = t.high[j + 1];
      float maxIn = 0;
      for (int k = lo; k < hi; ++k) maxIn = std::max(maxIn, s.quota[e][k]);
      bool detected = false;
      if (h->guideDiff[j] > 0) {
        // A positive guide means the preceding estimate had a tone here, so half its strength is
        // enough: guide 20 needs more than 10, guide 60 is capped at 25.
        detected = h->tonalDiff[e][j] > std::min(25.0f, std::max(1.26f, 0.5f * h->guideDiff[j]));
        if (!detected && h->guideQuota[j] > 0)
          detected = maxIn > std::min(15.0f, std::max(1.26f, 0.3f * h->guideQuota[j]));
      }
      if (!detected && maxIn > 15) {
        if (hi - lo > 1) {
          detected = h->flatSrc[e][j] > 0.3f && h->flatIn[e][j] < 0.1f;
        } else if (j < bands - 1) {
          // One subband has no usable flatness, so a neighbour with a difference under 1/15 must
          // confirm the tone.
          const bool above = h->tonalDiff[e][j + 1] < 0.06666667f;
          const bool below = j > 0 && h->tonalDiff[e][j - 1] < 0.06666667f;
          detected = j == 0 ? above : (above || below);
        }
      }
      if (detected) {
        h->guideDiff[j] = h->tonalDiff[e][j];
        h->guideQuota[j] = maxIn;
        h->flags[j] = 1;
      } else {
        // Only the guides are reset; a flag set by an earlier estimate stays.
        h->guideDiff[j] = 0;
        h->guideQuota[j] = 0;
      }
    }
  // The strongest subband of each band over the estimates searched.
  int peak[64];
  float peakQuota[64];
  for (int j = 0; j < bands; ++j) {
    peak[j] = t.high[j];
    peakQuota[j] = -1;
    for (int e = firstEstimate; e < 4; ++e)
      for (int k = t.high[j]; k < t.high[j + 1]; ++k)
        if (s.quota[e][k] > peakQuota[j]) {
          peakQuota[j] = s.quota[e][k];
          peak[j] = k;
        }
  }
  // Two detections whose peaks lie less than two subbands apart are one tone: the weaker goes.
  if (permission)
    for (int j = 0; j + 1 < bands; ++j)
      if (h->flags[j] && h->flags[j + 1] && peak[j + 1] - peak[j] < 2) {
        // On a tie the lower band keeps its flag.
        if (peakQuota[j] >= peakQuota[j + 1])
          h->flags[j + 1] = 0;
        else
          h->flags[j] = 0;
      }
  int before[64];
  // The loop overwrites previousFlags, yet last frame's flags are needed there and again at the
  // end.
  std::copy(h->previousFlags, h->previousFlags + 64, before);
  for (int j = 0; j < bands; ++j) {
    // Without permission a tone may continue but not start.
    if (!permission && !before[j]) h->flags[j] = 0;
    if (h->flags[j]) h->anyFlag = 1;
    h->previousFlags[j] = h->flags[j];
    if (!h->flags[j]) h->guideDiff[j] = h->guideQuota[j] = 0;
    h->compensation[j] = 0;
  }

  // Envelope compensation: the bands beside a flagged tone hold part of its energy, which the
  // inserted sinusoid brings back.
  const float* diff = h->tonalDiff[3];
  auto amount = [&](int j) {
    // Rounds |log2| and caps it at 2: a difference of 0.5 gives 1, 8 gives 2. The tiny offset
    // keeps log2 finite at 0.
    return static_cast<int8_t>(std::min(2, static_cast<int>(std::fabs(std::log2(diff[j] + 1e-18f)) + 0.5f)));
  };
  for (int j = 0; j < bands; ++j) {
    if (!h->flags[j]) continue;
    const int lo = t.high[j], hi = t.high[j + 1], p = peak[j];
    const float q = peakQuota[j];
    // A peak on the band's edge spills into the next subband; more than a tenth of the peak there
    // counts. Lower neighbours get negative amounts, upper ones positive.
    if (p == lo && j > 0 && !h->flags[j - 1] && p > 0 && s.quota[3][p - 1] > 0.1f * q)
      h->compensation[j - 1] = static_cast<int8_t>(-amount(j - 1));
    if (p == hi - 1 && j + 1 < bands && !h->flags[j + 1] && p + 1 < 64 && s.quota[3][p + 1] > 0.1f * q)
      h->compensation[j + 1] = amount(j + 1);
    if (j > 0 && j + 1 < bands) {
      // A band difference of 0 has no reciprocal: no compensation on that side.
      if (diff[j - 1] > 0 && diff[j] * 0.75f < 1 / diff[j - 1] && !h->flags[j - 1])
        h->compensation[j - 1] = static_cast<int8_t>(-amount(j - 1));
      if (diff[j + 1] > 0 && diff[j] * 0.75f < 1 / diff[j + 1] && !h->flags[j + 1])
        h->compensation[j + 1] = amount(j + 1);
    }
  }
  if (!permission)
    for (int j = 0; j < bands; ++j)
      if (!before[j]) h->compensation[j] = 0;
}

}  // namespace aacenc
