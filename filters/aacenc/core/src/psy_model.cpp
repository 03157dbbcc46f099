// Psychoacoustic model: band energies, masking thresholds with spreading and pre-echo control,
// TNS, grouping of short windows and the mid/side decision of a pair.
#include <cmath>
#include <algorithm>
#include <cstring>

#include "aac_core.h"

namespace aacenc {
namespace {

float bandEnergies(const float* spectrum, const int* offsets, int bands, float* energy) {
  float total = 0;
  for (int b = 0; b < bands; ++b) {
    float e = 0;
    for (int i = offsets[b]; i < offsets[b + 1]; ++i) e += spectrum[i] * spectrum[i];
    energy[b] = e;
    total += e;
  }
  return total;
}

void bandEnergiesMidSide(const float* left, const float* right, const int* offsets, int bands, float* mid, float* side,
                         float* midSum, float* sideSum) {
  *midSum = *sideSum = 0;
  for (int b = 0; b < bands; ++b) {
    float m = 0, s = 0;
    for (int i = offsets[b]; i < offsets[b + 1]; ++i) {
      const float a = 0.5f * (left[i] + right[i]);
      const float d = 0.5f * (left[i] - right[i]);
      m += a * a;
      s += d * d;
    }
    mid[b] = m;
    side[b] = s;
    *midSum += m;
    *sideSum += s;
  }
}

// Works in place, so masking travels over several bands: the first pass carries it to higher
// bands, the second back to lower ones. A value of 100 with a factor of 0.1 lifts its neighbour to
// at least 10, and the band after that is judged from the lifted value.
void spreadingMax(int bands, const float* down, const float* up, float* values) {
  for (int i = 1; i < bands; ++i) values[i] = std::fmax(values[i], up[i] * values[i - 1]);
  for (int i = bands - 2; i >= 0; --i) values[i] = std::fmax(values[i], down[i] * values[i + 1]);
}

// Limits how fast a threshold may rise from one block to the next, so that noise is not spread
// ahead of an onset. For example, with a previous value of 10, a new one of 100, a maximum
// increase of 2 and a minimum share of 0.01, the result is 20.
void preEchoControl(float* prev, int bands, float maxIncrease, float minRemaining, float* threshold) {
  for (int b = 0; b < bands; ++b) {
    const float p = prev[b];
    const float t = threshold[b];
    // The unlimited value is remembered, so the limit applies for one block and does not build up.
    prev[b] = t;
    threshold[b] = std::fmax(std::fmin(t, maxIncrease * p), minRemaining * t);
  }
}

void tnsThresholdReduction(const TnsConfig& cfg, float* threshold) {
  // A quarter of the threshold is 6 dB less noise in the bands just below the TNS range.
  for (int b = cfg.band380; b < cfg.startBand; ++b) threshold[b] *= 0.25f;
}

// One block (a long frame or one short window): everything from energies to spread energies.
void analyseBlock(const PsyConfig& pc, const TnsConfig& tc, float* lines, float* prevThreshold, TnsWindowData* tns,
                  const TnsWindowData* firstTns, TnsInfo* tnsInfo, int window, int windowSequence, float* energy,
                  float* threshold, float* spread, float* energySum, int* tnsActive) {
  const int lineCount = windowSequence == kEightShort ? kShortLength : kFrameLength;
  // Lines above the coded bandwidth are cleared before anything is measured, so they add neither
  // energy nor bands to code.
  for (int i = pc.clearLine; i < lineCount; ++i) lines[i] = 0;
  const int n = pc.bandCount;
  *energySum = bandEnergies(lines, pc.bandOffsets, n, energy);
  tnsDetect(tns, tc, pc.bandOffsets, lines, energy);
  // The second channel is matched to the first channel's result, which must therefore exist
  // already.
  if (firstTns) tnsSync(tns, *firstTns, tc);
  tnsEncode(tnsInfo, tns, n, tc, pc.clearLine, lines, window, windowSequence);
  *tnsActive = tns->active;
  // The energies here are still those from before the TNS filter, so the thresholds follow the
  // real signal. The next line then measures the filtered lines again, because those are what gets
  // quantised.
  for (int b = 0; b < n; ++b) threshold[b] = std::fmin(pc.ratio * energy[b], 0.25f * pc.clipEnergy);
  if (tns->active) *energySum = bandEnergies(lines, pc.bandOffsets, n, energy);
  spreadingMax(n, pc.maskDown, pc.maskUp, threshold);
  // The floor comes after the spreading, so that the threshold in quiet of one band does not mask
  // its neighbours.
  for (int b = 0; b < n; ++b) threshold[b] = std::fmax(threshold[b], 0.25f * pc.thresholdQuiet[b]);
  // The stored thresholds come from short windows with other bands and cannot be compared with a
  // long block. A huge previous value switches the limit off for this block.
  if (windowSequence == kLongStop)
    for (int b = 0; b < n; ++b) prevThreshold[b] = 1.0e20f;
  preEchoControl(prevThreshold, n, pc.maxAllowedIncrease, pc.minRemainingThreshold, threshold);
  // This has to follow preEchoControl, which has just stored the long thresholds; the short
  // windows that come next then start without a limit.
  if (windowSequence == kLongStart)
    for (int b = 0; b < n; ++b) prevThreshold[b] = 1.0e20f;
  if (tns->active) {
    tnsThresholdReduction(tc, threshold);
    // The decoder's synthesis filter shapes the quantisation noise of the filtered lines after
    // the envelope, and raises its power by the prediction gain as it does: lines quantised to
    // the plain threshold come out that much above it, most on sharp onsets.
    const float shaping = 1.0f / std::fmax(1.0f, tns->gain);
    for (int b = tc.startBand; b < n; ++b) threshold[b] *= shaping;
  }
  // Starts from the energies after TNS, as measured again above when the filter is active.
  std::memcpy(spread, energy, sizeof(float) * n);
  spreadingMax(n, pc.spreadDown, pc.spreadUp, spread);
}

// Returns a count, not an index: the highest band with a non-zero line plus one, or zero for an
// empty spectrum.
int highestBand(const float* lines, const int* offsets, int bands) {
  for (int b = bands - 1; b >= 0; --b)
    for (int i = offsets[b]; i < offsets[b + 1]; ++i)
      if (lines[i] != 0) return b + 1;
  return 0;
}

// Presents a long block as one group of one window. Tables are copied, but the spectrum is shared,
// so a later mid/side step also changes the channel's own data.
void buildLongOutput(const PsyConfig& pc, PsyChannelData& cd, int seq, PsyChannelOutput* out) {
  const int n = pc.bandCount;
  out->bandCount = n;
  out->bandsPerGroup = n;
  out->maxBandPerGroup = cd.maxBand;
  out->groupCount = 1;
  out->groupLength[0] = 1;
  out->groupingMask = 0;
  std::memcpy(out->bandOffsets, pc.bandOffsets, sizeof(int) * (n + 1));
  std::memcpy(out->minSnr, pc.minSnr, sizeof(float) * n);
  std::memcpy(out->threshold, cd.threshold[0], sizeof(float) * n);
  std::memcpy(out->energy, cd.energy[0], sizeof(float) * n);
  std::memcpy(out->energyMs, cd.energyMs[0], sizeof(float) * n);
  std::memcpy(out->spreadEnergy, cd.spreadEnergy[0], sizeof(float) * n);
  out->energySum = cd.energySum[0];
  out->energySumMs = cd.energySumMs[0];
  out->windowSequence = seq;
  out->spectrum = cd.spectrum;
}

// Merges the eight short windows into groups that are coded like one block. Energies and
// thresholds of a group's windows are added, and the lines are reordered so that each band of a
// group is contiguous.
void groupShortData(const PsyConfig& pc, const BlockSwitching& bs, PsyChannelData& cd, PsyChannelOutput* out) {
  const int n = pc.bandCount;
  int maxBand = 0;
  for (int w = 0; w < kWindows; ++w) {
    const int m = highestBand(cd.spectrum + w * kShortLength, pc.bandOffsets, n);
    if (m > maxBand) maxBand = m;
  }
  // At least one band per group is kept, even for silence.
  out->maxBandPerGroup = maxBand < 1 ? 1 : maxBand;
  out->bandsPerGroup = n;
  out->groupCount = bs.groupCount;
  out->bandCount = bs.groupCount * n;
  std::memcpy(out->groupLength, bs.groupLength, sizeof out->groupLength);

  float grouped[kFrameLength];
  int windowBefore = 0, k = 0, line = 0;
  int mask = 0;
  out->energySum = out->energySumMs = 0;
  for (int w = 0; w < kWindows; ++w) {
    out->energySum += cd.energySum[w];
    out->energySumMs += cd.energySumMs[w];
  }
  for (int g = 0; g < bs.groupCount; ++g) {
    const int len = bs.groupLength[g];
    for (int b = 0; b < n; ++b, ++k) {
      // With three windows in the group, two windows before it, a band start of 4 and a
      // kShortLength of 128, the offset is 4 * 3 + 128 * 2 = 268. This matches the running line
      // index below only if the short band table ends at kShortLength.
      out->bandOffsets[k] = pc.bandOffsets[b] * len + kShortLength * windowBefore;
      out->minSnr[k] = pc.minSnr[b];
      float t = 0, e = 0, ems = 0, s = 0;
      for (int w = windowBefore; w < windowBefore + len; ++w) {
        t += cd.threshold[w][b];
        e += cd.energy[w][b];
        ems += cd.energyMs[w][b];
        s += cd.spreadEnergy[w][b];
        for (int i = pc.bandOffsets[b]; i < pc.bandOffsets[b + 1]; ++i)
          grouped[line++] = cd.spectrum[w * kShortLength + i];
      }
      out->threshold[k] = t;
      out->energy[k] = e;
      out->energyMs[k] = ems;
      out->spreadEnergy[k] = s;
    }
    // One bit per window: 0 starts a group, 1 continues it. Groups of 3, 1 and 4 give 0110 0111;
    // the first bit is zero in each case, so the seven bits kept below lose nothing.
    for (int w = 0; w < len; ++w) mask = (mask << 1) | (w == 0 ? 0 : 1);
    windowBefore += len;
  }
  out->bandOffsets[k] = kFrameLength;
  out->groupingMask = mask & 0x7f;
  // The grouped order replaces the window order, so steps that address single windows have to run
  // before this.
  std::memcpy(cd.spectrum, grouped, sizeof grouped);
  out->spectrum = cd.spectrum;
  out->windowSequence = kEightShort;
}

// Decides for each band whether mid/side is cheaper than left/right, and converts the spectrum,
// energies and thresholds in place if so. Both channels must have the same grouping and number of
// bands, since the left one drives the loops.
void midSideDecision(PsyChannelOutput* left, PsyChannelOutput* right, PsyElementOutput* element) {
  int examined = 0, msBands = 0;
  float ratioSum = 0;
  const int maxBand = left->maxBandPerGroup;
  for (int gs = 0; gs < left->bandCount; gs += left->bandsPerGroup) {
    for (int b = 0; b < maxBand; ++b) {
      const int k = gs + b;
      const float tl = left->threshold[k], tr = right->threshold[k];
      const float el = left->energy[k], er = right->energy[k];
      const float em = left->energyMs[k], es = right->energyMs[k];
      const float tmin = std::fmin(tl, tr);
      // Each factor is threshold over energy, capped at 1, so a larger product means fewer bits.
      // With thresholds of 1, left and right energies of 100, mid 100 and side 0.5, left/right
      // gives 0.0001 and mid/side 0.01, and mid/side is taken. It also wins a tie.
      const float lr = (tr / std::fmax(tr, er)) * (tl / std::fmax(tl, el));
      const float ms = (tmin / std::fmax(es, tmin)) * (tmin / std::fmax(em, tmin));
      ratioSum += (lr + 1e-9f) / (ms + 1e-9f);
      ++examined;
      if (lr <= ms) {
        element->msMask[k] = 1;
        ++msBands;
        for (int i = left->bandOffsets[k]; i < left->bandOffsets[k + 1]; ++i) {
          const float l = left->spectrum[i], r = right->spectrum[i];
          left->spectrum[i] = 0.5f * (l + r);
          right->spectrum[i] = 0.5f * (l - r);
        }
        // Mid and side share the stricter threshold, because noise in either of them reaches both
        // output channels.
        left->threshold[k] = right->threshold[k] = tmin;
        left->energy[k] = em;
        right->energy[k] = es;
        const float spread = 0.5f * std::fmin(left->spreadEnergy[k], right->spreadEnergy[k]);
        left->spreadEnergy[k] = right->spreadEnergy[k] = spread;
      } else {
        element->msMask[k] = 0;
      }
    }
  }
  // 0 means no band uses mid/side, 2 all examined bands, and 1 a mixture described by the mask.
  element->msDigest = msBands == 0 ? 0 : (msBands == examined ? 2 : 1);
  // Maps the average ratio of left/right to mid/side onto a weight: 6.5 gives 1.25, a ratio near
  // zero about 0.92, and large ratios approach 1.69. stereoPreprocessingUpdate multiplies the
  // entropy by it.
  element->entropyWeight =
      0.28f * std::atan(0.37f * (ratioSum / static_cast<float>(examined > 0 ? examined : 1) - 6.5f)) + 1.25f;
}

}  // namespace

// Runs the whole analysis of a frame, from time samples to psyOut and psyElement. The stages are
// separate loops because each needs the one before finished for both channels: window choice,
// transform, thresholds, output layout and finally mid/side.
void psychoacousticFrame(AacEncoder* enc, const float* time, int step) {
  const int channels = enc->elementInfo.channels;
  for (int ch = 0; ch < channels; ++ch) blockSwitchingDetect(&enc->channelState[ch].blockSwitching, time + ch, step);
  // The window choice is settled between the channels before the transform, as the transform
  // depends on it.
  blockSwitchingSync(&enc->channelState[0].blockSwitching, &enc->channelState[1].blockSwitching, channels);
  for (int ch = 0; ch < channels; ++ch) {
    PsyChannelState& st = enc->channelState[ch];
    mdctFilterbank(st.analysis, time + ch, step, enc->channelData[ch].spectrum, st.blockSwitching.windowSequence);
  }

  for (int ch = 0; ch < channels; ++ch) {
    PsyChannelState& st = enc->channelState[ch];
    PsyChannelData& cd = enc->channelData[ch];
    PsyChannelOutput& out = enc->psyOut[ch];
    const int seq = st.blockSwitching.windowSequence;
    out.tnsInfo = TnsInfo{};
    std::memset(cd.energyMs, 0, sizeof cd.energyMs);
    std::memset(cd.energySumMs, 0, sizeof cd.energySumMs);
    if (seq == kEightShort) {
      const PsyConfig& pc = enc->psyShort;
      // The windows share prevThreshold and run in time order, so each one limits the rise of the
      // next.
      for (int w = 0; w < kWindows; ++w) {
        const TnsWindowData* first = ch == 1 ? &enc->channelState[0].tnsData.window[w] : nullptr;
        analyseBlock(pc, enc->tnsShort, cd.spectrum + w * kShortLength, st.prevThreshold, &st.tnsData.window[w], first,
                     &out.tnsInfo, w, seq, cd.energy[w], cd.threshold[w], cd.spreadEnergy[w], &cd.energySum[w],
                     &cd.tnsActiveWindow[w]);
      }
      // Mid/side energies wait for the second channel, when TNS has filtered both spectra, and are
      // measured before grouping changes the line order.
      if (ch == 1) {
        PsyChannelData& c0 = enc->channelData[0];
        for (int w = 0; w < kWindows; ++w)
          bandEnergiesMidSide(c0.spectrum + w * kShortLength, cd.spectrum + w * kShortLength, pc.bandOffsets,
                              pc.bandCount, c0.energyMs[w], cd.energyMs[w], &c0.energySumMs[w], &cd.energySumMs[w]);
      }
    } else {
      const PsyConfig& pc = enc->psyLong;
      const TnsWindowData* first = ch == 1 ? &enc->channelState[0].tnsData.window[0] : nullptr;
      analyseBlock(pc, enc->tnsLong, cd.spectrum, st.prevThreshold, &st.tnsData.window[0], first, &out.tnsInfo, 0, seq,
                   cd.energy[0], cd.threshold[0], cd.spreadEnergy[0], &cd.energySum[0], &cd.tnsActiveWindow[0]);
      cd.maxBand = highestBand(cd.spectrum, pc.bandOffsets, pc.bandCount);
      if (ch == 1)
        bandEnergiesMidSide(enc->channelData[0].spectrum, cd.spectrum, pc.bandOffsets, pc.activeBands,
                            enc->channelData[0].energyMs[0], cd.energyMs[0], &enc->channelData[0].energySumMs[0],
                            &cd.energySumMs[0]);
    }
  }

  for (int ch = 0; ch < channels; ++ch) {
    const BlockSwitching& bs = enc->channelState[ch].blockSwitching;
    PsyChannelOutput& out = enc->psyOut[ch];
    if (bs.windowSequence == kEightShort) {
      groupShortData(enc->psyShort, bs, enc->channelData[ch], &out);
      out.windowShape = 0;
    } else {
      buildLongOutput(enc->psyLong, enc->channelData[ch], bs.windowSequence, &out);
      // Long start blocks get shape 0 like the short ones that follow them; the other long blocks
      // get 1.
      out.windowShape = bs.windowSequence == kLongStart ? 0 : 1;
    }
  }

  PsyElementOutput& element = enc->psyElement;
  // These defaults are the final values for a single channel.
  element.msDigest = 0;
  std::memset(element.msMask, 0, sizeof element.msMask);
  element.entropyWeight = 1.0f;
  if (channels == 2) {
    // Both channels code the same number of bands, so the larger count is used and the other
    // channel carries zeros there.
    const int maxBand = std::max(enc->psyOut[0].maxBandPerGroup, enc->psyOut[1].maxBandPerGroup);
    enc->psyOut[0].maxBandPerGroup = enc->psyOut[1].maxBandPerGroup = maxBand;
    midSideDecision(&enc->psyOut[0], &enc->psyOut[1], &element);
  }
}

}  // namespace aacenc
