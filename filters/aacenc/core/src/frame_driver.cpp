// One frame of the core: psychoacoustics, bit budget, quantisation, fill planning, the raw
// data block (optionally behind ADTS) and the bit reservoir.
#include <cmath>
#include <cstring>

#include "aac_core.h"

namespace aacenc {

// Spreads a fractional byte count over frames. At 128000 bit/s and 44100 Hz a frame needs 16384000
// / 44100 = 371 bytes, remainder 22900; the remainder is taken off the running counter, and each
// time that reaches zero or less the frame gets one padding byte, so sizes alternate between 371
// and 372 and the rate holds on average.
void frameBitBudget(QcState* qc, int bitRate, int sampleRate) {
  const int64_t perFrame = static_cast<int64_t>(bitRate) * 128;
  qc->paddingRemainder -= static_cast<int>(perFrame % sampleRate);
  int padding = 0;
  if (qc->paddingRemainder <= 0) {
    qc->paddingRemainder += sampleRate;
    padding = 1;
  }
  const int average = static_cast<int>(perFrame / sampleRate + padding) * 8;
  if (average != qc->frameAverageBits) qc->budget.averageBits = average - qc->staticBits;
  qc->frameAverageBits = average;
}

// Turns the planned fill bits into a size that fill elements can take and adds the alignment that
// ends the frame on a byte. Returns -1 if the result falls short of the plan or the total exceeds
// maxBits.
int finalizeBitConsumption(const QcState* qc, ElementQuantOutput* eq) {
  eq->totalStaticBits = eq->staticBits + 3;
  eq->totalDynamicBits = eq->dynamicBits;
  eq->totalExtensionBits = eq->extensionBits;
  const int fill = eq->fillBits;
  const int n = (fill - 1) / 2167;
  int r = fill - 2167 * n;
  // The remainder is rounded up to 7 plus a multiple of 8, so 20 becomes 23 and 24 becomes 31. A
  // plan of zero bits skips this and stays zero.
  if (r > 0) {
    if (r < 7) r = 7;
    r = 7 + ((r - 7 + 7) / 8) * 8;
  }
  eq->totalFillBits = 2167 * n + r;
  // Bits up to the next byte boundary: a sum of 17 gives 7, a sum of 16 gives 0.
  eq->alignBits =
      7 - ((eq->totalStaticBits + eq->totalExtensionBits + eq->totalDynamicBits + eq->totalFillBits - 1) % 8 + 8) % 8;
  // Rounding and alignment together can overshoot by a whole byte. With 20 planned, 23 rounded and
  // 5 to align, dropping 8 gives 15 + 5 = 20, and the frame stays aligned.
  if (eq->alignBits - fill + eq->totalFillBits == 8 && eq->totalFillBits > 8) eq->totalFillBits -= 8;
  if (eq->totalFillBits + eq->alignBits != fill) {
    if (eq->totalFillBits + eq->alignBits < fill) return -1;
    // The plan grows to what is really spent, since updateBitReservoir charges fillBits.
    eq->fillBits = eq->totalFillBits + eq->alignBits;
  }
  const int total =
      eq->totalStaticBits + eq->totalDynamicBits + eq->totalExtensionBits + eq->totalFillBits + eq->alignBits;
  return total > qc->maxBits ? -1 : 0;
}

// Bits left under the average are saved for later frames, and bits over it are drawn from the
// level. Without a positive average the reservoir counts as full.
void updateBitReservoir(QcState* qc, const ElementQuantOutput* eq) {
  ElementBudget& b = qc->budget;
  qc->reservoirSize = 0;
  if (b.averageBits <= 0) {
    b.reservoirLevel = b.maxBits;
    qc->reservoirSize = qc->maxBits;
    return;
  }
  b.reservoirLevel += b.averageBits - (eq->staticBits + eq->extensionBits + eq->dynamicBits + eq->fillBits);
  qc->reservoirSize = b.reservoirLevel;
}

// Narrows the stereo image by an attenuation in dB, steered by the energies and entropy that
// stereoPreprocessingUpdate stored after the frame before. It also keeps its own level ratio and
// pair energy for the next call.
void stereoPreprocessingApply(StereoPreprocessing* sp, float* time, int step) {
  if (!sp->on) return;
  const float x = sp->attenuationFactor;
  const float L = sp->smoothedLeft, R = sp->smoothedRight, M = sp->smoothedMid, S = sp->smoothedSide;
  // The stored energies were measured after the last attenuation. With M taken from the half sum,
  // l and r come out as the unattenuated channel energies times 2 * x * x, and that common factor
  // cancels in the ratio below.
  const float c = 2.0f * M * (1.0f - x * x);
  const float l = L * (1.0f + x) + R * (1.0f - x) - c;
  const float r = R * (1.0f + x) + L * (1.0f - x) - c;
  const float q = (l == 0 || r == 0) ? sp->leftToRightHigh : std::fabs(10.0f * std::log10(std::fabs(l / r)));
  const float e = 10.0f * std::log10((L + R + 1.0f) / (sp->lastPairEnergy + 1.0f));
  sp->averageSideToMid = 0.9f * sp->averageSideToMid + 0.1f * 10.0f * std::log10((S + 1.0f) / (M + 1.0f));
  float w = 1.0f;
  if (sp->averageSideToMid > sp->sideToMidLow)
    w = sp->averageSideToMid <= sp->sideToMidHigh
            ? (sp->sideToMidHigh - sp->averageSideToMid) / (sp->sideToMidHigh - sp->sideToMidLow)
            : 0.0f;
  if (q > sp->leftToRightLow)
    w *= q <= sp->leftToRightHigh ? (sp->leftToRightHigh - q) / (sp->leftToRightHigh - sp->leftToRightLow) : 0.0f;
  float p = 0;
  const float norm = sp->smoothedEntropy * sp->entropyNormalisation;
  if (norm > sp->minEntropy)
    p = std::fmin((norm - sp->minEntropy) / (sp->criticalEntropy - sp->minEntropy), sp->maxEntropyImpact);
  const float current = sp->attenuation;
  float t = std::fmin(p * w * sp->impactFactor, sp->maxAttenuation);
  // Changes under 1 dB are ignored to keep the gain steady, but a target of zero passes so that
  // the attenuation can fade out.
  if (std::fabs(t - current) < 1.0f && t != 0) t = current;
  const float f = ((current + 6.0f) / (q + 10.0f)) * std::fmax(0.2f * std::fabs(e), 1.0f);
  // A level ratio that moved by 3 dB or less counts as 3, which makes the square over 9 equal to
  // 1; a move of 6 dB speeds up the change four times, before the cap of 5.
  const float riseQ = std::fmax(q - sp->lastLeftToRight, 3.0f);
  const float fallQ = std::fmax(sp->lastLeftToRight - q, 3.0f);
  const float fd = std::fmin(std::fmin(f * riseQ * riseQ / 9.0f, 5.0f) * sp->attenuationDecrement, 0.8f * current);
  const float fu = std::fmin(f * fallQ * fallQ / 9.0f, 5.0f);
  t = std::fmin(t, current + sp->attenuationIncrement * fu);
  t = std::fmax(t, current - fd);
  if (sp->constantAttenuation != 0) t = sp->constantAttenuation;
  sp->attenuation = t;
  sp->attenuationFactor = std::pow(10.0f, -0.05f * t);
  // The sum of both channels is kept and their difference is scaled by the factor: 6 dB gives
  // about 0.5, so a = 0.75 and b = 0.25.
  const float a = (1.0f + sp->attenuationFactor) * 0.5f, b = (1.0f - sp->attenuationFactor) * 0.5f;
  for (int i = 0; i < kFrameLength; ++i) {
    float* s = time + i * step;
    const float left = s[0], right = s[1];
    s[0] = a * left + b * right;
    s[1] = a * right + b * left;
  }
  sp->lastLeftToRight = q;
  sp->lastPairEnergy = L + R;
}

void stereoPreprocessingUpdate(StereoPreprocessing* sp, const PsyChannelOutput* psyOut, float pe, float entropyWeight) {
  if (!sp->on) return;
  sp->smoothedLeft = psyOut[0].energySum;
  sp->smoothedMid = psyOut[0].energySumMs;
  sp->smoothedRight = psyOut[1].energySum;
  sp->smoothedSide = psyOut[1].energySumMs;
  sp->smoothedEntropy = 0.9f * sp->smoothedEntropy + 0.1f * pe * entropyWeight;
}

int aacEncoderEncodeFrame(AacEncoder* enc, const float* time, int step, const uint8_t* payload, int payloadBytes,
                          uint8_t* out, int outCapacity, int* bytesWritten, int rawOutput) {
  BitBuffer& bb = enc->frameBuffer;
  bitBufferInit(&bb, out, outCapacity < kFrameBytes ? outCapacity : kFrameBytes);
  const int channels = enc->elementInfo.channels;
  // The time signal belongs to the caller's staging buffer, whose layout already has room for
  // both channels interleaved; the stereo attenuation mixes it in place.
  float* signal = const_cast<float*>(time);
  // The mix has to come before the analysis, so that thresholds and the energies stored for the
  // next frame describe the signal that is coded.
  if (channels == 2) stereoPreprocessingApply(&enc->stereo, signal, step);
  psychoacousticFrame(enc, signal, step);
  frameBitBudget(&enc->qc, enc->config.bitRate, enc->config.sampleRate);
  quantizeElement(enc, payloadBytes);
  if (channels == 2)
    stereoPreprocessingUpdate(&enc->stereo, enc->psyOut, enc->elementQuant.pe, enc->psyElement.entropyWeight);
  finalizeBitConsumption(&enc->qc, &enc->elementQuant);
  BitBuffer header{};
  if (!rawOutput) {
    // The frame length is known only after the block is written. The copied writer stays at the
    // frame start while 56 zero bits hold the place of the 7-byte header, which is filled in at
    // the end.
    header = bb;
    bitBufferWriteBits(&bb, 0, 28);
    bitBufferWriteBits(&bb, 0, 28);
  }
  int after = 0;
  enc->lastBlockResult = writeRawDataBlock(&bb, enc->elementInfo, enc->quantOut, enc->psyOut, enc->psyElement,
                                           enc->elementQuant, &after, payload);
  updateBitReservoir(&enc->qc, &enc->elementQuant);
  const int bytes = bitBufferGetBitCount(&bb) / 8;
  *bytesWritten = bytes;
  if (!rawOutput) {
    // ADTS fixed and variable header, ISO/IEC 13818-7 / 14496-3 1.A.2.
    bitBufferWriteBits(&header, 0xFFF, 12);
    bitBufferWriteBits(&header, 0, 1);  // ID: MPEG-4
    bitBufferWriteBits(&header, 0, 2);  // layer
    bitBufferWriteBits(&header, 1, 1);  // protection_absent
    bitBufferWriteBits(&header, 1, 2);  // profile: AAC LC
    bitBufferWriteBits(&header, static_cast<uint32_t>(enc->samplingIndex), 4);
    bitBufferWriteBits(&header, 0, 1);  // private_bit
    bitBufferWriteBits(&header, static_cast<uint32_t>(channels), 3);
    bitBufferWriteBits(&header, 0, 1);  // original_copy
    bitBufferWriteBits(&header, 1, 1);  // home
    bitBufferWriteBits(&header, 0, 1);  // copyright_identification_bit
    bitBufferWriteBits(&header, 0, 1);  // copyright_identification_start
    // The length includes the 7 header bytes, because the count was taken from a writer that had
    // already passed them.
    bitBufferWriteBits(&header, static_cast<uint32_t>(bytes), 13);
    bitBufferWriteBits(&header, 0, 11);  // adts_buffer_fullness
    bitBufferWriteBits(&header, 0, 2);   // number_of_raw_data_blocks_in_frame
  }
  return 0;
}

}  // namespace aacenc
