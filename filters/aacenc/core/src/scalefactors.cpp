// Scale-factor estimation: a first scale factor per band from the adapted threshold, refined by
// measured distortion, smoothed to save scale-factor bits, then global gain plus offsets.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "aac_core.h"
#include "quant_tables.h"

namespace aacenc {
namespace {

// The smallest normal float. It keeps logarithms finite and also marks an entry of log2Cache as
// not yet computed.
constexpr float kTiny = 1.1754944e-38f;
// Marks a band that is not coded. Such bands have to be skipped in searches for neighbours and in
// minima and maxima.
constexpr int kNoScalefactor = -32768;

struct QuantTables {
  // One entry more than the exponent range needs, because clampExponent lets kMaxExponent + 1
  // through.
  float quant[kMaxExponent - kMinExponent + 2];
  float dequant[kMaxExponent - kMinExponent + 2];
  float pow43[8192];
  QuantTables() {
    for (int e = kMinExponent; e <= kMaxExponent + 1; ++e) {
      // The quantiser works on magnitudes to the power 3/4, hence 3/16 here against 1/4 below.
      // With e = 16 a line of 16 becomes 8, is scaled by 1/8 to 1, and is restored as 1 * 16.
      quant[e - kMinExponent] = static_cast<float>(std::pow(2.0, -3.0 * e / 16.0));
      dequant[e - kMinExponent] = static_cast<float>(std::pow(2.0, e / 4.0));
    }
    for (int q = 0; q < 8192; ++q) pow43[q] = static_cast<float>(std::pow(q, 4.0 / 3.0));
  }
};

const QuantTables& qt() {
  static const QuantTables t;
  return t;
}

int clampExponent(int e) { return std::min(std::max(e, kMinExponent), kMaxExponent + 1); }

// Quantises one band with scale factor sf and returns its distortion.
float quantizeBand(const float* x, const float* xp, int16_t* out, int width, int sf) {
  const float f = quantFactor(sf);
  const float r = dequantFactor(sf);
  float dist = 0;
  for (int i = 0; i < width; ++i) {
    // Rounding up starts at a fraction of 0.5946, not at one half: 1.59 becomes 1 and 1.60 becomes
    // 2.
    int q = static_cast<int>(xp[i] * f + 0.4054f);
    // 8191 is the last entry of the power table and the largest magnitude kept.
    if (q > 8191) q = 8191;
    const float d = std::fabs(x[i]) - powFourThirds(q) * r;
    dist += d * d;
    out[i] = static_cast<int16_t>(x[i] < 0 ? -q : q);
  }
  return dist;
}

// State per band that the refinement and smoothing steps share. Values of lowerBound and above are
// ones the single-band smoothing no longer tries; minimum is the smallest scale factor that keeps
// the peak line in range.
struct BandWork {
  int sf[kMaxBands];
  int minimum[kMaxBands];
  float distortion[kMaxBands];
  int lowerBound[kMaxBands];
  float log2Cache[kMaxBands];
};

struct Channel {
  const PsyChannelOutput& p;
  const float* x;
  const float* xp;
  int16_t* out;
  int16_t* scratch;
  const float* formFactor;
  const float* relevantLines;
  BandWork& w;

  int width(int k) const { return p.bandOffsets[k + 1] - p.bandOffsets[k]; }
  // Estimates the bits of a band at scale factor sf. The two branches meet at v = 3, where the
  // lower one gives 1.3219 + 1.6781 = 3, so the estimate has no jump.
  float entropy(int k, int sf) {
    const float n = relevantLines[k];
    if (n == 0) return 0;  // a band at or below its threshold carries no entropy
    float& l = w.log2Cache[k];
    // Energy and form factor stay fixed during the search, so the logarithm is taken once per
    // band.
    if (l == kTiny) l = std::log2(6.75f * p.energy[k] / formFactor[k]);
    const float v = l - 0.375f * sf;
    return v >= 3.0f ? n * v : n * (1.3219281f + 0.5593573f * v);
  }
  // Quantises into scratch only, so a refused attempt leaves the output, scale factor and
  // distortion as they were.
  float trial(int k, int sf) {
    const int o = p.bandOffsets[k];
    return quantizeBand(x + o, xp + o, scratch + o, width(k), sf);
  }
  // Copies the band's lines from scratch, so the latest trial of this band must have been the one
  // with sf. Trials of other bands don't disturb it, since they write elsewhere.
  void accept(int k, int sf, float dist) {
    const int o = p.bandOffsets[k];
    std::memcpy(out + o, scratch + o, sizeof(int16_t) * width(k));
    w.sf[k] = sf;
    w.distortion[k] = dist;
  }
};

// Starts from s0 and keeps the best of a few neighbouring values. If s0 is quiet enough it looks
// for a coarser step that costs little; otherwise it looks for less distortion.
int refineBandScalefactor(Channel& c, int k, float threshold, int s0) {
  const float allowed = 1.25f * threshold;
  const int o = c.p.bandOffsets[k];
  float best = quantizeBand(c.x + o, c.xp + o, c.out + o, c.width(k), s0);
  int chosen = s0;
  c.w.lowerBound[k] = s0;
  if (best <= allowed) {
    // The limit is fixed by the first result. With a threshold of 100 and a first distortion of
    // 60, coarser steps must stay below 75.
    const float limit = std::fmin(threshold, 1.25f * best);
    for (int step = 1; step <= 3; ++step) {
      const int v = std::min(s0 + step, kMaxExponent);
      const float d = c.trial(k, v);
      if (d < limit) {
        // If 10 was chosen, 11 failed and 12 passes, the bound becomes 11, so smoothing starts at
        // 10 and doesn't repeat 11.
        c.w.lowerBound[k] = chosen + 1;
        c.accept(k, v, d);
        chosen = v;
        best = d;
      }
      if (v == kMaxExponent) break;
    }
  } else {
    // A coarser step can happen to land closer to the lines, so larger values are tried first,
    // until one is within the allowed distortion.
    float latest = best;
    for (int step = 1; step <= 3 && latest > allowed; ++step) {
      const int v = std::min(s0 + step, kMaxExponent);
      latest = c.trial(k, v);
      if (latest < best) {
        c.accept(k, v, latest);
        chosen = v;
        best = latest;
      }
      if (v == kMaxExponent) break;
    }
    // One finer step is tried as well, unless it would go below the minimum. The bound then
    // records that s0 - 1 has been tested, whether or not it won.
    if (s0 > c.w.minimum[k] && best > allowed) {
      const int v = std::max(s0 - 1, kMinExponent);
      const float d = c.trial(k, v);
      if (d < best) {
        c.accept(k, v, d);
        chosen = v;
        best = d;
      }
      c.w.lowerBound[k] = s0 - 1;
    }
  }
  c.w.sf[k] = chosen;
  c.w.distortion[k] = best;
  return chosen;
}

// Lowers single bands towards their neighbours, which shortens the coded differences and quantises
// more finely. A value is taken only if the estimated bit cost stays under a limit and the
// distortion falls.
void smoothScalefactors(Channel& c) {
  const int n = c.p.bandCount;
  BandWork& w = c.w;
  float runningCost = 0;
  int recPrev[kMaxBands], recNext[kMaxBands];
  float recCost[kMaxBands];
  for (int k = 0; k < n; ++k) {
    // Neighbour values and cost at a band's last visit. These start values match no real scale
    // factor or cost, so the first visit counts as changed.
    recPrev[k] = recNext[k] = 0x7fff;
    recCost[k] = FLT_MAX;
  }
  int restarts = 0;
  for (int a = 0; a < n; ++a) {
    if (w.sf[a] == kNoScalefactor) continue;
    int p = a - 1, nx = a + 1;
    while (p >= 0 && w.sf[p] == kNoScalefactor) --p;
    while (nx < n && w.sf[nx] == kNoScalefactor) ++nx;
    const bool hasP = p >= 0, hasN = nx < n;
    if (!hasP && !hasN) continue;
    const int cur = w.sf[a];
    // A missing neighbour contributes the extreme value that cannot win, so the other neighbour
    // decides.
    int lo = std::min(hasP ? w.sf[p] : INT32_MAX, hasN ? w.sf[nx] : INT32_MAX);
    const int hi = std::max(hasP ? w.sf[p] : INT32_MIN, hasN ? w.sf[nx] : INT32_MIN);
    lo = std::max(lo, w.minimum[a]);
    const int sp = hasP ? w.sf[p] : cur, sn = hasN ? w.sf[nx] : cur;
    const bool changed = sp != recPrev[a] || sn != recNext[a] || runningCost < recCost[a];
    // Skips bands that cannot go down, bands more than 60 from a neighbour, since a coded
    // difference spans -60 to 60, and bands whose surroundings are the same as at the last visit.
    if (!(lo < cur && cur <= lo + 60 && hi - 60 <= cur && changed)) continue;
    const float reference =
        0.7f * c.entropy(a, cur) + scalefactorCodeLength(sp - cur) + scalefactorCodeLength(cur - sn);
    bool updating = true, accepted = false;
    int lastTried = cur;
    for (int v = cur - 1; v >= lo; --v) {
      if (v >= w.lowerBound[a] || v < hi - 60) continue;
      const int vp = hasP ? sp : v, vn = hasN ? sn : v;
      lastTried = v;
      const float cost = 0.7f * c.entropy(a, v) + scalefactorCodeLength(vp - v) + scalefactorCodeLength(v - vn) +
                         runningCost - reference;
      // Extra bits may add up to just under ten. Once a value is refused for cost, the bound stops
      // moving, so that value can be tried again if the running cost drops.
      if (cost >= 10.0f) {
        updating = false;
        continue;
      }
      const float d = c.trial(a, v);
      if (d < w.distortion[a]) {
        c.accept(a, v, d);
        runningCost = cost;
        accepted = true;
      }
      if (updating) w.lowerBound[a] = v;
    }
    recPrev[a] = hasP ? sp : lastTried;
    recNext[a] = hasN ? sn : lastTried;
    recCost[a] = runningCost;
    // A change alters the differences of both neighbours, so the walk restarts; the loop's
    // increment brings -1 to 0. The cap on restarts bounds the running time.
    if (accepted && ++restarts < 4 * kMaxBands) a = -1;  // walk again from the first band
  }
}

// Lowers whole runs of bands at once, which helps where moving one band alone would only shift the
// cost to the next difference. Levels are tried from just under the highest scale factor down to
// the lowest.
void smoothScalefactorRuns(Channel& c) {
  const int n = c.p.bandCount;
  BandWork& w = c.w;
  int lo = INT32_MAX, hi = INT32_MIN;
  for (int k = 0; k < n; ++k)
    if (w.sf[k] != kNoScalefactor) {
      lo = std::min(lo, w.sf[k]);
      hi = std::max(hi, w.sf[k]);
    }
  if (lo == INT32_MAX || hi > lo + 60) return;
  float accepted = 0;
  auto len = [](int a, int b) { return scalefactorCodeLength(a - b); };
  for (int v = hi - 1; v >= lo; --v) {
    int trial[kMaxBands];
    // Runs at one level are separated by a coded band at or below v, which keeps its value, so a
    // refused run doesn't distort the bit count of the next.
    std::memcpy(trial, w.sf, sizeof trial);
    int k = 0;
    while (k < n) {
      while (k < n && !(w.sf[k] != kNoScalefactor && w.sf[k] > v)) ++k;
      if (k >= n) break;
      const int start = k;
      while (k < n && !(w.sf[k] != kNoScalefactor && w.sf[k] <= v)) ++k;
      const int end = k;  // the run is start..end-1
      bool possible = true;
      for (int b = start; b < end; ++b)
        if (w.sf[b] != kNoScalefactor && w.minimum[b] > v) possible = false;
      if (!possible) continue;
      for (int b = start; b < end; ++b)
        if (w.sf[b] != kNoScalefactor) trial[b] = v;
      int before = start - 1;
      while (before >= 0 && w.sf[before] == kNoScalefactor) --before;
      int after = end;
      while (after < n && w.sf[after] == kNoScalefactor) ++after;
      // Counts the change in difference bits, including both edges of the run. At v = 11, scale
      // factors 10, 13, 12, 10 become 10, 11, 11, 10, and the steps 3, 1, 2 shrink to 1, 0, 1.
      int bits = 0;
      int prevBand = before;
      for (int b = start; b < end; ++b) {
        if (w.sf[b] == kNoScalefactor) continue;
        if (prevBand >= 0) bits += len(trial[prevBand], trial[b]) - len(w.sf[prevBand], w.sf[b]);
        prevBand = b;
      }
      if (after < n && prevBand >= 0) bits += len(trial[prevBand], trial[after]) - len(w.sf[prevBand], w.sf[after]);
      float entropyChange = 0;
      for (int b = start; b < end; ++b)
        if (w.sf[b] != kNoScalefactor) entropyChange += 0.7f * (c.entropy(b, v) - c.entropy(b, w.sf[b]));
      if (bits + entropyChange + accepted >= 10.0f) continue;
      float newTotal = 0, oldTotal = 0;
      bool reject = false;
      float dist[kMaxBands];
      for (int b = start; b < end && !reject; ++b) {
        if (w.sf[b] == kNoScalefactor) continue;
        dist[b] = c.trial(b, v);
        // Stricter than the single-band pass: each band must meet its own threshold, and the run
        // as a whole must lose distortion.
        if (dist[b] > c.p.threshold[b]) reject = true;
        newTotal += dist[b];
        oldTotal += w.distortion[b];
      }
      if (reject || newTotal >= oldTotal) continue;
      for (int b = start; b < end; ++b)
        if (w.sf[b] != kNoScalefactor) c.accept(b, v, dist[b]);
      accepted += bits + entropyChange;
    }
  }
}

void deriveScalefactors(const PsyChannelOutput& p, int16_t* scaleOffset, const float* relevantLines, int16_t* quant,
                        int lowRateMode, float* xPow34, int16_t* scratch, const float* formFactor, int* globalGain) {
  std::memset(quant, 0, sizeof(int16_t) * kFrameLength);
  for (int i = 0; i < kFrameLength; ++i) {
    const float a = std::fabs(p.spectrum[i]);
    // The magnitude to the power 3/4, as a square root times a fourth root: 16 gives 4 * 2 = 8.
    xPow34[i] = std::sqrt(a) * std::sqrt(std::sqrt(a));
  }
  BandWork w;
  Channel c{p, p.spectrum, xPow34, quant, scratch, formFactor, relevantLines, w};
  const int n = p.bandCount;
  for (int k = 0; k < n; ++k) {
    w.sf[k] = kNoScalefactor;
    w.minimum[k] = kMinExponent;
    w.distortion[k] = 0;
    w.lowerBound[k] = kMinExponent;
    w.log2Cache[k] = kTiny;
    float m = 0;
    for (int i = p.bandOffsets[k]; i < p.bandOffsets[k + 1]; ++i) m = std::fmax(m, std::fabs(p.spectrum[i]));
    // Silent bands stay uncoded, and in low-rate mode so do bands whose energy does not exceed the
    // threshold.
    if (!((!lowRateMode || p.threshold[k] < p.energy[k]) && m > 0)) continue;
    // The factor is 8/3 per doubling, so twice the threshold raises the first guess by about 2.7.
    int sf = static_cast<int>(8.8585f * (std::log10(6.75f * p.threshold[k] + kTiny) - std::log10(formFactor[k])));
    // The peak must quantise to less than 8192. This is 4 * log2(m) - 69.33: a peak of 32768 gives
    // -9.33, rounded up to -9, and each doubling adds 4.
    w.minimum[k] = static_cast<int>(std::ceil(5.77078f * std::log(m) - 69.33295f));
    sf = std::min(std::max(std::max(sf, w.minimum[k]), kMinExponent), kMaxExponent);
    refineBandScalefactor(c, k, p.threshold[k], sf);
  }
  smoothScalefactors(c);
  smoothScalefactorRuns(c);
  int lo = INT32_MAX, hi = INT32_MIN;
  for (int k = 0; k < n; ++k)
    if (w.sf[k] != kNoScalefactor) {
      lo = std::min(lo, w.sf[k]);
      hi = std::max(hi, w.sf[k]);
    }
  // With no coded band the channel is returned as silence, with the work spectrum cleared too.
  if (lo == INT32_MAX) {
    *globalGain = 0;
    for (int k = 0; k < n; ++k) scaleOffset[k] = 0;
    std::memset(quant, 0, sizeof(int16_t) * kFrameLength);
    std::memset(xPow34, 0, sizeof(float) * kFrameLength);
    return;
  }
  // Smoothing may leave a spread above 60. The highest bands are then quantised again at the
  // reduced value, so lines and scale factor still agree.
  for (int k = 0; k < n; ++k)
    if (w.sf[k] != kNoScalefactor && w.sf[k] > lo + 60) {
      const int v = std::min(lo + 60, kMaxExponent);
      c.accept(k, v, c.trial(k, v));
    }
  *globalGain = std::min(hi, lo + 60);
  // The highest scale factor gets offset 0 and lower ones a positive offset: with a gain of 45, a
  // band at 20 stores 25.
  for (int k = 0; k < n; ++k)
    scaleOffset[k] = static_cast<int16_t>(w.sf[k] == kNoScalefactor ? 0 : *globalGain - w.sf[k]);
}

}  // namespace

float quantFactor(int exponent) { return qt().quant[clampExponent(exponent) - kMinExponent]; }
float dequantFactor(int exponent) { return qt().dequant[clampExponent(exponent) - kMinExponent]; }
float powFourThirds(int q) { return qt().pow43[q < 0 ? 0 : (q > 8191 ? 8191 : q)]; }

void estimateChannelScalefactors(PsyChannelOutput* psyOut, ChannelQuantOutput* qOut,
                                 const float formFactor[][kMaxBands], const float relevantLines[][kMaxBands],
                                 int channels, int lowRateMode, AacWorkArea* work) {
  // The channels share one scratch buffer, so they have to run one after another.
  for (int ch = 0; ch < channels; ++ch)
    estimateOneChannelScalefactors(psyOut[ch], &qOut[ch], formFactor[ch], relevantLines[ch], lowRateMode,
                                   work->xPow34[ch], work->scratchQuant);
}

void estimateOneChannelScalefactors(const PsyChannelOutput& p, ChannelQuantOutput* q, const float* formFactor,
                                    const float* relevantLines, int lowRateMode, float* xPow34, int16_t* scratch) {
  deriveScalefactors(p, q->scaleOffset, relevantLines, q->quant, lowRateMode, xPow34, scratch, formFactor,
                     &q->globalGain);
}

}  // namespace aacenc
