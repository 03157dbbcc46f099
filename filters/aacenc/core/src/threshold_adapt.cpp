// Raises the masking thresholds of an element until its perceptual entropy meets a target,
// guarding bands against becoming holes by their minimum signal-to-mask ratio.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "aac_core.h"

namespace aacenc {
namespace {

constexpr float kTiny = 1.1754944e-38f;
// An unguarded band may be raised past its energy and so vanish. A guarded one stops at its
// minimum signal-to-mask ratio and is then held, which takes it out of later reductions.
enum Guard { kUnguarded = 0, kGuarded = 1, kHeld = 2 };

struct AdaptWork {
  float thrExp[kMaxChannels][kMaxBands];
  int guard[kMaxChannels][kMaxBands];
};

// Visits the bands in use in each window group and passes over the unused ones at its end. With 15
// bands per group and 12 in use, the indices are 0 to 11, then 15 to 26.
template <typename F>
void forVisited(const PsyChannelOutput& p, F f) {
  for (int gs = 0; gs < p.bandCount; gs += p.bandsPerGroup)
    for (int b = 0; b < p.maxBandPerGroup; ++b) f(gs + b, gs, b);
}

// Works from the stored fourth roots, so red is the total reduction and repeated calls don't add
// up. A threshold of 16 has root 2; red = 1 gives 3 to the fourth, 81.
void raiseThresholds(PsyChannelOutput* psyOut, int channels, AdaptWork& w, float red) {
  for (int ch = 0; ch < channels; ++ch) {
    PsyChannelOutput& p = psyOut[ch];
    forVisited(p, [&](int k, int, int) {
      if (p.threshold[k] >= p.energy[k]) return;
      float t = std::pow(w.thrExp[ch][k] + red, 4.0f);
      if (w.guard[ch][k] != kUnguarded && p.minSnr[k] * p.energy[k] < t) {
        // The cap must not pull a threshold below its present value, hence the maximum.
        t = std::fmax(p.minSnr[k] * p.energy[k], p.threshold[k]);
        w.guard[ch][k] = kHeld;
      }
      p.threshold[k] = t;
    });
  }
}

// Puts the threshold above the energy so that nothing is left to code. The totals are adjusted at
// once, so callers can test the entropy after each hole without computing it again.
void makeHole(PsyChannelOutput& p, EntropyData* ed, AdaptWork& w, int ch, int k) {
  w.guard[ch][k] = kUnguarded;
  p.threshold[k] = 2.0f * p.energy[k];
  ed->pe -= ed->bandPe[ch][k];
  ed->channelPe[ch] -= ed->bandPe[ch][k];
  ed->bandPe[ch][k] = 0;
}

}  // namespace

void fitThresholdsToEntropy(PsyChannelOutput* psyOut, const PsyElementOutput& element, EntropyData* ed, int channels,
                            float target, const RateAdaptState& ra) {
  AdaptWork w{};
  // 1-3: remember the fourth roots, lower the spread energies, adapt the minimum SNR.
  for (int ch = 0; ch < channels; ++ch) {
    PsyChannelOutput& p = psyOut[ch];
    const bool isShort = p.windowSequence == kEightShort;
    float sum = 0;
    int count = 0;
    // Must come before the first change to the thresholds, since later reductions start from these
    // roots.
    for (int k = 0; k < p.bandCount; ++k) w.thrExp[ch][k] = std::pow(p.threshold[k], 0.25f);
    forVisited(p, [&](int k, int, int) {
      sum += p.energy[k];
      ++count;
      p.spreadEnergy[k] *= isShort ? 0.63f : 0.5f;
    });
    const float mean = count > 0 ? sum / count : 0.0f;
    forVisited(p, [&](int k, int, int) {
      if (p.energy[k] * ra.startRatio < mean) {
        const float db = 10.0f * std::log10((mean + kTiny) / (p.energy[k] + kTiny));
        // An exponent below 1 loosens the protection of a weak band: a ratio of 0.1 to the power
        // 0.5 becomes 0.32. The ceiling of 0.8 still keeps the threshold under the energy.
        const float red = std::fmax(ra.maxReduction, ra.reductionOffset + ra.reductionSlope * db);
        p.minSnr[k] = std::fmin(0.8f, std::pow(p.minSnr[k], red));
      }
    });
    if (ra.modifyMinSnr & 0xff) {
      forVisited(p, [&](int k, int gs, int b) {
        const float e = p.energy[k];
        const float left = b > 0 ? p.energy[k - 1] : e;
        const float right = b + 1 < p.maxBandPerGroup ? p.energy[k + 1] : e;
        const float m = 0.5f * (left + right);
        // A band that stands out gets a stricter ratio: an energy of 100 between neighbours of 20
        // gives 0.16, raised to 0.316 for long blocks. A band in a dip is relaxed below, by at
        // most 3.16 times. At a group's edge the band stands in for its missing neighbour.
        if (m < e) {
          const float v = std::fmax(0.8f * m / e, isShort ? 0.5f : 0.316f);
          p.minSnr[k] = std::fmin(p.minSnr[k], v);
        }
        if (e > 0 && 2.0f * e < m)
          p.minSnr[k] = std::fmin(0.8f, std::fmin(p.minSnr[k] * m / (2.0f * e), 3.16f * p.minSnr[k]));
      });
    }
  }
  // 4: mid/side bands keep both channels' noise below the louder channel's mask.
  if (channels == 2) {
    PsyChannelOutput& l = psyOut[0];
    PsyChannelOutput& r = psyOut[1];
    for (int k = 0; k < l.bandCount; ++k) {
      if (!element.msMask[k]) continue;
      const float el = l.energy[k], er = r.energy[k];
      // A noise level tied to the louder channel. With energies 1000 and 10 and a ratio of 0.1, q
      // is 25, so the weaker channel's ratio becomes 2.5; above 1 it loses its guard in step 5.
      const float q = 0.25f * std::fmax(el, er) * l.minSnr[k];
      l.minSnr[k] = std::fmax(l.minSnr[k], q / (el + kTiny));
      r.minSnr[k] = std::fmax(r.minSnr[k], q / (er + kTiny));
      if (l.minSnr[k] <= 1.0f) {
        l.minSnr[k] = std::fmin(l.minSnr[k], 0.8f);
        if (r.minSnr[k] <= 1.0f) r.minSnr[k] = std::fmin(r.minSnr[k], 0.8f);
      }
      // The order matters: if the right channel's spread energy is below its energy, this line
      // also makes the next condition true, and both channels are marked.
      if (r.spreadEnergy[k] < er) l.spreadEnergy[k] = 0.9f * el;
      if (l.spreadEnergy[k] < el) r.spreadEnergy[k] = 0.9f * er;
    }
  }
  // 5: which bands may become holes.
  for (int ch = 0; ch < channels; ++ch) {
    PsyChannelOutput& p = psyOut[ch];
    forVisited(p, [&](int k, int, int) {
      w.guard[ch][k] = (p.spreadEnergy[k] < p.threshold[k] || p.minSnr[k] > 1.0f) ? kUnguarded : kGuarded;
    });
  }
  // 6-7: one common reduction of the fourth roots.
  float red = 0;
  if (ed->activeLines > 0) {
    const float a4 = 4.0f * ed->activeLines;
    // Converts entropy to a mean fourth root and takes the difference between target and present.
    // With 100 active lines, a constant of 2000, an entropy of 1200 and a target of 800, it is 8 -
    // 4 = 4.
    red =
        std::fmax(0.0f, std::pow(2.0f, (ed->constPart - target) / a4) - std::pow(2.0f, (ed->constPart - ed->pe) / a4));
  }
  raiseThresholds(psyOut, channels, w, red);
  // The refinement below compares with the entropy of the raised thresholds, so it has to be
  // current.
  computeEntropy(ed, psyOut, channels);
  // 8: refine over the bands that are still free.
  for (int pass = 0; pass < 2 && (pass == 0 || std::fabs(ed->pe - target) > 0.05f * target); ++pass) {
    float pn = 0, cn = 0, an = 0;
    for (int ch = 0; ch < channels; ++ch)
      forVisited(psyOut[ch], [&](int k, int, int) {
        if (w.guard[ch][k] < kHeld) {
          pn += ed->bandPe[ch][k];
          cn += ed->bandConst[ch][k];
          an += ed->bandActiveLines[ch][k];
        }
      });
    // Held bands can't give up more bits, so their share is taken off the target and the free
    // bands must meet the rest.
    const float tn = std::fmax(0.0f, target - (ed->pe - pn));
    if (an > 0) {
      // Adds a correction to the reduction so far. It may be negative if the earlier step went too
      // far.
      red += std::pow(2.0f, (cn - tn) / (4.0f * an)) - std::pow(2.0f, (cn - pn) / (4.0f * an));
      red = std::fmax(0.0f, red);
      raiseThresholds(psyOut, channels, w, red);
    }
    computeEntropy(ed, psyOut, channels);
  }
  // 9: close to the target: spread the remaining difference band by band.
  if (ed->pe < 1.15f * target) {
    const float d = target - ed->pe;
    float weight[kMaxChannels][kMaxBands] = {};
    float sum = 0;
    for (int ch = 0; ch < channels; ++ch)
      forVisited(psyOut[ch], [&](int k, int, int) {
        if (w.guard[ch][k] < kHeld || d > 0) {
          // Bands with many active lines and low thresholds take the larger share of the
          // difference.
          weight[ch][k] = ed->bandActiveLines[ch][k] / (w.thrExp[ch][k] + red);
          sum += weight[ch][k];
        }
      });
    const float kInv = 1.0f / (kTiny + sum);
    for (int ch = 0; ch < channels; ++ch) {
      PsyChannelOutput& p = psyOut[ch];
      forVisited(p, [&](int k, int, int) {
        const float al = ed->bandActiveLines[ch][k];
        if (al <= 0.5f) return;
        // A share of -50 bits over 25 active lines gives an exponent of 2, four times the
        // threshold. With bits to spare the exponent is negative and the threshold drops.
        const float f = std::fmin(20.0f, -(weight[ch][k] * kInv * d) / al);
        float t = std::pow(2.0f, f) * p.threshold[k];
        if (w.guard[ch][k] == kGuarded && p.minSnr[k] * p.energy[k] < t) {
          t = std::fmax(p.minSnr[k] * p.energy[k], p.threshold[k]);
          w.guard[ch][k] = kHeld;
        }
        p.threshold[k] = t;
      });
    }
    return;
  }
  // 10: still far too many bits: relax the minimum SNR from the top, then make holes.
  const float goal = 1.05f * target;
  {
    const PsyChannelOutput& p0 = psyOut[0];
    for (int b = p0.maxBandPerGroup - 1; b >= 0; --b)
      for (int gs = 0; gs < p0.bandCount; gs += p0.bandsPerGroup) {
        const int k = gs + b;
        for (int ch = 0; ch < channels; ++ch) {
          PsyChannelOutput& p = psyOut[ch];
          if (w.guard[ch][k] != kUnguarded && p.minSnr[k] < 0.8f) {
            p.minSnr[k] = 0.8f;
            p.threshold[k] = 0.8f * p.energy[k];
            // At 0.8 of the energy a band is counted as 1.5 bits per relevant line, which replaces
            // its old entropy in the running totals.
            const float delta = 1.5f * ed->relevantLines[ch][k] - ed->bandPe[ch][k];
            ed->pe += delta;
            ed->channelPe[ch] += delta;
            ed->bandPe[ch][k] += delta;
          }
        }
        if (ed->pe <= goal) return;
      }
  }
  // Band k must mean the same frequencies in both channels, hence equal window sequences. A
  // channel is dropped where the other's permitted noise far outweighs it: with energy 1000 and
  // ratio 0.8, below 320.
  if (channels == 2 && psyOut[0].windowSequence == psyOut[1].windowSequence) {
    PsyChannelOutput& l = psyOut[0];
    PsyChannelOutput& r = psyOut[1];
    for (int k = 0; k < l.bandCount; ++k) {
      if (!element.msMask[k]) continue;
      if (w.guard[1][k] != kUnguarded && 0.4f * l.minSnr[k] * l.energy[k] > r.energy[k])
        makeHole(r, ed, w, 1, k);
      else if (w.guard[0][k] != kUnguarded && l.energy[k] < 0.4f * r.minSnr[k] * r.energy[k])
        makeHole(l, ed, w, 0, k);
      if (ed->pe < goal) return;
    }
  }
  if (ed->pe <= goal) return;
  int startBand[kMaxChannels], maxCount = 0, minStart = 1 << 30;
  float limits[kMaxChannels][4];
  for (int ch = 0; ch < channels; ++ch) {
    const PsyChannelOutput& p = psyOut[ch];
    // Bands below this start are spared in this last stage.
    startBand[ch] = p.windowSequence == kEightShort ? ra.firstBandShort : ra.firstBandLong;
    float sum = 0, minEnergy = FLT_MAX;
    int count = 0;
    for (int k = startBand[ch]; k < p.bandCount; ++k)
      if (w.guard[ch][k] != kUnguarded && p.threshold[k] < p.energy[k]) {
        sum += p.energy[k];
        minEnergy = std::fmin(minEnergy, p.energy[k]);
        ++count;
      }
    const float q = std::fmin(FLT_MAX, sum / (count + kTiny)) / (minEnergy + kTiny);
    const float exps[4] = {1.0f / 7, 3.0f / 7, 5.0f / 7, 1.0f};
    // Four limits rise geometrically from near the lowest energy to the mean: a minimum of 1 and a
    // mean of 128 give 2, 8, 32 and 128. With no candidate band the limits are zero and nothing
    // matches.
    for (int i = 0; i < 4; ++i) limits[ch][i] = minEnergy * std::pow(q, exps[i]);
    maxCount = std::max(maxCount, p.bandCount);
    minStart = std::min(minStart, startBand[ch]);
  }
  // The weakest bands go first, from high to low frequency within each limit, and the search stops
  // once the entropy is under the goal. If the candidates run out earlier, the goal stays unmet.
  for (int i = 0; i < 4; ++i)
    for (int k = maxCount - 1; k >= minStart; --k)
      for (int ch = 0; ch < channels; ++ch) {
        PsyChannelOutput& p = psyOut[ch];
        if (k < startBand[ch] || k >= p.bandCount) continue;
        if (w.guard[ch][k] != kUnguarded && p.energy[k] < limits[ch][i]) {
          makeHole(p, ed, w, ch, k);
          if (ed->pe < goal) return;
        }
      }
}

}  // namespace aacenc
