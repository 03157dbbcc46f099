// Quantisation and the rate loop of one element: side bits, form factors, bit allocation,
// first scale factors, then a per-channel loop on the global gain until the bits fit.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "aac_core.h"
#include "quant_tables.h"

namespace aacenc {
namespace {

constexpr float kTiny = 1.1754944e-38f;
constexpr float kRounding = 0.4054f;

void computeFormFactors(float ff[][kMaxBands], float rl[][kMaxBands], const PsyChannelOutput* psyOut, int channels) {
  for (int ch = 0; ch < channels; ++ch) {
    const PsyChannelOutput& p = psyOut[ch];
    for (int k = 0; k < kMaxBands; ++k) ff[ch][k] = kTiny, rl[ch][k] = 0;
    for (int gs = 0; gs < p.bandCount; gs += p.bandsPerGroup)
      for (int b = 0; b < p.maxBandPerGroup; ++b) {
        const int k = gs + b;
        if (p.energy[k] > p.threshold[k]) {
          float sum = kTiny;
          for (int i = p.bandOffsets[k]; i < p.bandOffsets[k + 1]; ++i) sum += std::sqrt(std::fabs(p.spectrum[i]));
          ff[ch][k] = sum;
          const float width = static_cast<float>(p.bandOffsets[k + 1] - p.bandOffsets[k]);
          rl[ch][k] = sum * std::pow(width / p.energy[k], 0.25f);
        }
      }
  }
}

int bandMaxima(const PsyChannelOutput& p, const int16_t* quant, uint16_t* maxima) {
  int largest = 0;
  for (int gs = 0; gs < p.bandCount; gs += p.bandsPerGroup)
    for (int b = 0; b < p.maxBandPerGroup; ++b) {
      const int k = gs + b;
      int m = 0;
      for (int i = p.bandOffsets[k]; i < p.bandOffsets[k + 1]; ++i) m = std::max(m, std::abs(int{quant[i]}));
      maxima[k] = static_cast<uint16_t>(m);
      largest = std::max(largest, m);
    }
  return largest;
}

void requantizeBand(const PsyChannelOutput& p, const float* xp, ChannelQuantOutput& q, int k, float offset) {
  quantizeLines(p.spectrum + p.bandOffsets[k], xp + p.bandOffsets[k], q.quant + p.bandOffsets[k],
                p.bandOffsets[k + 1] - p.bandOffsets[k], q.globalGain - q.scaleOffset[k], offset);
}

void requantizeAll(const PsyChannelOutput& p, const float* xp, ChannelQuantOutput& q) {
  for (int k = 0; k < p.bandCount; ++k) requantizeBand(p, xp, q, k, kRounding);
}

int countBits(const PsyChannelOutput& p, ChannelQuantOutput& q, const AacWorkArea* work) {
  return countChannelBits(q.quant, q.bandMax, q.scaleOffset, p.windowSequence, p.bandCount, p.maxBandPerGroup,
                          p.bandsPerGroup, p.bandOffsets, &q.sectionTable, work);
}

}  // namespace

// A block must always decode: magnitudes stay within the escape range, scale-factor deltas
// within the codebook, and every exponent within what global_gain and the decoder carry.
int clampChannelForWriting(const PsyChannelOutput& p, const float* xp, ChannelQuantOutput& q, const AacWorkArea* work) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kFrameLength; ++i) q.quant[i] = static_cast<int16_t>(std::clamp<int>(q.quant[i], -8191, 8191));
    bandMaxima(p, q.quant, q.bandMax);
    const int bits = countBits(p, q, work);
    const SectionTable& t = q.sectionTable;
    bool changed = false;
    int previous = q.scaleOffset[t.firstScalefactorBand];
    // global_gain carries exponent + 104 in 8 bits.
    const int firstExp = q.globalGain - previous;
    if (firstExp + 104 < 0 || firstExp + 104 > 255) {
      q.globalGain = std::clamp(firstExp, -104, 151) + previous;
      requantizeAll(p, xp, q);
      changed = true;
    }
    for (int s = 0; s < t.sectionCount && !changed; ++s) {
      const SectionEntry& e = t.sections[s];
      if (e.codebook == 0) continue;
      for (int k = e.firstBand; k < e.firstBand + e.bandCount; ++k) {
        if (q.bandMax[k] == 0) continue;
        const int delta = previous - q.scaleOffset[k];
        if (delta < -60 || delta > 60) {
          q.scaleOffset[k] = static_cast<int16_t>(previous - std::clamp(delta, -60, 60));
          requantizeBand(p, xp, q, k, kRounding);
          changed = true;
        }
        previous = q.scaleOffset[k];
      }
    }
    if (!changed) return bits;  // the count above is of the block as it stands
  }
  bandMaxima(p, q.quant, q.bandMax);
  return countBits(p, q, work);
}

void quantizeLines(const float* x, const float* xPow34, int16_t* q, int count, int exponent, float offset) {
  const float f = quantFactor(exponent);
  for (int i = 0; i < count; ++i) {
    float v = xPow34[i] * f + offset;
    if (v > 32767.0f) v = 32767.0f;
    const int m = static_cast<int>(v);
    q[i] = static_cast<int16_t>(x[i] < 0 ? -m : m);
  }
}

int tnsSideBits(const TnsInfo& info, int windowSequence) {
  const bool isShort = windowSequence == kEightShort;
  const int windows = isShort ? 8 : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || info.nFilt[w];
  if (!any) return 0;
  int bits = 0;
  for (int w = 0; w < windows; ++w) {
    if (!info.nFilt[w]) {
      bits += isShort ? 1 : 2;
      continue;
    }
    bits += isShort ? 9 : 14;
    const int order = info.order[w];
    if (order == 0) continue;
    const int res = info.coefRes[w];
    const int base = isShort ? 5 * w : 0;
    const int lo = -(1 << (res - 2)), hi = (1 << (res - 2)) - 1;
    bool compress = true;
    for (int i = 0; i < order; ++i)
      if (info.coef[base + i] < lo || info.coef[base + i] > hi) compress = false;
    bits += 2 + order * (compress ? res - 1 : res);
  }
  return bits;
}

int staticSideBits(const PsyChannelOutput* psyOut, const PsyElementOutput& element, int channels) {
  const bool isShort = psyOut[0].windowSequence == kEightShort;
  int bits;
  if (channels == 1) {
    bits = isShort ? 33 : 29;
  } else {
    bits = isShort ? 47 : 43;
    if (element.msDigest == 1) {
      const PsyChannelOutput& p = psyOut[0];
      const int groups = (p.bandCount + p.bandsPerGroup - 1) / p.bandsPerGroup;
      bits += p.maxBandPerGroup * groups;
    }
  }
  for (int ch = 0; ch < channels; ++ch) bits += tnsSideBits(psyOut[ch].tnsInfo, psyOut[ch].windowSequence);
  return bits;
}

namespace {

// Fewer spare bits than this are not worth a requantisation.
constexpr int kMinSpend = 48;

// One channel quantised afresh with every masking threshold lowered by lowerDb: form factors,
// scale factors and their refinement follow the lower thresholds as they would have had the
// allocation asked for them. Returns the channel's bits; the thresholds are left as they came.
int quantizeBelowThresholds(AacEncoder* enc, int ch, float lowerDb, int lowRateMode, ChannelQuantOutput& trial) {
  PsyChannelOutput& p = enc->psyOut[ch];
  float saved[kMaxBands];
  std::copy(p.threshold, p.threshold + kMaxBands, saved);
  const float factor = std::pow(10.0f, -0.1f * lowerDb);
  for (int k = 0; k < p.bandCount; ++k) p.threshold[k] *= factor;
  float ff[1][kMaxBands], rl[1][kMaxBands];
  computeFormFactors(ff, rl, &p, 1);
  estimateOneChannelScalefactors(p, &trial, ff[0], rl[0], lowRateMode, enc->work.xPow34[ch], enc->work.scratchQuant);
  std::copy(saved, saved + kMaxBands, p.threshold);
  if (bandMaxima(p, trial.quant, trial.bandMax) > kMaxQuant) return INT32_MAX;
  return clampChannelForWriting(p, enc->work.xPow34[ch], trial, &enc->work);
}

// Lowers a channel's thresholds as far as budget more bits allow. The bits grow about linearly
// with the lowering in dB, so each step aims at the budget from the slope seen so far (a little
// short of it) and halves back toward the last fit after a miss. Keeps the last fit.
int spendOnChannel(AacEncoder* enc, int ch, int bits, int budget, int lowRateMode) {
  ChannelQuantOutput& q = enc->quantOut[ch];
  ChannelQuantOutput trial;
  const int start = bits, limit = bits + budget;
  float fit = 0, miss = -1, lowerDb = 6.0f;
  for (int tries = 0; tries < 4; ++tries) {
    trial = q;
    const int cost = quantizeBelowThresholds(enc, ch, lowerDb, lowRateMode, trial);
    if (cost != INT32_MAX && cost > bits && cost <= limit) {
      bits = cost;
      q = trial;
      fit = lowerDb;
    } else {
      miss = lowerDb;
    }
    if (limit - bits < kMinSpend) break;
    if (miss < 0) {
      const float perDb = static_cast<float>(bits - start) / fit;
      lowerDb = perDb > 0 ? std::min(fit + 0.9f * static_cast<float>(limit - bits) / perDb, 4.0f * fit) : 2.0f * fit;
    } else {
      lowerDb = 0.5f * (fit + miss);
    }
  }
  return bits;
}

// The threshold-driven loop stops once the noise is at the masking threshold; with a full
// reservoir whatever it leaves unspent would go out as fill elements. Those bits lower the
// noise instead: each channel gets its share of them, then whatever is left goes to any channel
// that can still use it. The frame keeps its size, so the stream's rate and reservoir do not move.
void spendSpareBits(AacEncoder* enc, const float* share, int* channelBits, int* dynamic, int lowRateMode) {
  const ElementBudget& eb = enc->qc.budget;
  const ElementQuantOutput& eq = enc->elementQuant;
  const int channels = enc->elementInfo.channels;
  auto spare = [&] {
    const int room = kFrameBytes * 8 - 56 - 3 - 7 - eq.staticBits - eq.extensionBits - *dynamic;
    const int overflow =
        eb.averageBits - *dynamic - eq.extensionBits - eq.staticBits - (eb.reservoirSize - eb.reservoirLevel);
    return std::min(room, overflow);
  };
  for (int pass = 0; pass < 2; ++pass) {
    const int total = spare();
    for (int ch = 0; ch < channels; ++ch) {
      const int budget = pass == 0 ? static_cast<int>(share[ch] * static_cast<float>(total)) : spare();
      if (budget < kMinSpend) continue;
      const int bits = spendOnChannel(enc, ch, channelBits[ch], budget, lowRateMode);
      *dynamic += bits - channelBits[ch];
      channelBits[ch] = bits;
    }
  }
}

}  // namespace

int quantizeElement(AacEncoder* enc, int payloadBytes) {
  QcState& qc = enc->qc;
  ElementBudget& eb = qc.budget;
  ElementQuantOutput& eq = enc->elementQuant;
  const int channels = enc->elementInfo.channels;
  PsyChannelOutput* psyOut = enc->psyOut;
  if (eb.reservoirLevel < 0 || eb.reservoirLevel > eb.reservoirSize) return -1;
  const int lowRateMode = eb.channelBitrate <= 12000;
  eq.staticBits = staticSideBits(psyOut, enc->psyElement, channels);
  eq.extensionBits = payloadBytes <= 0 ? 0 : (payloadBytes < 15 ? 8 * payloadBytes + 7 : 8 * payloadBytes + 15);
  float ff[kMaxChannels][kMaxBands], rl[kMaxChannels][kMaxBands];
  computeFormFactors(ff, rl, psyOut, channels);
  const int available = eb.averageBits - eq.extensionBits - eq.staticBits;
  float share[kMaxChannels] = {1.0f, 1.0f};
  allocateElementBits(&qc.rateAdapt, psyOut, enc->psyElement, share, ff, channels, &eq, available, eb.reservoirLevel,
                      eb.maxBits, qc.maxBitFactor, eq.staticBits + eq.extensionBits);
  estimateChannelScalefactors(psyOut, enc->quantOut, ff, rl, channels, lowRateMode, &enc->work);

  int dynamic = 0;
  int channelBits[kMaxChannels] = {0, 0};
  for (int ch = 0; ch < channels; ++ch) {
    const PsyChannelOutput& p = psyOut[ch];
    ChannelQuantOutput& q = enc->quantOut[ch];
    const float* xp = enc->work.xPow34[ch];
    const int maxBits = static_cast<int>(std::floor(share[ch] * (available + eb.reservoirLevel - 7)));
    int bits = 0;
    for (int i = 0; i <= 10; ++i) {
      if (i > 0) requantizeAll(p, xp, q);
      if (i < 3 && !lowRateMode) {
        for (int k = 0; k < p.bandCount; ++k) {
          if (p.energy[k] < 10000.0f) continue;
          bool silent = true;
          for (int l = p.bandOffsets[k]; l < p.bandOffsets[k + 1] && silent; ++l) silent = q.quant[l] == 0;
          if (!silent) continue;
          if (q.scaleOffset[k] > q.globalGain) q.scaleOffset[k] = static_cast<int16_t>(q.globalGain);
          if (k > 0 && std::abs(q.scaleOffset[k] - q.scaleOffset[k - 1]) > 60) q.scaleOffset[k] -= 2;
          requantizeBand(p, xp, q, k, kRounding - 0.5f);
        }
      }
      if (q.sectionTable.windowSequence != kOnlyLong) {
        --q.globalGain;
        requantizeAll(p, xp, q);
      }
      bool failed = bandMaxima(p, q.quant, q.bandMax) > kMaxQuant;
      bits = countBits(p, q, &enc->work);
      bool lowered = false;
      if (bits >= maxBits) {
        failed = true;
      } else if (!lowRateMode && i < 2 && bits > 0) {
        const float ratio = bits / (share[ch] * eb.averageBits);
        if (ratio < 0.5f) {
          const int d = 8 - static_cast<int>(10.0f * ratio);
          if (d > 5) {
            q.globalGain -= 5;
            lowered = true;
          } else if (d > 0) {
            q.globalGain -= d;
            lowered = true;
          }
        }
      }
      if (failed) {
        if (i < 5)
          ++q.globalGain;
        else if (i <= 9)
          q.globalGain += i;
      }
      if (i == 10 || (!failed && !lowered)) break;
    }
    bits = clampChannelForWriting(p, xp, q, &enc->work);
    channelBits[ch] = bits;
    dynamic += bits;
    q.groupingMask = p.groupingMask;
    q.windowShape = p.windowShape;
  }
  // A frame never outgrows the 1536-byte area, ADTS header, end element and alignment included:
  // the channel spending most is re-quantised coarser until the element fits.
  const int room = kFrameBytes * 8 - 56 - 3 - 7 - eq.staticBits - eq.extensionBits;
  for (int guard = 0; dynamic > room && guard < 128; ++guard) {
    const int ch = channels == 2 && channelBits[1] > channelBits[0] ? 1 : 0;
    ChannelQuantOutput& q = enc->quantOut[ch];
    q.globalGain += 2;
    requantizeAll(psyOut[ch], enc->work.xPow34[ch], q);
    const int bits = clampChannelForWriting(psyOut[ch], enc->work.xPow34[ch], q, &enc->work);
    dynamic += bits - channelBits[ch];
    channelBits[ch] = bits;
  }
  // The entropy correction learns how the loop's own count follows the target; bits spent only
  // because the reservoir was full would teach it that the estimate runs low.
  qc.rateAdapt.lastDynamicBits = dynamic;
  spendSpareBits(enc, share, channelBits, &dynamic, lowRateMode);
  eq.dynamicBits = dynamic;
  eq.fillBits =
      std::max(0, eb.averageBits - dynamic - eq.extensionBits - eq.staticBits - (eb.reservoirSize - eb.reservoirLevel));
  return 0;
}

}  // namespace aacenc
