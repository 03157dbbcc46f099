// Set-up and per-frame records of the AAC-LC core. Everything lives inside one AacEncoder that
// the open allocates; the frame path allocates nothing.
#pragma once

#include <cstdint>

#include "bit_buffer.h"

namespace aacenc {

// Defines the records that carry a frame through the encoder, along with the settings and history
// behind them. PsyConfig and TnsConfig exist once per block length and are filled at open;
// PsyChannelState and the rate control records carry history between frames. Per-frame data passes
// from PsyChannelData through the grouped PsyChannelOutput to the quantiser outputs, all held by
// one AacEncoder. Member defaults matter, since assigning a fresh record is how the open resets
// state. The window sequence values index the pair agreement table of block switching, so their
// numbers must not change.
enum WindowSequence { kOnlyLong = 0, kLongStart = 1, kEightShort = 2, kLongStop = 3 };

constexpr int kFrameLength = 1024;
constexpr int kShortLength = 128;
// Eight short windows of 128 lines fill the same 1024 lines as one long block.
constexpr int kWindows = 8;
constexpr int kMaxLongBands = 51;
constexpr int kMaxShortBands = 15;
constexpr int kMaxBands = 60;  // grouped bands: at most 4 groups of 15 short bands
// Samples kept between frames: 576 old plus 1024 new. Short windows start at 448 and the last ends
// at 448 + 7 * 128 + 256 = 1600; a long block takes 448 further samples from the new input to
// reach 2048.
constexpr int kAnalysisLength = 1600;
// Must cover the largest maxOrder that tnsConfigInit sets, 12 for long blocks.
constexpr int kMaxTnsOrder = 12;
constexpr int kMaxChannels = 2;
constexpr int kFrameBytes = 1536;  // 6144 bits per channel, pair at most
constexpr int kMaxQuant = 8191;
// Large enough to lose any comparison with a real bit count, yet four of them still add up within
// a 32-bit int; a fifth would overflow.
constexpr int kInvalidBits = (1 << 29) - 1;

struct ElementInfo {
  int type = 0;  // 0 single channel element, 1 channel pair element
  int instanceTag = 0;
  int channels = 1;
  int channelIndex[2] = {0, 1};
};

// Arrays are sized for long blocks; the short configuration fills only its first bandCount
// entries, plus one closing offset.
struct PsyConfig {
  int bandCount = 0;
  int bandOffsets[kMaxLongBands + 1] = {};
  int activeBands = 0;
  int lowpassLine = 0;
  int clearLine = 0;  // lines from here up are not coded: the lowpass line, or its band's end
  float thresholdQuiet[kMaxLongBands] = {};
  float maxAllowedIncrease = 2.0f;
  float minRemainingThreshold = 0.01f;
  float clipEnergy = 0;
  float ratio = 0.0012589f;
  // Entry i of the down arrays comes from the distance to band i + 1, entry i of the up arrays
  // from the distance to band i - 1.
  float maskDown[kMaxLongBands] = {};
  float maskUp[kMaxLongBands] = {};
  float spreadDown[kMaxLongBands] = {};
  float spreadUp[kMaxLongBands] = {};
  // Reciprocal ratio between 0.003 and 0.8, where a smaller value asks for more precision.
  float minSnr[kMaxLongBands] = {};
};

// Each line field is the offset of the band field beside it, so the two must be changed together.
struct TnsConfig {
  int active = 0;
  int maxOrder = 0;
  int coefRes = 0;
  float gainThreshold = 0;
  // One weight per lag from 0 to maxOrder, hence the extra entry.
  float lagWindow[kMaxTnsOrder + 1] = {};
  int stopBand = 0;
  int stopLine = 0;
  int startBand = 0;
  int startLine = 0;
  int lpcStartBand = 0;
  int lpcStartLine = 0;
  int lpcStopBand = 0;
  int lpcStopLine = 0;
  int band2600 = 0;
  int band380 = 0;
};

struct BlockSwitching {
  float invAttackRatio = 0;
  // Runs one frame behind detection: an attack found now sets nextWindowSequence, which leaves
  // time for a start window before the short blocks.
  int windowSequence = kOnlyLong;
  int nextWindowSequence = kOnlyLong;
  int attack = 0;
  int lastAttack = 0;
  // Position of the attack seen one call earlier; it selects the suggested grouping for the frame
  // now being coded.
  int attackIndex = 0;
  int lastAttackIndex = 0;
  int groupCount = 1;
  // Only the first entry defaults to 1. For short blocks the lengths in use add up to 8; otherwise
  // there is a single group of 1.
  int groupLength[kWindows] = {1};
  // Row 0 holds the previous call's windows and row 1 the latest, so detection can look back
  // across the frame border.
  float windowEnergy[2][kWindows] = {};
  float windowEnergyFiltered[2][kWindows] = {};
  // Last input and last output of the high-pass filter, carried over so that it runs on without a
  // break between frames.
  float highPassState[2] = {};
  float maxWindowEnergy = 0;
  // Smoothed level that a window's filtered energy must exceed by the attack ratio.
  float accumulatedEnergy = 0;
};

struct TnsWindowData {
  int active = 0;
  float coef[kMaxTnsOrder] = {};
  float gain = 0;
};

struct TnsData {
  TnsWindowData window[kWindows];
};

// tns_data of one channel as the bitstream writer needs it.
struct TnsInfo {
  uint8_t nFilt[kWindows] = {};
  uint8_t coefRes[kWindows] = {};
  int length[kWindows] = {};
  int order[kWindows] = {};
  // Room for 8 short windows of order 5, the largest short order set at open; a long block needs
  // 12.
  int coef[40] = {};
};

// What one channel keeps from frame to frame.
struct PsyChannelState {
  BlockSwitching blockSwitching;
  // Time samples, not spectrum; mdctFilterbank reads them first and then shifts in the new frame.
  float analysis[kAnalysisLength] = {};
  float prevThreshold[kMaxLongBands] = {};
  TnsData tnsData;
};

// Per frame and channel, before grouping.
struct PsyChannelData {
  float spectrum[kFrameLength] = {};
  float energy[kWindows][kMaxLongBands] = {};  // long blocks use row 0
  float energyMs[kWindows][kMaxLongBands] = {};
  float threshold[kWindows][kMaxLongBands] = {};
  float spreadEnergy[kWindows][kMaxLongBands] = {};
  float energySum[kWindows] = {};
  float energySumMs[kWindows] = {};
  int tnsActiveWindow[kWindows] = {};
  int maxBand = 0;
};

struct PsyChannelOutput {
  int bandCount = 0;
  int bandsPerGroup = 0;
  int maxBandPerGroup = 0;
  int windowSequence = kOnlyLong;
  int windowShape = 1;
  int groupingMask = 0;
  int groupCount = 1;
  int groupLength[kWindows] = {1};
  int bandOffsets[kMaxBands + 1] = {};
  float minSnr[kMaxBands] = {};
  // Not owned: the record never frees it, and a copy of the record points at the same lines.
  float* spectrum = nullptr;
  float threshold[kMaxBands] = {};
  float energy[kMaxBands] = {};
  float energyMs[kMaxBands] = {};
  float spreadEnergy[kMaxBands] = {};
  float energySum = 0;
  float energySumMs = 0;
  TnsInfo tnsInfo;
};

struct PsyElementOutput {
  int msDigest = 0;
  int msMask[kMaxBands] = {};
  float entropyWeight = 1.0f;
};

struct SectionEntry {
  int codebook = 0;
  int firstBand = 0;
  int bandCount = 0;
  int bits = 0;
};

struct SectionTable {
  int windowSequence = kOnlyLong;
  int groupCount = 1;
  int bandCount = 0;
  int maxBandPerGroup = 0;
  int bandsPerGroup = 0;
  int sectionCount = 0;
  // Enough for the worst case in which every grouped band forms its own section.
  SectionEntry sections[kMaxBands];
  int sideInfoBits = 0;
  int huffmanBits = 0;
  int scalefactorBits = 0;
  int firstScalefactorBand = 0;
};

struct ChannelQuantOutput {
  // Sixteen bits hold the largest quantised magnitude, 8191, with either sign.
  int16_t quant[kFrameLength] = {};
  uint16_t bandMax[kMaxBands] = {};
  int16_t scaleOffset[kMaxBands] = {};
  int globalGain = 0;
  int groupingMask = 0;
  int windowShape = 0;
  SectionTable sectionTable;
};

struct ElementQuantOutput {
  int staticBits = 0;
  int dynamicBits = 0;
  float pe = 0;
  int extensionBits = 0;
  int fillBits = 0;
  int totalStaticBits = 0;
  int totalDynamicBits = 0;
  int totalExtensionBits = 0;
  int totalFillBits = 0;
  int alignBits = 0;
};

struct ElementBudget {
  int channelBitrate = 0;
  int averageBits = 0;
  int maxBits = 0;
  // Starts equal to reservoirSize, so the first frames can draw on a full reservoir.
  int reservoirLevel = 0;
  int reservoirSize = 0;
  float relativeBits = 1.0f;
};

struct RateAdaptState {
  // Eight values, copied as a whole block by rateAdaptInit, so the length must match the arrays
  // there.
  float reservoirLong[8] = {};
  float reservoirShort[8] = {};
  float peRangeLow = 0;
  float peRangeHigh = 0;
  float peOffset = 0;
  int modifyMinSnr = 0;
  int firstBandLong = 0;
  int firstBandShort = 0;
  float maxReduction = 0.25f;
  float startRatio = 10.0f;
  float maxRatio = 1000.0f;
  float reductionSlope = 0;
  float reductionOffset = 0;
  float lastTargetPe = 0;
  int lastDynamicBits = 0;
  float correctionFactor = 1.0f;
};

struct QcState {
  int channels = 0;
  int maxBits = 0;
  int reservoirSize = 0;
  int averageBits = 0;
  int staticBits = 3;
  float maxBitFactor = 0;
  int paddingRemainder = 0;
  int frameAverageBits = 0;
  ElementBudget budget;
  RateAdaptState rateAdapt;
};

// With on at 0 the record is only a default; stereoPreprocessingInit restores these defaults
// before it sets the rate-dependent fields.
struct StereoPreprocessing {
  int on = 0;
  float entropyNormalisation = 0;
  float impactFactor = 0;
  float attenuationIncrement = 0;
  float attenuationDecrement = 0;
  float constantAttenuation = 0;
  float maxAttenuation = 12;
  float sideToMidLow = 0, sideToMidHigh = 15;
  float leftToRightLow = 10, leftToRightHigh = 30;
  float criticalEntropy = 1200, minEntropy = 700, maxEntropyImpact = 100;
  float smoothedLeft = 0, smoothedRight = 0, smoothedMid = 0, smoothedSide = 0;
  float smoothedEntropy = 7000;
  float averageSideToMid = -10;
  float lastLeftToRight = 0;
  float lastPairEnergy = 0;
  float attenuation = 0;
  float attenuationFactor = 1.0f;
  float smoothedUsedBits = 0;
};

// The AAC work area: |x|^(3/4) per channel, trial quantisation scratch, section cost tables.
struct AacWorkArea {
  float xPow34[kMaxChannels][kFrameLength] = {};
  int16_t scratchQuant[kFrameLength] = {};
  // Indexed by run length from 0 to 51 bands, and from 0 to 15 in the short table, hence one entry
  // more than the band maximum.
  int sectionCostLong[52] = {};
  int sectionCostShort[16] = {};
};

struct AacEncoderConfig {
  int sampleRate = 0;
  int bitRate = 48000;
  int inputChannels = 0;
  int codedChannels = 0;
  int bandwidth = 0;
};

// Holds large arrays by value, so it is better placed on the heap than on a small thread stack.
struct AacEncoder {
  AacEncoderConfig config;
  ElementInfo elementInfo;
  QcState qc;
  PsyConfig psyLong;
  PsyConfig psyShort;
  TnsConfig tnsLong;
  TnsConfig tnsShort;
  PsyChannelState channelState[kMaxChannels];
  StereoPreprocessing stereo;
  int samplingIndex = 0;
  // Per-frame records, kept here so that nothing is allocated per frame.
  PsyChannelData channelData[kMaxChannels];
  PsyChannelOutput psyOut[kMaxChannels];
  PsyElementOutput psyElement;
  ChannelQuantOutput quantOut[kMaxChannels];
  ElementQuantOutput elementQuant;
  AacWorkArea work;
  BitBuffer frameBuffer;
  int lastBlockResult = 0;  // writeRawDataBlock of the latest frame: 0 when written as planned
  // Set to the address of frameBuffer at the end of a successful open. A copied encoder would
  // still point at the original's buffer.
  BitBuffer* frameBufferHolder = nullptr;
};

}  // namespace aacenc
