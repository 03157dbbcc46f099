// The SBR encoder of the HE-AAC profiles: configuration, tuning table, set-up and the frame
// encoder that turns 2048 input samples per channel into one SBR extension payload.
#pragma once

#include <cstdint>
#include <memory>

#include "sbr/ps_encoder.h"
#include "sbr/sbr.h"

namespace aacenc {

struct SbrConfig {
  int bitRate = 0;
  int numChannels = 0;
  int coreSampleRate = 0;
  int refBitRate = 24000;
  int headerPeriodMs = 500;
  int crcFlag = 0;
  int harmonicsEnvCompensation = 1;
  int transientThreshold = 13000;
  int noiseMaxLevel = 0;
  int lowBitRateNoise = 0;
  int ampRes = 1;
  int noiseFloorOffset = 6;
  int gridAllowSpread = 1;
  int gridStaticOnly = 0;
  int maxEnvLog2 = 1;
  int stereoMode = 3;
  int timeDeltaEnabled = 1;
  float timeDeltaPenalty = 0.3f;
  float timeDeltaPenaltyStep = 0.3f;
  int invfMode = 4;
  int harmonicsDetect = 2;
  int startFreq = 5;
  int stopFreq = 9;
  int psEnable = 0;
  int psMode = -1;
  int freqScale = 2;
  int alterScale = 1;
  int noiseBands = 2;
  int limiterBands = 2;
  int limiterGains = 2;
  int interpolFreq = 1;
  int smoothingMode = 0;
};

struct SbrTuningRow {
  int channels, coreRate, from, below, startFreq, stopFreq, noiseBands, freqScale, noiseFloorOffset, stereoMode;
};
// The first row for (channels, core rate, bit rate), or null.
const SbrTuningRow* sbrTuningRow(int channels, int coreRate, int bitRate);
const SbrTuningRow* sbrTuningRows(int* count);
// Defaults for the bit rate, then the row's columns.
void sbrConfigDefaults(SbrConfig* c, int bitRate, int channels, int coreRate, bool ps);
bool sbrConfigFromTuning(SbrConfig* c);

struct SbrHeaderData {
  int ampRes = 1, startFreq = 5, stopFreq = 9, xoverBand = 0, noiseBands = 2;
  int extra1 = 0, extra2 = 0;
  int limiterBands = 2, limiterGains = 2, interpolFreq = 1, smoothingMode = 0;
  int alterScale = 1, freqScale = 2;
  int dualRate = 0;
  int coupling = 0, previousCoupling = 0;
};

struct SbrChannel {
  QmfAnalysis qmf;
  QmfSlots slots;
  float rowStore[32][kQmfBands] = {};
  float* rows[32] = {};
  TransientDetector transient;
  FrameGridGenerator grid;
  TonalityState tonality;
  NoiseFloorEstimator noise;
  InvfDetector invf;
  HarmonicsDetector harmonics;
  SbrDeltaCoder envCoder, noiseCoder;
  int ampRes = -1;
  int timeCounter = 0;
  // The coded frame.
  TransientInfo tran;
  SbrGridFields fields;
  SbrFrameInfo frame;
  int frameAmpRes = 1;
  int env[kMaxEnvelopes][64] = {};
  int envDir[kMaxEnvelopes] = {};
  int noiseValues[2][64] = {};
  int noiseDir[2] = {};
  int invfModes[kMaxNoiseBands] = {};
  int addHarmonic = 0;
  int harmonicFlags[64] = {};
};

struct SbrEncoder {
  int numChannels = 0;
  int stereoMode = 0;
  int sbrRate = 0;
  SbrFreqTables tables;
  int crossoverFrequency = 0;
  int headerPeriod = 0;
  int frameCounter = 0;
  int sendHeader = 0;
  int crcFlag = 0;
  int harmonicsEnvCompensation = 1;
  SbrHeaderData header;
  std::unique_ptr<SbrChannel> channels[2];
  std::unique_ptr<PsEncoder> ps;
  std::unique_ptr<QmfAnalysis> psSecondQmf;
  std::unique_ptr<QmfSlots> psSecondSlots;
  std::unique_ptr<QmfSynthesis32> psSynthesis;
  SbrBits heldData;  // PS mode: the SBR data of the previous frame
  int heldHeaderBits = -1;
  int lastPayloadBytes = 0;
};

int sbrEncoderOpen(SbrEncoder* enc, const SbrConfig& config, int* crossoverFrequency);
// input: interleaved staging floats (step 2). downmix: 1024 floats for the core in PS mode.
int sbrEncodeFrame(SbrEncoder* enc, const float* input, float* downmix, int step, int* payloadBytes, uint8_t* payload);
void sbrEncoderClose(SbrEncoder* enc);
// Frames the SBR data as an extension payload (type, CRC, fill bits) into payload; returns its
// bytes, or 0 when it would exceed 256 bytes (then nothing later is time-coded against it).
int sbrFinishPayload(SbrEncoder* enc, const SbrBits& data, uint8_t* payload);

// The payload writers (sbr_bitstream.cpp).
void sbrWriteHeader(SbrBits* b, const SbrHeaderData& h);
void sbrWriteSingleChannel(SbrBits* b, const SbrChannel& ch, const SbrFreqTables& t);
void sbrWriteChannelPair(SbrBits* b, const SbrChannel& c0, const SbrChannel& c1, const SbrFreqTables& t, int coupling);

}  // namespace aacenc
