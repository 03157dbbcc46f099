// Internal operations of the AAC-LC core, one group per stage of the frame path.
#pragma once

#include <cstdint>

#include "encoder_types.h"

namespace aacenc {

// Set-up.
int aacEncoderOpen(AacEncoder* enc, int sampleRate, int bitRate, int inputChannels, int codedChannels, int bandwidth);
void aacEncoderClose(AacEncoder* enc);
void aacEncoderCodeWholeTopBand(AacEncoder* enc);  // after the open, for AAC-LC without SBR
float barkOfFrequency(float f);
int bandAtFrequency(int frequency, int lines, int sampleRate, const int* offsets, int bandCount);
void fillSectionCostTables(AacWorkArea* work);

// Frame driver.
int aacEncoderEncodeFrame(AacEncoder* enc, const float* time, int step, const uint8_t* payload, int payloadBytes,
                          uint8_t* out, int outCapacity, int* bytesWritten, int rawOutput);
void frameBitBudget(QcState* qc, int bitRate, int sampleRate);
int finalizeBitConsumption(const QcState* qc, ElementQuantOutput* eq);
void updateBitReservoir(QcState* qc, const ElementQuantOutput* eq);
void stereoPreprocessingApply(StereoPreprocessing* sp, float* time, int step);
void stereoPreprocessingUpdate(StereoPreprocessing* sp, const PsyChannelOutput* psyOut, float pe, float entropyWeight);

// Filterbank.
void blockSwitchingDetect(BlockSwitching* bs, const float* time, int step);
void blockSwitchingSync(BlockSwitching* first, BlockSwitching* second, int channels);
void mdctFilterbank(float* analysis, const float* time, int step, float* spectrum, int windowSequence);
void complexFftInterleaved(float* data, int points, int sign);
void mdctDirect(const float* z, int length, float* out);  // O(N^2) reference for tests

// Psychoacoustic model and TNS.
void psychoacousticFrame(AacEncoder* enc, const float* time, int step);
void tnsDetect(TnsWindowData* data, const TnsConfig& cfg, const int* offsets, const float* spectrum,
               const float* energy);
void tnsSync(TnsWindowData* second, const TnsWindowData& first, const TnsConfig& cfg);
void tnsEncode(TnsInfo* info, TnsWindowData* data, int bandCount, const TnsConfig& cfg, int lowpassLine,
               float* spectrum, int window, int windowSequence);
int tnsQuantizeCoefficient(float value, int resolution);
float tnsDequantizeCoefficient(int index, int resolution);

// Quantisation, entropy, scale factors, noiseless coding.
int quantizeElement(AacEncoder* enc, int payloadBytes);
int staticSideBits(const PsyChannelOutput* psyOut, const PsyElementOutput& element, int channels);
int tnsSideBits(const TnsInfo& info, int windowSequence);
int clampChannelForWriting(const PsyChannelOutput& p, const float* xPow34, ChannelQuantOutput& q,
                           const AacWorkArea* work);
void quantizeLines(const float* x, const float* xPow34, int16_t* q, int count, int exponent, float offset);

// Working values for one element in one frame. The allocator zeroes it, fills log2Energy,
// relevantLines and offset from the psychoacoustic output, and computeEntropy derives the rest.
// Band arrays are indexed by channel and then by group start plus band within the group; bands
// above maxBandPerGroup are not visited and stay zero.
struct EntropyData {
  // Base-2 logarithm of the band energy, or 0 when the energy does not exceed the threshold.
  float log2Energy[kMaxChannels][kMaxBands];
  // The fourth root of band width over energy, times the form factor. It is 0 for a masked band,
  // which removes that band from every sum.
  float relevantLines[kMaxChannels][kMaxBands];
  float bandPe[kMaxChannels][kMaxBands];
  // The part of the band's entropy that does not depend on the threshold: bandPe equals bandConst
  // minus bandActiveLines times log2(threshold).
  float bandConst[kMaxChannels][kMaxBands];
  // How fast the entropy falls per doubling of the threshold: the full line count for strong
  // bands, about 0.56 of it for weak ones.
  float bandActiveLines[kMaxChannels][kMaxBands];
  // Sum over the channel's bands without the offset; the allocator splits the bits between
  // channels by it.
  float channelPe[kMaxChannels];
  float channelConst[kMaxChannels];
  float channelActiveLines[kMaxChannels];
  // Starts at offset and adds each channel's entropy, so it can differ from the sum of channelPe.
  float pe;
  float constPart;
  float activeLines;
  // Must be set before computeEntropy, which takes it as the starting value of pe.
  float offset;
};
// Can be run again after thresholds were raised, since it reads them afresh and restarts its sums.
// A band that was masked when the inputs were built has no relevant lines, so lowering its
// threshold afterwards adds nothing.
void computeEntropy(EntropyData* ed, const PsyChannelOutput* psyOut, int channels);
// Writes channelShare and eq->pe and may pass the thresholds in psyOut on for fitting. It also
// carries state in ra from frame to frame: lastTargetPe is stored here, while lastDynamicBits is
// only read and must already hold the bits of the frame that target belonged to.
void allocateElementBits(RateAdaptState* ra, PsyChannelOutput* psyOut, const PsyElementOutput& element,
                         float* channelShare, const float formFactor[][kMaxBands], int channels, ElementQuantOutput* eq,
                         int availableBits, int reservoirLevel, int maxBits, float maxBitFactor, int sideBits);
// Returns the factor applied to the available bits and then moves the entropy range in ra, so a
// second call for the same frame would shift the range twice. maxBits is a divisor and must not be
// 0.
float reservoirBitFactor(RateAdaptState* ra, int reservoirLevel, int maxBits, float pe, int windowType,
                         int availableBits, float maxBitFactor);
// Called only when the entropy exceeds the target. The allocator reads ed->pe and ed->channelPe
// afterwards for the channel shares, so they have to describe the fitted thresholds.
void fitThresholdsToEntropy(PsyChannelOutput* psyOut, const PsyElementOutput& element, EntropyData* ed, int channels,
                            float target, const RateAdaptState& ra);
void estimateChannelScalefactors(PsyChannelOutput* psyOut, ChannelQuantOutput* qOut,
                                 const float formFactor[][kMaxBands], const float relevantLines[][kMaxBands],
                                 int channels, int lowRateMode, AacWorkArea* work);
// The same for one channel, with its own |x|^(3/4) buffer and a scratch area of 1024 values.
void estimateOneChannelScalefactors(const PsyChannelOutput& p, ChannelQuantOutput* q, const float* formFactor,
                                    const float* relevantLines, int lowRateMode, float* xPow34, int16_t* scratch);

int countChannelBits(const int16_t* quant, const uint16_t* bandMax, const int16_t* scaleOffset, int windowSequence,
                     int bandCount, int maxBandPerGroup, int bandsPerGroup, const int* bandOffsets, SectionTable* table,
                     const AacWorkArea* work);
void countBandBits(const int16_t* lines, int count, int maxValue, int* bits);
int scalefactorCodeLength(int delta);
int writeScalefactorDelta(int delta, BitBuffer* bb);
void writeSpectralValues(const int16_t* lines, int count, int codebook, BitBuffer* bb);

// Raw data block.
int writeRawDataBlock(BitBuffer* bb, const ElementInfo& info, const ChannelQuantOutput* qOut,
                      const PsyChannelOutput* psyOut, const PsyElementOutput& element, const ElementQuantOutput& eq,
                      int* bitsAfterElement, const uint8_t* payload);
void writeFillElements(int bits, BitBuffer* bb, const uint8_t* bytes);

}  // namespace aacenc
