// Turns the core configuration into the fixed tables and states of the frame path.
#include <cmath>
#include <cstring>

#include "aac_core.h"
#include "tables.h"

namespace aacenc {
namespace {

// Derives the tables and starting states that stay ready for coding from sample rate, bit rate,
// channel counts and bandwidth. aacEncoderOpen checks the request, then builds a psychoacoustic
// configuration for each block length before the TNS configuration that reads its band offsets and
// active band count. Channel history, bit budget, section costs and, for slow pairs, stereo
// preprocessing follow. The setup steps that can fail return 1, and the open then closes the
// encoder. aacEncoderCodeWholeTopBand adjusts a finished setup, so it must come after the open.
const float kThresholdQuietBark[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 10, 20, 30};

// Channel bit rate ranges of the TNS parameter rows; cells: gain threshold, LPC start and stop
// frequency, time resolution in ms; columns: long mono, short mono, long stereo, short stereo.
struct TnsParam {
  float threshold;
  int lpcStart;
  int lpcStop;
  float timeResolution;
};
struct TnsParamRow {
  int from;
  int to;
  TnsParam cell[4];
};
// Both ends of a range are inclusive and the rows join without gaps, so 20000 takes the second row
// and 20001 the third. The per-channel limits in aacEncoderOpen lie inside the table.
const TnsParamRow kTnsParamTable[] = {
    {4000,
     12000,
     {{1.2f, 1800, 16000, 0.6f}, {1.2f, 2500, 16000, 0.6f}, {1.2f, 1800, 16000, 0.6f}, {1.2f, 2500, 16000, 0.6f}}},
    {12001,
     20000,
     {{1.2f, 2000, 16000, 0.6f}, {1.2f, 3750, 16000, 0.6f}, {1.41f, 2500, 16000, 0.6f}, {1.41f, 3750, 16000, 0.6f}}},
    {20001,
     28000,
     {{1.41f, 2500, 16000, 0.5f}, {1.41f, 3750, 16000, 0.5f}, {1.41f, 2500, 16000, 0.5f}, {1.41f, 3750, 16000, 0.5f}}},
    {28001,
     160000,
     {{1.41f, 2500, 16000, 0.8f}, {1.41f, 3750, 16000, 0.3f}, {1.41f, 2500, 16000, 0.5f}, {1.41f, 3750, 16000, 0.3f}}},
};

struct TnsMaxBands {
  int rate;
  int longBands;
  int shortBands;
};
const TnsMaxBands kTnsMaxBands[] = {{48000, 40, 14}, {44100, 42, 14}, {32000, 51, 14}, {24000, 46, 14}, {22050, 46, 14},
                                    {16000, 42, 14}, {12000, 42, 14}, {11025, 42, 14}, {8000, 39, 14}};

// Two-piece approximation of the arctangent. The pieces do not quite meet: near x = 1 the lower
// gives 0.781 and the upper 0.790, around the true 0.785.
float curveA(float x) {
  if (x < 1.0f) return x / (1.0f + 0.280872f * x * x);
  return 1.5707964f - x / (x * x + 0.280872f);
}

int psyConfigInit(PsyConfig* cfg, bool isShort, int sampleRate, int bandwidth, int channelBitrate) {
  const BandLayout* layout = bandLayoutFor(sampleRate);
  if (!layout) return 1;
  const int lines = isShort ? kShortLength : kFrameLength;
  cfg->bandCount = isShort ? layout->shortCount : layout->longCount;
  const uint16_t* src = isShort ? layout->shortOffsets : layout->longOffsets;
  // Copies bandCount + 1 offsets, because the last one is the end of the last band.
  for (int i = 0; i <= cfg->bandCount; ++i) cfg->bandOffsets[i] = src[i];
  cfg->lowpassLine = isShort ? bandwidth * 256 / sampleRate : bandwidth * 2048 / sampleRate;
  cfg->activeBands = 0;
  // A band counts as active when it starts below the lowpass line, so the band that the line cuts
  // through is included.
  for (int i = 0; i < cfg->bandCount; ++i)
    if (cfg->bandOffsets[i] < cfg->lowpassLine) cfg->activeBands = i + 1;
  cfg->clearLine = cfg->lowpassLine;
  // The short limit is the long one divided by 64, the square of the 8:1 length ratio.
  cfg->clipEnergy = isShort ? 1.5625e7f : 1.0e9f;
  cfg->ratio = 0.0012589f;
  cfg->maxAllowedIncrease = 2.0f;
  cfg->minRemainingThreshold = 0.01f;

  float bark[kMaxLongBands];
  const int n = cfg->bandCount;
  auto lineBark = [&](int line) {
    return barkOfFrequency(static_cast<float>(sampleRate) * 0.5f * static_cast<float>(line) / lines);
  };
  for (int i = 0; i < n; ++i) {
    const float lo = i == 0 ? 0.0f : lineBark(cfg->bandOffsets[i]);
    // The mean of both edges places the band's centre on the Bark scale; the minimum SNR loop
    // below relies on exactly this definition.
    bark[i] = 0.5f * (lo + lineBark(cfg->bandOffsets[i + 1]));
  }

  for (int i = 0; i < n; ++i) {
    // The cast applies before the shift, so the sum of two centres is truncated and then halved:
    // 9.6 and 10.8 give 20, then index 10. The last band uses its own centre as upper index, and
    // both are capped at the table's last entry, 24.
    int lo = i == 0 ? static_cast<int>(bark[0]) >> 1 : static_cast<int>(bark[i - 1] + bark[i]) >> 1;
    int hi = i == n - 1 ? static_cast<int>(bark[i]) : static_cast<int>(bark[i] + bark[i + 1]) >> 1;
    if (lo > 24) lo = 24;
    if (hi > 24) hi = 24;
    const float level = std::fmin(kThresholdQuietBark[lo], kThresholdQuietBark[hi]);
    const int width = cfg->bandOffsets[i + 1] - cfg->bandOffsets[i];
    // Turns decibels into energy per line, then scales by width: level 0 gives 168.9 per line,
    // about 675 for a band of 4 lines.
    cfg->thresholdQuiet[i] = std::pow(10.0f, (level - 20.0f) * 0.1f) * 16887.8f * static_cast<float>(width);
  }

  // Slopes are powers of ten per Bark, so 1.5 means 15 dB of energy per Bark.
  const float upSlope = (isShort || channelBitrate < 22001) ? 1.5f : 2.0f;
  const float downSlope = isShort ? 2.0f : 3.0f;
  for (int i = 0; i < n; ++i) {
    // The next loop never reaches the up factors of band 0 or the down factors of the last band,
    // which have no neighbour on that side and must stay zero.
    cfg->maskUp[i] = cfg->maskDown[i] = cfg->spreadUp[i] = cfg->spreadDown[i] = 0;
  }
  for (int i = 1; i < n; ++i) {
    const float d = bark[i] - bark[i - 1];
    // Each distance serves two directions: the up factor is stored at the higher band, the down
    // factor at the lower. For d = 0.5 they are 0.178 and 0.032.
    cfg->maskUp[i] = std::pow(10.0f, -1.5f * d);
    cfg->maskDown[i - 1] = std::pow(10.0f, -3.0f * d);
    cfg->spreadUp[i] = std::pow(10.0f, -upSlope * d);
    cfg->spreadDown[i - 1] = std::pow(10.0f, -downSlope * d);
  }

  // Minimum SNR: the bits a band may expect if the frame's entropy spread evenly over Bark.
  if (cfg->activeBands > 0) {
    const float lastBark = bark[cfg->activeBands - 1];
    const float scale = 1.0f / std::fmin(lastBark / 24.0f, 1.0f);
    const float pePerBlock = 1.18f * static_cast<float>(channelBitrate) / sampleRate * lines;
    float b0 = 0;
    for (int i = 0; i < cfg->activeBands; ++i) {
      // Recovers the upper band edge from the centre: centre is (b0 + b1) / 2, so b1 is twice the
      // centre less b0. Starting at 0 makes each band begin where the previous one ended.
      const float b1 = 2.0f * bark[i] - b0;
      const float width = b1 - b0;
      b0 = b1;
      const float part =
          pePerBlock * 0.024f * scale * width / static_cast<float>(cfg->bandOffsets[i + 1] - cfg->bandOffsets[i]);
      // The result is a reciprocal, so smaller is stricter. A part of 3 bits gives 1 / 6.5 =
      // 0.154; below about 1.32 bits the inner limit yields 1, which the next line cuts to 0.8.
      float snr = 1.0f / std::fmax(std::pow(2.0f, part) - 1.5f, 1.0f);
      cfg->minSnr[i] = std::fmin(std::fmax(snr, 0.003f), 0.8f);
    }
  }
  for (int i = cfg->activeBands; i < n; ++i) cfg->minSnr[i] = 0.8f;
  return 0;
}

// Needs pc already filled for the same block length and channels above zero; returns 1 if no table
// row covers the channel rate.
int tnsConfigInit(TnsConfig* tc, const PsyConfig& pc, bool isShort, int sampleRate, int bitRate, int channels) {
  const int channelBitrate = bitRate / channels;
  const TnsParamRow* row = nullptr;
  for (const auto& r : kTnsParamTable)
    if (channelBitrate >= r.from && channelBitrate <= r.to) row = &r;
  if (!row) return 1;
  const TnsParam& p = row->cell[(channels == 2 ? 2 : 0) + (isShort ? 1 : 0)];
  const int lines = isShort ? kShortLength : kFrameLength;
  tc->active = 1;
  tc->maxOrder = isShort ? 5 : 12;
  tc->coefRes = isShort ? 3 : 4;
  tc->gainThreshold = p.threshold;
  // Gaussian lag window whose width follows the time resolution. At 48000 Hz, 0.8 ms and 1024
  // lines g is 0.118, so the weight falls from 0.998 at lag 0 to 0.338 at lag 12.
  const double g = M_PI * sampleRate * 0.001 * p.timeResolution / lines;
  for (int i = 0; i <= tc->maxOrder; ++i)
    tc->lagWindow[i] = static_cast<float>(std::exp(-0.5 * g * g * (i + 0.5) * (i + 0.5)));

  int maxBand = 0;
  for (const auto& m : kTnsMaxBands)
    if (m.rate == sampleRate) maxBand = isShort ? m.shortBands : m.longBands;
  // Keeps the offset lookup below inside the filled entries; a rate absent from the table leaves
  // maxBand at 0.
  if (maxBand > pc.bandCount) maxBand = pc.bandCount;
  tc->stopBand = maxBand;
  tc->stopLine = pc.bandOffsets[maxBand];
  auto band = [&](int f) { return bandAtFrequency(f, lines, sampleRate, pc.bandOffsets, pc.bandCount); };
  tc->startBand = band(isShort ? 2750 : 1275);
  tc->startLine = pc.bandOffsets[tc->startBand];
  tc->lpcStartBand = band(p.lpcStart);
  tc->lpcStartLine = pc.bandOffsets[tc->lpcStartBand];
  tc->lpcStopBand = band(p.lpcStop);
  // Keeps the LPC range from reaching past the last active band; the line is looked up afterwards
  // so that both agree.
  if (tc->lpcStopBand > pc.activeBands) tc->lpcStopBand = pc.activeBands;
  tc->lpcStopLine = pc.bandOffsets[tc->lpcStopBand];
  tc->band2600 = band(2600);
  tc->band380 = band(380);
  return 0;
}

void rateAdaptInit(RateAdaptState* ra, int channelBitrate, int bandwidth, int sampleRate) {
  const float longParams[8] = {0.2f, 0.95f, -0.05f, 0.3f, 0.2f, 0.95f, -0.1f, 0.4f};
  const float shortParams[8] = {0.2f, 0.75f, 0.0f, 0.2f, 0.2f, 0.75f, -0.05f, 0.5f};
  std::memcpy(ra->reservoirLong, longParams, sizeof longParams);
  std::memcpy(ra->reservoirShort, shortParams, sizeof shortParams);
  // Ten units per line below the bandwidth: 16000 Hz at 48000 Hz gives 6827, hence a range of
  // about 5461 to 8192.
  const float meanPe = 10240.0f * bandwidth / (sampleRate / 2.0f);
  ra->peRangeLow = 0.8f * meanPe;
  ra->peRangeHigh = 1.2f * meanPe;
  // Falls with the rate until the floor of 50 at 16000 bit/s, then drops to 0 from 32000: 8000
  // bit/s gives 75.
  ra->peOffset = channelBitrate < 32000 ? std::fmax(50.0f, 100.0f - 0.003125f * channelBitrate) : 0.0f;
  if (channelBitrate > 20000) {
    ra->modifyMinSnr = 1;
    ra->firstBandLong = 15;
    ra->firstBandShort = 3;
  } else {
    ra->modifyMinSnr = ra->firstBandLong = ra->firstBandShort = 0;
  }
  ra->maxReduction = 0.25f;
  ra->startRatio = 10.0f;
  ra->maxRatio = 1000.0f;
  // Straight line over the ratio in dB, from 1 at startRatio to maxReduction at maxRatio: slope
  // -0.0375 and offset 1.375 give 1 at 10 dB and 0.25 at 30 dB. The literals repeat the three
  // fields above and must change with them.
  ra->reductionSlope = 0.75f / (10.0f * std::log10(10.0f / 1000.0f));
  ra->reductionOffset = 1.0f - std::log10(10.0f) * 10.0f * ra->reductionSlope;
  ra->lastTargetPe = 0;
  ra->lastDynamicBits = 0;
  ra->correctionFactor = 1.0f;
}

void qcInit(QcState* qc, int codedChannels, int bitRate, int sampleRate, int bandwidth) {
  qc->channels = codedChannels;
  qc->maxBits = 6144 * codedChannels;
  // The product is formed in 64 bits before the division rounds down: 128000 bit/s at 48000 Hz
  // gives 2730 bits.
  qc->averageBits = static_cast<int>(static_cast<int64_t>(bitRate) * 1024 / sampleRate);
  qc->reservoirSize = qc->maxBits - qc->averageBits;
  qc->staticBits = 3;
  qc->maxBitFactor = 5400.0f * codedChannels / static_cast<float>(qc->averageBits > 0 ? qc->averageBits : 1);
  qc->paddingRemainder = sampleRate;
  qc->frameAverageBits = 0;
  ElementBudget& b = qc->budget;
  b.channelBitrate = codedChannels == 1 ? bitRate : static_cast<int>(bitRate * 0.5);
  b.averageBits = qc->averageBits - qc->staticBits;
  b.maxBits = codedChannels == 1 ? 6144 : 12288;
  // The reservoir starts full, rounded down to whole bytes: a pair averaging 2730 bits gets 9558,
  // cut to 9552.
  b.reservoirSize = b.reservoirLevel = (b.maxBits - qc->averageBits) / 8 * 8;
  b.relativeBits = 1.0f;
  rateAdaptInit(&qc->rateAdapt, b.channelBitrate, bandwidth, sampleRate);
}

void stereoPreprocessingInit(StereoPreprocessing* sp, int bitRate, int sampleRate, float usedBandRatio) {
  *sp = StereoPreprocessing{};
  const float bitsPerFrame = static_cast<float>(bitRate) * 1024.0f / sampleRate;
  sp->entropyNormalisation = 230.0f * usedBandRatio / bitsPerFrame;
  const float sr = static_cast<float>(sampleRate);
  // For pairs the open demands at least 13000 bit/s, and it calls this only up to 24000 Hz, where
  // the subtracted term is at most 8000, so the divisor stays positive.
  sp->impactFactor = std::fmax(1.0f, 400000.0f / (bitRate - sr * sr / 72000.0f));
  sp->attenuationIncrement = 22050.0f / sr * 400.0f / bitsPerFrame;
  sp->attenuationDecrement = 22050.0f / sr * 200.0f / bitsPerFrame;
  // In dB, shrinking to 0 at 2600 bits per frame: 32000 bit/s at 24000 Hz gives 5.7 dB, a factor
  // of 0.52.
  sp->attenuation = std::fmax(0.0f, 1.0f - bitsPerFrame / 2600.0f) * 12.0f;
  sp->attenuationFactor = std::pow(10.0f, -0.05f * sp->attenuation);
  sp->on = 1;
}

}  // namespace

float barkOfFrequency(float f) {
  const float a = curveA(0.00076f * f);
  const float b = curveA(f / 7500.0f);
  return 13.3f * a + 3.5f * b * b;
}

int bandAtFrequency(int frequency, int lines, int sampleRate, const int* offsets, int bandCount) {
  const int line = static_cast<int>((static_cast<int64_t>(frequency) * lines * 4 / sampleRate + 1) / 2);
  if (line >= lines) return bandCount;
  for (int b = 0; b < bandCount; ++b) {
    if (line < offsets[b + 1]) {
      // Snaps to the nearer band edge, a tie going to the lower. The result can equal bandCount,
      // which is still a valid index into the offsets.
      if (line - offsets[b] > offsets[b + 1] - line) return b + 1;
      return b;
    }
  }
  return bandCount;
}

void fillSectionCostTables(AacWorkArea* work) {
  // Codebook field plus as many length fields as the run needs; a full field forces another, so 30
  // bands cost 9 bits and 31 cost 14.
  for (int n = 0; n < 52; ++n) work->sectionCostLong[n] = 4 + 5 * (n / 31 + 1);
  for (int n = 0; n < 16; ++n) work->sectionCostShort[n] = 4 + 3 * (n / 7 + 1);
}

int aacEncoderOpen(AacEncoder* enc, int sampleRate, int bitRate, int inputChannels, int codedChannels, int bandwidth) {
  auto fail = [&]() {
    aacEncoderClose(enc);
    return 1;
  };
  if (inputChannels < 1 || inputChannels > 2 || codedChannels < 1 || codedChannels > 2 || inputChannels < codedChannels)
    return fail();
  if (bitRate / codedChannels < 6500 || bitRate / codedChannels > 160000) return fail();
  const int index = samplingFrequencyIndex(sampleRate);
  if (index < 3 || !bandLayoutFor(sampleRate)) return fail();
  // 5.2734375 times 1024 is 5400, so a frame averages at most 5400 bits per channel, below the
  // 6144 maximum from which the reservoir is sized.
  if (static_cast<double>(bitRate) > sampleRate * 5.2734375 * codedChannels) return fail();
  // An unusable bandwidth is not refused but replaced by half the sample rate.
  if (bandwidth <= 0 || bandwidth > sampleRate / 2) bandwidth = sampleRate / 2;

  enc->config = AacEncoderConfig{sampleRate, bitRate, inputChannels, codedChannels, bandwidth};
  enc->samplingIndex = index;
  enc->elementInfo = ElementInfo{};
  enc->elementInfo.type = codedChannels == 1 ? 0 : 1;
  enc->elementInfo.channels = codedChannels;

  const int channelBitrate = bitRate / codedChannels;
  if (psyConfigInit(&enc->psyLong, false, sampleRate, bandwidth, channelBitrate) ||
      tnsConfigInit(&enc->tnsLong, enc->psyLong, false, sampleRate, bitRate, codedChannels) ||
      psyConfigInit(&enc->psyShort, true, sampleRate, bandwidth, channelBitrate) ||
      tnsConfigInit(&enc->tnsShort, enc->psyShort, true, sampleRate, bitRate, codedChannels))
    return fail();
  for (int ch = 0; ch < codedChannels; ++ch) {
    PsyChannelState& st = enc->channelState[ch];
    st = PsyChannelState{};
    const bool fast = (codedChannels == 1 && bitRate > 24000) || (codedChannels == 2 && bitRate / 2 > 16000);
    // An attack needs filtered energy above 10 times the smoothed level at the faster rates, about
    // 18 times otherwise.
    st.blockSwitching.invAttackRatio = fast ? 0.1f : 0.056f;
    // Gives the first frame a previous threshold to work with.
    for (int b = 0; b < enc->psyLong.bandCount; ++b) st.prevThreshold[b] = enc->psyLong.thresholdQuiet[b];
  }
  qcInit(&enc->qc, codedChannels, bitRate, sampleRate, bandwidth);
  fillSectionCostTables(&enc->work);
  enc->stereo = StereoPreprocessing{};
  if (codedChannels == 2 && sampleRate <= 24000 && bitRate < 60000)
    stereoPreprocessingInit(&enc->stereo, bitRate, sampleRate,
                            static_cast<float>(enc->psyLong.activeBands) / enc->psyLong.bandCount);
  // Points into the encoder itself, so the object must stay at its address from here on.
  enc->frameBufferHolder = &enc->frameBuffer;
  return 0;
}

// A decoder plays every line of a coded band: clearing the band that holds the lowpass line
// only from that line up cuts the audio below the band's end and leaves its top lines as
// error. Plain AAC-LC codes that band whole; a core under SBR keeps the line, as the decoder
// replaces everything above the crossover.
void aacEncoderCodeWholeTopBand(AacEncoder* enc) {
  // Opening again resets this to the lowpass line.
  enc->psyLong.clearLine = enc->psyLong.bandOffsets[enc->psyLong.activeBands];
  enc->psyShort.clearLine = enc->psyShort.bandOffsets[enc->psyShort.activeBands];
}

// Also runs on each refused open, so it must cope with a partly set up encoder.
void aacEncoderClose(AacEncoder* enc) { bitBufferRelease(&enc->frameBufferHolder); }

}  // namespace aacenc
