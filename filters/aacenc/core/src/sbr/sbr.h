// The SBR and parametric-stereo encoder of HE-AAC (ISO/IEC 14496-3 4.6.18 and 8.6.4): types and
// operations, one group per stage of the frame path.
#pragma once

#include <cstdint>

namespace aacenc {

constexpr int kQmfBands = 64;
constexpr int kQmfSlots = 32;     // QMF slots per frame of 2048 samples
constexpr int kSbrSlots = 16;     // SBR time slots per frame (two QMF slots each)
constexpr int kQmfHistory = 576;  // 640 - 64
constexpr int kMaxEnvelopes = 5;
constexpr int kMaxNoiseBands = 5;
constexpr int kSbrPayloadBytes = 256;

// ---- Frequency band tables -------------------------------------------------------------------

struct SbrFreqTables {
  int k0 = 0, k2 = 0;
  int numMaster = 0, numHigh = 0, numLow = 0, numNoise = 0;
  uint8_t master[65] = {};
  uint8_t high[65] = {};
  uint8_t low[65] = {};
  uint8_t noise[kMaxNoiseBands + 1] = {};
  int bands(int freqRes) const { return freqRes ? numHigh : numLow; }
  const uint8_t* table(int freqRes) const { return freqRes ? high : low; }
};

int sbrStartBand(int sbrRate, int startFreq);
int sbrStopBand(int sbrRate, int stopFreq, int k0);
int sbrMaxBandSpan(int sbrRate);
// 0 on success, 1 when the header values give no table a decoder accepts.
int sbrFreqTablesBuild(SbrFreqTables* t, int sbrRate, bool dualRate, int startFreq, int stopFreq, int freqScale,
                       int alterScale, int noiseBands);

// ---- QMF banks ------------------------------------------------------------------------------

struct QmfSlots {
  float re[kQmfSlots][kQmfBands];
  float im[kQmfSlots][kQmfBands];
};

struct QmfAnalysis {
  float buffer[kQmfHistory + 2048] = {};
};
// Analyses 2048 samples (every step-th float of in, or silence when in is null) into 32 slots.
void qmfAnalysisFrame(QmfAnalysis* state, const float* in, int step, QmfSlots* out);

struct QmfSynthesis32 {
  float delay[320 + 32] = {};
};
// Synthesises bands 0..31 of 32 slots into 1024 samples at half the rate, negated so that
// analysis then synthesis returns the low half of the input at unity gain.
void qmfSynthesis32Frame(QmfSynthesis32* state, const QmfSlots& in, float* out);

// E(t, k) for the 16 SBR time slots of a frame.
void qmfSubbandEnergies(const QmfSlots& slots, float energies[kSbrSlots][kQmfBands]);

// ---- Transients and the time/frequency grid --------------------------------------------------

enum FrameClass : int { kFixFix = 0, kFixVar = 1, kVarFix = 2, kVarVar = 3 };

struct TransientInfo {
  int position = 0;  // slot of the transient, or the split decision without one
  int flag = 0;
};

struct TransientDetector {
  float thresholds[kQmfBands] = {};
  float measure[96] = {};
  float transientThreshold = 13000;
  float splitThreshold = 0;
  float previousLowEnergy = 0;
};

void transientDetectorOpen(TransientDetector* d, int sbrRate, int refBitRateTimesChannels, int bitRate,
                           int transientThreshold);
// rows: 32 energy rows (previous frame then current). Fills the transient flag and position.
void transientDetect(TransientDetector* d, const float* const rows[32], TransientInfo* info);
// Split test of a frame without transient.
void transientSplitTest(TransientDetector* d, const float* const rows[32], const SbrFreqTables& t, TransientInfo* info);

struct SbrFrameInfo {
  int nEnv = 1;
  int borders[kMaxEnvelopes + 1] = {0, 16};
  int freqRes[kMaxEnvelopes] = {1};
  int transientEnv = -1;  // envelope that starts at the transient, -1 for none
  int nNoise = 1;
  int noiseBorders[3] = {0, 16, 16};
};

// Class fields written by sbr_grid().
struct SbrGridFields {
  int frameClass = kFixFix;
  int start = 0, end = 16;
  int numRelLeft = 0, numRelRight = 0;
  int relLeft[4] = {};
  int relRight[4] = {};
  int pointer = 0;
  int freqRes[kMaxEnvelopes] = {};  // bitstream order
  int nEnv = 1;
};

struct FrameGridGenerator {
  int staticOnly = 0;
  int staticEnvelopes = 2;
  int fixFreqRes = 1;
  int allowSpread = 1;
  int previousClass = kFixFix;
  int pendingSpread = 0;
  int carried[10] = {};
  int carriedRes[10] = {};
  int numCarried = 0;
  int carriedTransient = -4711;
  int carriedTailFill = -4711;
  SbrGridFields fields;
  SbrFrameInfo info;
};

void frameGridOpen(FrameGridGenerator* g, int allowSpread, int staticEnvelopes, int staticOnly, int fixFreqRes);
void frameGridGenerate(FrameGridGenerator* g, const TransientInfo& tran);
// Frame info that a decoder derives from the class fields (ISO/IEC 14496-3 4.6.18.3.3).
void frameInfoFromFields(const SbrGridFields& f, SbrFrameInfo* info);

// ---- Tonality, noise floor, inverse filtering, missing harmonics ------------------------------

struct SbrPatch {
  int sourceStart, targetStart, width;
};

struct TonalityState {
  float quota[4][kQmfBands] = {};
  float energy[4] = {};
  int8_t index[kQmfBands] = {};
  SbrPatch patches[6] = {};
  int numPatches = 0;
  int transientCarry = 0;
};

struct NoiseFloorEstimator {
  int numNoise = 0;
  uint8_t bands[kMaxNoiseBands + 1] = {};
  float cap = 1;
  float scale = 1;
  float weight = 0.25f;
  float history[4][kMaxNoiseBands * 2] = {};
};

struct InvfDetector {
  int on = 0;
  int lowBitRate = 0;
  float inHistory[kMaxNoiseBands][3] = {};
  float srcHistory[kMaxNoiseBands][3] = {};
  float energyMean[kMaxNoiseBands] = {};
  int previousRegionIn[kMaxNoiseBands] = {};
  int previousRegionSrc[kMaxNoiseBands] = {};
  int modes[kMaxNoiseBands] = {};
};

struct HarmonicsDetector {
  int on = 0;
  int previousTransient = 0;
  int previousTransientPos = 0;
  int previousPermission = 0;
  int previousFlags[64] = {};
  float guideDiff[64] = {};
  float guideQuota[64] = {};
  int8_t compensation[64] = {};
  float tonalDiff[4][64] = {};
  float flatIn[4][64] = {};
  float flatSrc[4][64] = {};
  int flags[64] = {};
  int anyFlag = 0;
};

int tonalityOpen(TonalityState* s, const SbrFreqTables& t, int sbrRate);
void tonalityAnalyse(TonalityState* s, const QmfSlots& slots, int k2);
void noiseFloorOpen(NoiseFloorEstimator* n, const SbrFreqTables& t, int noiseFloorOffset, int noiseMaxLevel,
                    int lowBitRateNoise);
// Noise-floor values (6 - log2 level) per noise envelope and band, and the inverse-filtering modes.
void noiseFloorEstimate(NoiseFloorEstimator* n, const TonalityState& s, const InvfDetector& invf,
                        const SbrFrameInfo& frame, int addHarmonics, float* values);
void invfDetect(InvfDetector* d, const TonalityState& s, const NoiseFloorEstimator& n);
void harmonicsDetect(HarmonicsDetector* h, const TonalityState& s, const SbrFreqTables& t, const TransientInfo& tran,
                     const SbrFrameInfo& frame);

// ---- Envelopes and delta coding --------------------------------------------------------------

struct SbrDeltaCoder {
  int offset = 0;
  int previousValid = 0;
  int numLow = 0, numHigh = 0;
  int previous[64] = {};
  int timeEnabled = 1;
  float penalty = 0, penaltyStep = 0;
};

void sbrDeltaCoderOpen(SbrDeltaCoder* c, int numLow, int numHigh, int timeEnabled, float penalty, float step);
// Replaces values[e][..] with the chosen deltas and fills directions (1 = time).
struct SbrBooksInUse {
  int levelT, levelF, balanceT, balanceF;
  int startBitsLevel, startBitsBalance;
};
SbrBooksInUse sbrEnvelopeBooks(int ampRes);
SbrBooksInUse sbrNoiseBooks();
void sbrDeltaCode(SbrDeltaCoder* c, int values[][64], const int* freqRes, int nEnv, int* directions, bool balance,
                  bool sendHeader, int timeCounter, const SbrBooksInUse& books);

int balanceQuantize(float v, int table);
// Levels (and balances when right is given) per envelope and band.
void sbrEnvelopeEstimate(const SbrFrameInfo& frame, const SbrFreqTables& t, const float* const left[32],
                         const float* const right[32], int ampRes, const HarmonicsDetector& h, bool compensate,
                         int levels[][64], int balances[][64]);

// ---- Bit writing ------------------------------------------------------------------------------

struct SbrBits {
  uint8_t data[512] = {};
  int bits = 0;
  void put(uint32_t value, int n);
  void append(const SbrBits& other, int fromBit = 0);
};
void sbrPutCode(SbrBits* b, const struct SbrCodebook& book, int delta);
int sbrCodeLength(const struct SbrCodebook& book, int delta);
uint16_t sbrCrc10(const uint8_t* data, int fromBit, int bits);

}  // namespace aacenc
