// Perceptual entropy of an element and the share of bits it may spend this frame.
#include <algorithm>
#include <cmath>

#include "aac_core.h"

namespace aacenc {
namespace {

// For each element, the energies and thresholds of the psychoacoustic model are turned into a
// perceptual entropy (PE), a measure of the bits the signal asks for. The reservoir level and the
// recent range of PE then decide how much of the available bits may be spent, and a correction
// factor learned from the previous frame adjusts that target. If the PE is above the target, the
// thresholds are handed on for fitting. RateAdaptState carries the range, the correction and the
// last target between frames, so frames must be processed in order.
constexpr float kLog2 = 1.442695f;
float log2f_(float x) { return std::log(x) * kLog2; }

void bandEntropyInputs(EntropyData* ed, const PsyChannelOutput* psyOut, const float formFactor[][kMaxBands],
                       int channels, float offset) {
  for (int ch = 0; ch < channels; ++ch) {
    const PsyChannelOutput& p = psyOut[ch];
    for (int gs = 0; gs < p.bandCount; gs += p.bandsPerGroup)
      for (int b = 0; b < p.maxBandPerGroup; ++b) {
        const int k = gs + b;
        // A band at or below its threshold is masked and costs nothing. The test also keeps an
        // energy of 0 away from the division and the logarithm.
        if (p.energy[k] > p.threshold[k]) {
          const float width = static_cast<float>(p.bandOffsets[k + 1] - p.bandOffsets[k]);
          // A band of 16 lines with energy 1 gives 2 times its form factor; more energy lowers the
          // value.
          ed->relevantLines[ch][k] = std::pow(width / p.energy[k], 0.25f) * formFactor[ch][k];
          ed->log2Energy[ch][k] = log2f_(p.energy[k]);
        } else {
          ed->relevantLines[ch][k] = 0;
          ed->log2Energy[ch][k] = 0;
        }
      }
  }
  ed->offset = offset;
}

// Compares the previous frame's target PE with the bits it really took, counted as 1.18 PE per
// bit. The correction starts over at 1 when there is no count, when the PE jumped between frames,
// or when target and result are too far apart to learn from.
void updateCorrectionFactor(RateAdaptState* ra, float current, float last, int bits) {
  float& c = ra->correctionFactor;
  const float l = bits * 1.18f;
  if (bits < 1 || current >= 1.5f * last || current <= 0.7f * last || last >= 1.2f * l || last <= 0.65f * l) {
    c = 1.0f;
    return;
  }
  // The ratio is pulled about 10 % towards 1 and stops there, so small misses count as none: 1.05
  // becomes 1 and 0.95 becomes 1.
  float r = last / l;
  if (r >= 1.0f)
    r = std::fmin(1.15f, std::fmax(1.0f, 0.9f * r));
  else
    r = std::fmax(0.85f, std::fmin(1.0f, 1.1f * r));
  // When the error changes sides, the old correction is dropped first: from 0.9 with r = 1.05 the
  // result is 0.7 + 0.315 = 1.015.
  if ((r > 1.0f && c < 1.0f) || (r < 1.0f && c > 1.0f)) {
    c = 1.0f;
    c = 0.7f * c + 0.3f * r;
  } else if ((c < 1.0f && r < c) || (c > 1.0f && r > c)) {
    // Moving further from 1 takes the smaller weight of 0.15; moving back towards 1 below takes
    // 0.3.
    c = 0.85f * c + 0.15f * r;
  } else {
    c = 0.7f * c + 0.3f * r;
  }
  c = std::fmin(1.15f, c);
  if (c <= 0.85f) c = 0.85f;
}

}  // namespace

void computeEntropy(EntropyData* ed, const PsyChannelOutput* psyOut, int channels) {
  ed->pe = ed->offset;
  ed->constPart = 0;
  ed->activeLines = 0;
  for (int ch = 0; ch < channels; ++ch) {
    const PsyChannelOutput& p = psyOut[ch];
    float pe = 0, cp = 0, al = 0;
    for (int gs = 0; gs < p.bandCount; gs += p.bandsPerGroup)
      for (int b = 0; b < p.maxBandPerGroup; ++b) {
        const int k = gs + b;
        float bp = 0, bc = 0, ba = 0;
        if (p.energy[k] > p.threshold[k]) {
          const float n = ed->relevantLines[ch][k];
          const float le = ed->log2Energy[ch][k];
          const float r = le - log2f_(p.threshold[k]);
          // From 3 up, an energy of at least 8 times the threshold, the PE grows fully with the
          // ratio. Below that a flatter line is used, and the two meet at 3: 1.3219 + 0.5594 * 3 =
          // 3.
          if (r >= 3.0f) {
            bp = n * r;
            bc = n * le;
            ba = n;
          } else {
            bp = n * (1.3219281f + 0.5593573f * r);
            bc = n * (1.3219281f + 0.5593573f * le);
            ba = 0.5593573f * n;
          }
        }
        ed->bandPe[ch][k] = bp;
        ed->bandConst[ch][k] = bc;
        ed->bandActiveLines[ch][k] = ba;
        pe += bp;
        cp += bc;
        al += ba;
      }
    ed->channelPe[ch] = pe;
    ed->channelConst[ch] = cp;
    ed->channelActiveLines[ch] = al;
    ed->pe += pe;
    ed->constPart += cp;
    ed->activeLines += al;
  }
}

float reservoirBitFactor(RateAdaptState* ra, int reservoirLevel, int maxBits, float pe, int windowType,
                         int availableBits, float maxBitFactor) {
  const float* q = windowType == kEightShort ? ra->reservoirShort : ra->reservoirLong;
  const float fill = static_cast<float>(reservoirLevel) / static_cast<float>(maxBits);
  const float low = ra->peRangeLow, high = ra->peRangeHigh;
  const float pClamped = std::fmin(high, std::fmax(low, pe));
  const float u = std::fmin(std::fmax(fill, q[0]), q[1]);
  // Falls from q[3] at fill q[0] to q[2] at fill q[1]: the fuller the reservoir, the less is
  // saved.
  const float save = q[3] - (q[3] - q[2]) * (u - q[0]) / (q[1] - q[0]);
  const float u2 = std::fmin(std::fmax(u, q[4]), q[5]);
  const float spend = q[6] + (q[7] - q[6]) * (u2 - q[4]) / (q[5] - q[4]);
  // Runs from 1 - save at the low end of the PE range to 1 + spend at the high end. The range must
  // not be empty, since its width is the divisor.
  float factor = (1.0f - save) + (spend + save) * (pClamped - low) / (high - low);
  const float avail = static_cast<float>(availableBits > 0 ? availableBits : 1);
  // Caps the spending by what the reservoir holds: 600 bits in it and 2000 available allow at most
  // 0.7 + 0.3 = 1.0.
  factor = std::fmin(factor, std::fmin(0.7f + static_cast<float>(reservoirLevel) / avail, maxBitFactor));

  // The range moves only after the factor is computed, so this frame is judged against earlier
  // ones. With a range of 400 to 1000, a PE of 1200 moves it to 460 to 1200.
  float& lo = ra->peRangeLow;
  float& hi = ra->peRangeHigh;
  if (pe > hi) {
    lo += 0.3f * (pe - hi);
    hi = pe;
  } else if (pe < lo) {
    const float d = lo - pe;
    lo -= 0.14f * d;
    hi -= 0.07f * d;
  } else {
    lo += 0.3f * (pe - lo);
    hi -= 0.07f * (hi - pe);
  }
  // Keeps the range at least about a sixth of the PE wide, which also keeps the division above
  // defined for the next frame.
  if (hi - lo < pe / 6.0f) {
    const float a = std::fmax(0.0f, pe - lo), b = std::fmax(0.0f, hi - pe);
    // Both ends equal to the entropy leave no side to prefer: split the range evenly.
    const float sum = a + b > 0 ? a + b : 2.0f;
    const float wa = a + b > 0 ? a : 1.0f, wb = a + b > 0 ? b : 1.0f;
    hi = pe + (pe / 6.0f) * wb / sum;
    lo = std::fmax(0.0f, pe - (pe / 6.0f) * wa / sum);
  }
  return factor;
}

void allocateElementBits(RateAdaptState* ra, PsyChannelOutput* psyOut, const PsyElementOutput& element,
                         float* channelShare, const float formFactor[][kMaxBands], int channels, ElementQuantOutput* eq,
                         int availableBits, int reservoirLevel, int maxBits, float maxBitFactor, int sideBits) {
  EntropyData ed{};
  bandEntropyInputs(&ed, psyOut, formFactor, channels, ra->peOffset);
  computeEntropy(&ed, psyOut, channels);
  const float pe = ed.pe;
  // One channel with short windows is enough to use the short-window reservoir curve for the pair.
  int windowType = psyOut[0].windowSequence;
  if (channels == 2)
    windowType =
        (psyOut[0].windowSequence == kEightShort || psyOut[1].windowSequence == kEightShort) ? kEightShort : kOnlyLong;
  const float bitFactor =
      reservoirBitFactor(ra, reservoirLevel, maxBits, pe + 5.0f * sideBits, windowType, availableBits, maxBitFactor);
  const float target = bitFactor * (availableBits * 1.18f);
  // Must run before lastTargetPe is overwritten below, as it needs the previous frame's target.
  updateCorrectionFactor(ra, std::fmin(pe, target), ra->lastTargetPe, ra->lastDynamicBits);
  const float t = target * ra->correctionFactor;
  if (pe > t) fitThresholdsToEntropy(psyOut, element, &ed, channels, t, *ra);
  // Each channel gets a fixed 0.2 and the rest follows its PE. With channel PEs of 300 and 100 and
  // no offset, the shares are 0.6 * 0.75 + 0.2 = 0.65 and 0.35.
  for (int ch = 0; ch < channels; ++ch)
    channelShare[ch] = ed.pe == 0 ? 0.2f : (1.0f - 0.2f * channels) * ed.channelPe[ch] / ed.pe + 0.2f;
  // The PE from before any fitting, not the reduced ed.pe.
  eq->pe = pe;
  ra->lastTargetPe = t;
}

}  // namespace aacenc
