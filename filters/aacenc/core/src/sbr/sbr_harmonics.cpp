// Missing-harmonics detection: tones in the SBR range that the patched low band cannot bring
// back are flagged for sinusoid insertion (bs_add_harmonic, ISO/IEC 14496-3 4.6.18.7.5).
#include <algorithm>
#include <cmath>

#include "sbr/sbr.h"

namespace aacenc {
namespace {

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
  const bool firstPermission = permission;
  if (!permission && h->previousPermission)
    permission = std::abs(frame.borders[0] + 16 - h->previousTransientPos - 4) <= 8;
  h->previousTransient = tran.flag;
  h->previousTransientPos = tran.position;
  h->previousPermission = firstPermission;

  // Measures of the current analysis frame's estimates (2 and 3); 0 and 1 keep last frame's.
  for (int e = 0; e < 2; ++e)
    for (int j = 0; j < bands; ++j) {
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
        src[k] = s.index[k] >= 0 ? s.quota[e][s.index[k]] : 0;
        maxSrc = std::max(maxSrc, src[k]);
      }
      h->tonalDiff[e][j] = maxSrc < 1 ? maxIn : maxIn / maxSrc;
      h->flatIn[e][j] = flatness(s.quota[e], lo, hi);
      h->flatSrc[e][j] = flatness(src, lo, hi);
    }

  const int firstEstimate = permission ? 2 : 0;
  for (int e = firstEstimate; e < 4; ++e)
    for (int j = 0; j < bands; ++j) {
      const int lo = t.high[j], hi = t.high[j + 1];
      float maxIn = 0;
      for (int k = lo; k < hi; ++k) maxIn = std::max(maxIn, s.quota[e][k]);
      bool detected = false;
      if (h->guideDiff[j] > 0) {
        detected = h->tonalDiff[e][j] > std::min(25.0f, std::max(1.26f, 0.5f * h->guideDiff[j]));
        if (!detected && h->guideQuota[j] > 0)
          detected = maxIn > std::min(15.0f, std::max(1.26f, 0.3f * h->guideQuota[j]));
      }
      if (!detected && maxIn > 15) {
        if (hi - lo > 1) {
          detected = h->flatSrc[e][j] > 0.3f && h->flatIn[e][j] < 0.1f;
        } else if (j < bands - 1) {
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
        h->guideDiff[j] = 0;
        h->guideQuota[j] = 0;
      }
    }
  for (int j = 0; j < bands; ++j) {
    if (!permission && !h->previousFlags[j]) h->flags[j] = 0;
    if (h->flags[j]) h->anyFlag = 1;
    h->previousFlags[j] = h->flags[j];
    if (!h->flags[j]) h->guideDiff[j] = h->guideQuota[j] = 0;
    h->compensation[j] = 0;
  }
}

}  // namespace aacenc
