// SBR configuration, tuning table, set-up and the per-frame encoder.
#include "sbr/sbr_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "sbr/sbr_tables.h"

namespace aacenc {
namespace {

// (channels, core rate, from, below, start, stop, noise bands, freq scale, noise floor offset, stereo mode)
const SbrTuningRow kTuning[] = {
    {1, 8000, 8000, 9000, 5, 11, 1, 3, 6, 0},      {1, 8000, 9000, 11000, 10, 13, 1, 3, 6, 0},
    {1, 8000, 11000, 16001, 14, 13, 1, 3, 6, 0},   {1, 11025, 8000, 9000, 4, 5, 1, 3, 6, 0},
    {1, 11025, 9000, 11000, 7, 12, 1, 3, 6, 0},    {1, 11025, 11000, 16001, 12, 13, 1, 3, 6, 0},
    {1, 12000, 8000, 9000, 3, 6, 1, 3, 6, 0},      {1, 12000, 9000, 11000, 6, 11, 1, 3, 6, 0},
    {1, 12000, 11000, 16001, 11, 12, 1, 3, 6, 0},  {1, 16000, 8000, 9000, 0, 0, 1, 3, 6, 0},
    {1, 16000, 9000, 11000, 1, 6, 1, 3, 6, 0},     {1, 16000, 11000, 14000, 4, 6, 1, 3, 6, 0},
    {1, 16000, 14000, 18000, 4, 8, 1, 3, 6, 0},    {1, 16000, 18000, 22000, 6, 11, 2, 2, 6, 0},
    {1, 16000, 22000, 26000, 10, 12, 2, 2, 6, 0},  {1, 16000, 26000, 36000, 12, 13, 2, 2, 6, 0},
    {1, 16000, 36000, 44000, 14, 13, 2, 1, 6, 0},  {1, 16000, 44000, 64001, 15, 13, 2, 1, 6, 0},
    {1, 22050, 12000, 18000, 1, 4, 1, 3, 6, 0},    {1, 22050, 18000, 22000, 4, 8, 2, 2, 6, 0},
    {1, 22050, 22000, 26000, 7, 8, 2, 2, 6, 0},    {1, 22050, 26000, 36000, 10, 9, 2, 2, 6, 0},
    {1, 22050, 36000, 44000, 11, 10, 2, 1, 6, 0},  {1, 22050, 44000, 64001, 13, 12, 2, 1, 6, 0},
    {1, 24000, 12000, 18000, 1, 4, 1, 3, 6, 0},    {1, 24000, 18000, 22000, 4, 8, 2, 2, 6, 0},
    {1, 24000, 22000, 26000, 7, 8, 2, 2, 6, 0},    {1, 24000, 26000, 36000, 10, 9, 2, 2, 6, 0},
    {1, 24000, 36000, 44000, 11, 10, 2, 1, 6, 0},  {1, 24000, 44000, 64001, 13, 11, 2, 1, 6, 0},
    {2, 16000, 16000, 24000, 4, 1, 1, 3, -3, 3},   {2, 16000, 24000, 26000, 8, 10, 1, 3, -3, 3},
    {2, 16000, 26000, 36000, 10, 12, 2, 2, -3, 3}, {2, 16000, 36000, 44000, 13, 13, 2, 2, -3, 3},
    {2, 16000, 44000, 52000, 15, 13, 2, 2, -3, 3}, {2, 16000, 52000, 128001, 15, 13, 3, 1, -3, 3},
    {2, 22050, 16000, 24000, 4, 1, 1, 3, -3, 3},   {2, 22050, 24000, 26000, 5, 6, 1, 3, -3, 3},
    {2, 22050, 26000, 30000, 7, 8, 2, 2, -3, 3},   {2, 22050, 30000, 36000, 7, 8, 2, 2, -3, 3},
    {2, 22050, 36000, 44000, 10, 9, 2, 2, -3, 3},  {2, 22050, 44000, 52000, 12, 9, 3, 2, -3, 3},
    {2, 22050, 52000, 60000, 13, 10, 3, 1, -3, 3}, {2, 22050, 60000, 128001, 14, 12, 3, 1, -3, 3},
    {2, 24000, 24000, 26000, 5, 6, 1, 3, -3, 3},   {2, 24000, 26000, 30000, 7, 8, 2, 2, -3, 3},
    {2, 24000, 30000, 36000, 10, 9, 2, 2, -3, 3},  {2, 24000, 36000, 44000, 10, 9, 2, 2, -3, 3},
    {2, 24000, 44000, 52000, 12, 9, 3, 2, -3, 3},  {2, 24000, 52000, 60000, 13, 10, 3, 1, -3, 3},
    {2, 24000, 60000, 72000, 14, 12, 3, 1, -3, 3}, {2, 24000, 72000, 128001, 15, 12, 3, 1, -3, 3},
};

// Used by sbrEncoderOpen when the configured header period is zero or negative.
constexpr int kDefaultHeaderPeriodMs = 500;

// What one coding attempt of a frame changes, so a stereo decision can undo it.
struct CodedState {
  // Delta coding moves the coder history forward and overwrites the values in place, so both have
  // to be kept to repeat or undo an attempt.
  SbrDeltaCoder envCoder, noiseCoder;
  int env[kMaxEnvelopes][64];
  int envDir[kMaxEnvelopes];
  int noiseValues[2][64];
  int noiseDir[2];
};

// Copy sizes come from the CodedState arrays, so those must keep the same shape as the arrays in
// SbrChannel. timeCounter is left out because it changes only after the stereo decision.
void save(const SbrChannel& ch, CodedState* s) {
  s->envCoder = ch.envCoder;
  s->noiseCoder = ch.noiseCoder;
  std::memcpy(s->env, ch.env, sizeof s->env);
  std::memcpy(s->envDir, ch.envDir, sizeof s->envDir);
  std::memcpy(s->noiseValues, ch.noiseValues, sizeof s->noiseValues);
  std::memcpy(s->noiseDir, ch.noiseDir, sizeof s->noiseDir);
}

void restore(SbrChannel* ch, const CodedState& s) {
  ch->envCoder = s.envCoder;
  ch->noiseCoder = s.noiseCoder;
  std::memcpy(ch->env, s.env, sizeof s.env);
  std::memcpy(ch->envDir, s.envDir, sizeof s.envDir);
  std::memcpy(ch->noiseValues, s.noiseValues, sizeof s.noiseValues);
  std::memcpy(ch->noiseDir, s.noiseDir, sizeof s.noiseDir);
}

// Rounds to nearest and clamps to 0..30: 6.4 gives 6, 6.5 gives 7, 35 gives 30 and -2 gives 0. The
// upper limit is tested before the cast so that a huge float never reaches the integer conversion.
int noiseToInt(float v) { return v > 30 ? 30 : std::max(0, static_cast<int>(v + 0.5f)); }

// Reads enc->tables and enc->sbrRate, so both must be set before the call. Returns 1 when the
// tonality set-up rejects the tables.
int channelOpen(SbrEncoder* enc, const SbrConfig& c, SbrChannel* ch) {
  // Rows are reached through pointers so that the end of a frame can swap the two halves instead
  // of copying energies.
  for (int r = 0; r < 32; ++r) ch->rows[r] = ch->rowStore[r];
  const SbrFreqTables& t = enc->tables;
  if (tonalityOpen(&ch->tonality, t, enc->sbrRate) != 0) return 1;
  noiseFloorOpen(&ch->noise, t, c.noiseFloorOffset, c.noiseMaxLevel, c.lowBitRateNoise);
  ch->invf.on = c.invfMode == 4;
  ch->invf.lowBitRate = c.lowBitRateNoise;
  ch->harmonics.on = c.harmonicsDetect == 2;
  sbrDeltaCoderOpen(&ch->envCoder, t.numLow, t.numHigh, c.timeDeltaEnabled, c.timeDeltaPenalty, c.timeDeltaPenaltyStep);
  // Noise bands have a single resolution, so the same count serves as low and high, and time
  // coding carries no penalty here.
  sbrDeltaCoderOpen(&ch->noiseCoder, t.numNoise, t.numNoise, c.timeDeltaEnabled, 0, 0);
  ch->ampRes = c.ampRes;
  // The shift turns 0, 1, 2 into 1, 2, 4 envelopes, which keeps the count a power of two as
  // writeGrid needs for FIXFIX frames.
  frameGridOpen(&ch->grid, c.gridAllowSpread, 1 << c.maxEnvLog2, c.gridStaticOnly, 1);
  transientDetectorOpen(&ch->transient, enc->sbrRate, c.refBitRate * c.numChannels, c.bitRate, c.transientThreshold);
  return 0;
}

// Analysis of the new frame: energies, tonality, transient or split decision.
void analyseChannel(SbrEncoder* enc, SbrChannel* ch) {
  float energies[kSbrSlots][kQmfBands];
  qmfSubbandEnergies(ch->slots, energies);
  // Rows 0..15 still hold the previous frame, so the new energies go into 16..31. The detectors
  // see both frames as one run of 32 rows.
  for (int t = 0; t < kSbrSlots; ++t) std::memcpy(ch->rows[16 + t], energies[t], sizeof energies[t]);
  tonalityAnalyse(&ch->tonality, ch->slots, enc->tables.k2);
  transientDetect(&ch->transient, ch->rows, &ch->tran);
  // The split test reports through the same position field, so running it after a detected
  // transient would overwrite the transient's slot.
  if (!ch->tran.flag) transientSplitTest(&ch->transient, ch->rows, enc->tables, &ch->tran);
}

// Noise floor, inverse filtering and missing harmonics of the coded frame.
void estimateChannel(SbrEncoder* enc, SbrChannel* ch, float* noiseFloat) {
  // The grid must have been generated (or copied from the other channel) for this frame.
  // Everything after this, including the bit writers, reads these copies.
  ch->fields = ch->grid.fields;
  ch->frame = ch->grid.info;
  const SbrFrameInfo& f = ch->frame;
  // The standard fixes the amplitude resolution at 0 for a FIXFIX frame with one envelope,
  // whatever the header says.
  ch->frameAmpRes = (ch->fields.frameClass == kFixFix && f.nEnv == 1) ? 0 : enc->header.ampRes;
  // Set when the transient lies within 4 slots of the last border: with that border at 16,
  // position 12 sets it and position 11 does not.
  ch->tonality.transientCarry = ch->tran.flag && ch->tran.position + 4 >= f.borders[f.nEnv];
  harmonicsDetect(&ch->harmonics, ch->tonality, enc->tables, ch->tran, f);
  ch->addHarmonic = ch->harmonics.anyFlag;
  for (int j = 0; j < 64; ++j) ch->harmonicFlags[j] = ch->harmonics.flags[j];
  // The order matters: the noise floor sees the inverse filtering detector as the previous frame
  // left it, and invfDetect then works with the noise estimator just updated. The harmonics
  // decision has to come first because it is an input here.
  noiseFloorEstimate(&ch->noise, ch->tonality, ch->invf, f, ch->addHarmonic, noiseFloat);
  invfDetect(&ch->invf, ch->tonality, ch->noise);
  for (int q = 0; q < kMaxNoiseBands; ++q) ch->invfModes[q] = ch->invf.modes[q];
}

// Quantises envelope and noise of one channel, then turns both into deltas in place. The levels
// are gone afterwards, so another attempt has to estimate them again, as codeCoupled does.
void codeLeftRight(SbrEncoder* enc, SbrChannel* ch, const float* noiseFloat) {
  const SbrFrameInfo& f = ch->frame;
  sbrEnvelopeEstimate(f, enc->tables, ch->rows, nullptr, ch->frameAmpRes, ch->harmonics,
                      enc->harmonicsEnvCompensation != 0, ch->env, nullptr);
  for (int q = 0; q < f.nNoise; ++q)
    for (int b = 0; b < ch->noise.numNoise; ++b) ch->noiseValues[q][b] = noiseToInt(noiseFloat[q * kMaxNoiseBands + b]);
  // No resolution list is passed because noise rows all have the same number of bands. The header
  // flag goes to both coders.
  sbrDeltaCode(&ch->noiseCoder, ch->noiseValues, nullptr, f.nNoise, ch->noiseDir, false, enc->sendHeader != 0, 0,
               sbrNoiseBooks());
  sbrDeltaCode(&ch->envCoder, ch->env, f.freqRes, f.nEnv, ch->envDir, false, enc->sendHeader != 0, ch->timeCounter,
               sbrEnvelopeBooks(ch->frameAmpRes));
}

// Leaves the joint level of the pair in c0 and the left/right balance in c1. Borders, resolutions
// and amplitude resolution come from c0 alone, so both channels must have the same grid.
void codeCoupled(SbrEncoder* enc, SbrChannel* c0, SbrChannel* c1, const float* noise0, const float* noise1) {
  const SbrFrameInfo& f = c0->frame;
  sbrEnvelopeEstimate(f, enc->tables, c0->rows, c1->rows, c0->frameAmpRes, c0->harmonics,
                      enc->harmonicsEnvCompensation != 0, c0->env, c1->env);
  for (int q = 0; q < f.nNoise; ++q)
    for (int b = 0; b < c0->noise.numNoise; ++b) {
      // The inputs are 6 - log2(level), so the levels are averaged in the linear domain and
      // converted back. With p0 = 6 and p1 = 4 the levels are 1 and 4, their mean 2.5 gives about
      // 4.68, stored as 5, and the balance is -2, the log2 of 1/4.
      const float p0 = noise0[q * kMaxNoiseBands + b], p1 = noise1[q * kMaxNoiseBands + b];
      const float level = 6 - std::log2((std::exp2(6 - p0) + std::exp2(6 - p1)) / 2);
      const float balance = std::max(-30.0f, std::min(30.0f, p1 - p0));
      c0->noiseValues[q][b] = noiseToInt(level);
      c1->noiseValues[q][b] = balanceQuantize(balance, 1);
    }
  const bool header = enc->sendHeader != 0;
  sbrDeltaCode(&c0->noiseCoder, c0->noiseValues, nullptr, f.nNoise, c0->noiseDir, false, header, 0, sbrNoiseBooks());
  // The balance flag must agree with the one writeChannelPair passes for c1, since it selects the
  // code books.
  sbrDeltaCode(&c1->noiseCoder, c1->noiseValues, nullptr, f.nNoise, c1->noiseDir, true, header, 0, sbrNoiseBooks());
  const SbrBooksInUse books = sbrEnvelopeBooks(c0->frameAmpRes);
  sbrDeltaCode(&c0->envCoder, c0->env, f.freqRes, f.nEnv, c0->envDir, false, header, c0->timeCounter, books);
  sbrDeltaCode(&c1->envCoder, c1->env, f.freqRes, f.nEnv, c1->envDir, true, header, c1->timeCounter, books);
}

// A coupled element sends one grid for both channels, so coupling is possible only when class,
// pointer, borders and resolutions agree.
bool sameGrid(const SbrChannel& a, const SbrChannel& b) {
  const SbrFrameInfo &x = a.frame, &y = b.frame;
  if (x.nEnv != y.nEnv || x.transientEnv != y.transientEnv) return false;
  // Inclusive bound: nEnv envelopes have nEnv + 1 borders.
  for (int e = 0; e <= x.nEnv; ++e)
    if (x.borders[e] != y.borders[e]) return false;
  for (int e = 0; e < x.nEnv; ++e)
    if (x.freqRes[e] != y.freqRes[e]) return false;
  return a.fields.frameClass == b.fields.frameClass && a.fields.pointer == b.fields.pointer;
}

// Marks the stored values of both coders as unusable, so the next deltas cannot refer to the frame
// before.
void forgetPrevious(SbrChannel* ch) {
  ch->envCoder.previousValid = 0;
  ch->noiseCoder.previousValid = 0;
}

// Codes a two-channel frame. Stereo mode 1 codes the channels separately, 2 always couples them,
// and 3 tries both and keeps the smaller result. Grids come first, then the estimates, then the
// coding attempts, and only the winner is written to data.
void processPair(SbrEncoder* enc, SbrBits* data) {
  SbrChannel* c0 = enc->channels[0].get();
  SbrChannel* c1 = enc->channels[1].get();
  if (enc->stereoMode == 2) {
    TransientInfo& t0 = c0->tran;
    TransientInfo& t1 = c1->tran;
    if (t0.flag) {
      // With a transient in both channels the shared grid follows the earlier one: slots 12 and 7
      // give 7.
      const int pos = t1.flag && t1.position < t0.position ? t1.position : t0.position;
      t0.position = t1.position = pos;
    } else if (t1.flag) {
      t0.position = t1.position;
    } else {
      // Without a transient, position holds the split decision, so the maximum splits the frame as
      // soon as one channel asks for it.
      t0.position = t1.position = std::max(t0.position, t1.position);
    }
  }
  frameGridGenerate(&c0->grid, c0->tran);
  if (enc->stereoMode == 2) {
    // The generator of c1 does not run in this mode, so it is given the result that
    // estimateChannel will read.
    c1->grid.fields = c0->grid.fields;
    c1->grid.info = c0->grid.info;
  } else {
    frameGridGenerate(&c1->grid, c1->tran);
  }
  // Room for two noise envelopes, each row kMaxNoiseBands apart however many bands are in use.
  float n0[2 * kMaxNoiseBands], n1[2 * kMaxNoiseBands];
  estimateChannel(enc, c0, n0);
  estimateChannel(enc, c1, n1);
  int mode = enc->stereoMode;
  // Different grids rule out coupling for this frame only; stereoMode keeps its value and the next
  // frame may try again.
  if (mode == 3 && !sameGrid(*c0, *c1)) mode = 1;
  const int previous = enc->header.previousCoupling;
  int coupling = 0;
  if (mode == 2) {
    codeCoupled(enc, c0, c1, n0, n1);
    coupling = 1;
  } else if (mode == 1) {
    // After a coupled frame the history holds levels and balances, which are no base for left and
    // right deltas.
    if (previous) {
      forgetPrevious(c0);
      forgetPrevious(c1);
    }
    codeLeftRight(enc, c0, n0);
    codeLeftRight(enc, c1, n1);
  } else {
    // Both attempts must start from the same coder state, and the first result must survive the
    // second, hence two snapshots per channel.
    CodedState before0, before1, lr0, lr1;
    save(*c0, &before0);
    save(*c1, &before1);
    if (previous) {
      forgetPrevious(c0);
      forgetPrevious(c1);
    }
    codeLeftRight(enc, c0, n0);
    codeLeftRight(enc, c1, n1);
    SbrBits count;
    // Writing the whole element into a scratch buffer gives the exact cost, including the grid and
    // direction bits.
    sbrWriteChannelPair(&count, *c0, *c1, enc->tables, 0);
    const int lrBits = count.bits;
    save(*c0, &lr0);
    save(*c1, &lr1);
    // Brings back the history from before the frame, including the valid flags that may have been
    // cleared for the first attempt.
    restore(c0, before0);
    restore(c1, before1);
    // The mirror of the case above: only a coupled frame before this one leaves a history that
    // coupled deltas can use.
    if (!previous) {
      forgetPrevious(c0);
      forgetPrevious(c1);
    }
    codeCoupled(enc, c0, c1, n0, n1);
    SbrBits coupledCount;
    sbrWriteChannelPair(&coupledCount, *c0, *c1, enc->tables, 1);
    // A tie goes to separate coding. When coupling wins, its values and history are already in the
    // channels and nothing needs restoring.
    if (coupledCount.bits < lrBits) {
      coupling = 1;
    } else {
      restore(c0, lr0);
      restore(c1, lr1);
    }
  }
  enc->header.coupling = coupling;
  // Both counters move together: a time-coded first envelope in either channel advances them, and
  // otherwise both return to 0. The counter tells the envelope coder how long time coding has been
  // running.
  const bool timeCoded = c0->envDir[0] || c1->envDir[0];
  c0->timeCounter = timeCoded ? c0->timeCounter + 1 : 0;
  c1->timeCounter = timeCoded ? c1->timeCounter + 1 : 0;
  sbrWriteChannelPair(data, *c0, *c1, enc->tables, coupling);
  data->put(0, 1);  // bs_extended_data
}

// The one-channel path has no coding choice to make. Unlike processPair it leaves the extension
// bit to sbrEncodeFrame, because parametric stereo data may follow.
void processSingle(SbrEncoder* enc, SbrBits* data) {
  SbrChannel* ch = enc->channels[0].get();
  frameGridGenerate(&ch->grid, ch->tran);
  float noise[2 * kMaxNoiseBands];
  estimateChannel(enc, ch, noise);
  codeLeftRight(enc, ch, noise);
  ch->timeCounter = ch->envDir[0] ? ch->timeCounter + 1 : 0;
  sbrWriteSingleChannel(data, *ch, enc->tables);
}

}  // namespace

const SbrTuningRow* sbrTuningRows(int* count) {
  *count = static_cast<int>(sizeof kTuning / sizeof kTuning[0]);
  return kTuning;
}

// The rate range includes from but not below: mono at 24000 Hz and 22000 bit/s picks the row
// starting at 22000, not the one ending there. Returns null when no row fits; the result points
// into the static table and must not be freed.
const SbrTuningRow* sbrTuningRow(int channels, int coreRate, int bitRate) {
  for (const SbrTuningRow& r : kTuning)
    if (r.channels == channels && r.coreRate == coreRate && r.from <= bitRate && bitRate < r.below) return &r;
  return nullptr;
}

// Resets the whole config first, so any settings made earlier are lost. Call it before
// sbrConfigFromTuning, which looks up its row by the channels and rates stored here.
void sbrConfigDefaults(SbrConfig* c, int bitRate, int channels, int coreRate, bool ps) {
  *c = SbrConfig{};
  c->bitRate = bitRate;
  c->numChannels = channels;
  c->coreSampleRate = coreRate;
  c->harmonicsEnvCompensation = bitRate <= 20000 ? 0 : 1;
  c->lowBitRateNoise = bitRate <= 20000 ? 1 : 0;
  c->psEnable = ps ? 1 : 0;
  if (ps) c->psMode = bitRate <= 20999 ? 0x20000 : 0;
}

// Returns false and leaves the config unchanged when the table has no row for its channels, core
// rate and bit rate.
bool sbrConfigFromTuning(SbrConfig* c) {
  const SbrTuningRow* r = sbrTuningRow(c->numChannels, c->coreSampleRate, c->bitRate);
  if (!r) return false;
  c->startFreq = r->startFreq;
  c->stopFreq = r->stopFreq;
  c->noiseBands = r->noiseBands;
  c->freqScale = r->freqScale;
  c->noiseFloorOffset = r->noiseFloorOffset;
  c->stereoMode = r->stereoMode;
  c->noiseMaxLevel = 0;
  return true;
}

// Set-up runs in order of need: rates and header values, then the frequency tables, then the
// channels that read them. Returns 1 on bad settings or failed allocation; whatever was allocated
// by then stays owned by enc until sbrEncoderClose or another open.
int sbrEncoderOpen(SbrEncoder* enc, const SbrConfig& c, int* crossoverFrequency) {
  if (c.numChannels < 1 || c.numChannels > 2) return 1;
  for (auto& ch : enc->channels) {
    // The nothrow form yields null instead of an exception, so running out of memory ends in the
    // return code. Each slot is allocated even for mono, but only numChannels of them are set up.
    ch.reset(new (std::nothrow) SbrChannel());
    if (!ch) return 1;
  }
  enc->numChannels = c.numChannels;
  enc->stereoMode = c.numChannels == 2 ? c.stereoMode : 0;
  // A core rate up to 24000 Hz runs SBR at twice that rate, for example 24000 under 48000.
  enc->header.dualRate = c.coreSampleRate <= 24000 ? 1 : 0;
  enc->sbrRate = enc->header.dualRate ? 2 * c.coreSampleRate : c.coreSampleRate;
  enc->frameCounter = 0;
  // A stream joined mid-way (HLS) needs a header now and then, so a period of 0 keeps the default.
  const int periodMs = c.headerPeriodMs > 0 ? c.headerPeriodMs : kDefaultHeaderPeriodMs;
  // Converts the period to whole frames of 2048 samples: 500 ms at 48000 Hz is 11.7, cut to 11.
  // The minimum of 1 also keeps the modulo in sbrEncodeFrame from dividing by zero.
  enc->headerPeriod = std::max(1, static_cast<int>(periodMs * 0.001 * enc->sbrRate / 2048));
  enc->crcFlag = c.crcFlag;
  enc->harmonicsEnvCompensation = c.harmonicsEnvCompensation;
  SbrHeaderData& h = enc->header;
  h.ampRes = c.ampRes;
  h.startFreq = c.startFreq;
  h.stopFreq = c.stopFreq;
  h.xoverBand = 0;
  h.freqScale = c.freqScale;
  h.alterScale = c.alterScale;
  h.noiseBands = c.noiseBands;
  h.limiterBands = c.limiterBands;
  h.limiterGains = c.limiterGains;
  h.interpolFreq = c.interpolFreq;
  h.smoothingMode = c.smoothingMode;
  // The optional header groups cost bits, so they are sent only when a value differs from the
  // decoder's defaults.
  h.extra1 = c.freqScale != 2 || c.alterScale != 1 || c.noiseBands != 2;
  h.extra2 = c.limiterBands != 2 || c.limiterGains != 2 || c.interpolFreq != 1 || c.smoothingMode != 0;
  if (sbrFreqTablesBuild(&enc->tables, enc->sbrRate, enc->header.dualRate != 0, c.startFreq, c.stopFreq, c.freqScale,
                         c.alterScale, c.noiseBands) != 0)
    return 1;
  for (int i = 0; i < enc->numChannels; ++i)
    if (channelOpen(enc, c, enc->channels[i].get()) != 0) return 1;
  if (c.psEnable) {
    enc->ps.reset(new (std::nothrow) PsEncoder());
    enc->psSecondQmf.reset(new (std::nothrow) QmfAnalysis());
    enc->psSecondSlots.reset(new (std::nothrow) QmfSlots());
    enc->psSynthesis.reset(new (std::nothrow) QmfSynthesis32());
    if (!enc->ps || !enc->psSecondQmf || !enc->psSecondSlots || !enc->psSynthesis) return 1;
    psEncoderOpen(enc->ps.get(), c.psMode);
  }
  // -1 means that no SBR data is held back yet for parametric stereo.
  enc->heldHeaderBits = -1;
  enc->lastPayloadBytes = 0;
  // A QMF band is sbrRate / 128 wide. The expression computes twice the start frequency and halves
  // it with rounding: k0 = 20 at 48000 Hz gives 15000, then 7500 Hz.
  enc->crossoverFrequency = (enc->tables.k0 * enc->sbrRate / 64 + 1) / 2;
  if (crossoverFrequency) *crossoverFrequency = enc->crossoverFrequency;
  return 0;
}

// Wraps the frame data as an extension payload: 4-bit type, optional CRC, body and padding to a
// whole byte. Returns the size in bytes, or 0 when the payload is dropped. The payload buffer
// needs room for kSbrPayloadBytes, and null gives just the size.
int sbrFinishPayload(SbrEncoder* enc, const SbrBits& data, uint8_t* payload) {
  SbrBits out;
  out.put(enc->crcFlag ? 14 : 13, 4);  // EXT_SBR_DATA(_CRC)
  const int crcAt = out.bits;
  // Reserves the CRC field with zeros, since its value depends on the body and padding that come
  // after it.
  if (enc->crcFlag) out.put(0, 10);
  const int bodyStart = out.bits;
  out.append(data);
  // Pads to a byte boundary: 13 bits get 3 more. The outer modulo makes it 0 rather than 8 when
  // already aligned.
  out.put(0, (8 - out.bits % 8) % 8);
  if (enc->crcFlag) {
    const uint16_t crc = sbrCrc10(out.data, bodyStart, out.bits - bodyStart);
    // Patches the CRC into the reserved field, highest bit first. The field starts at bit 4, so i
    // = 0 lands in byte 0 with mask 0x08 and i = 4 in byte 1 with mask 0x80.
    for (int i = 0; i < 10; ++i) {
      const int bit = crcAt + i;
      const uint8_t mask = static_cast<uint8_t>(1u << (7 - (bit & 7)));
      if ((crc >> (9 - i)) & 1u)
        out.data[bit >> 3] |= mask;
      else
        out.data[bit >> 3] = static_cast<uint8_t>(out.data[bit >> 3] & ~mask);
    }
  }
  int bytes = out.bits / 8;
  // A bit count that reaches the capacity of the buffer is treated as overflow, as the data may be
  // incomplete.
  if (bytes > kSbrPayloadBytes || data.bits >= static_cast<int>(sizeof data.data) * 8) {
    // Dropped: later time-direction deltas must not refer to values no decoder received.
    bytes = 0;
    for (int i = 0; i < enc->numChannels; ++i) forgetPrevious(enc->channels[i].get());
  }
  enc->lastPayloadBytes = bytes;
  if (payload && bytes > 0) std::memcpy(payload, out.data, static_cast<size_t>(bytes));
  return bytes;
}

// Encodes one frame of 2048 samples per channel: QMF analysis, optional stereo downmix, detectors,
// coding, then the payload. Input is interleaved with step floats between samples of a channel,
// and null stands for silence. With parametric stereo the second input channel is read too, and
// downmix receives 1024 mono samples at half rate.
int sbrEncodeFrame(SbrEncoder* enc, const float* input, float* downmix, int step, int* payloadBytes, uint8_t* payload) {
  // The counter is 0 after opening, so the first frame carries a header, and then one frame in
  // each headerPeriod does.
  enc->sendHeader = enc->frameCounter == 0;
  enc->frameCounter = (enc->frameCounter + 1) % enc->headerPeriod;
  for (int i = 0; i < enc->numChannels; ++i)
    qmfAnalysisFrame(&enc->channels[i]->qmf, input ? input + i : nullptr, step, &enc->channels[i]->slots);
  if (enc->ps) {
    qmfAnalysisFrame(enc->psSecondQmf.get(), input ? input + 1 : nullptr, step, enc->psSecondSlots.get());
    // Replaces the slots of channel 0 with the downmix. It must run before the synthesis and
    // before analyseChannel, so that the SBR parameters describe the same mono signal that is
    // returned in downmix.
    psEncodeFrame(enc->ps.get(), &enc->channels[0]->slots, *enc->psSecondSlots);
    if (downmix) qmfSynthesis32Frame(enc->psSynthesis.get(), enc->channels[0]->slots, downmix);
  }
  for (int i = 0; i < enc->numChannels; ++i) analyseChannel(enc, enc->channels[i].get());

  SbrBits data;
  data.put(enc->sendHeader ? 1 : 0, 1);
  if (enc->sendHeader) sbrWriteHeader(&data, enc->header);
  if (enc->numChannels == 2)
    processPair(enc, &data);
  else
    processSingle(enc, &data);

  if (enc->ps) {
    const int psBits = psWriteData(enc->ps.get(), enc->sendHeader != 0);
    // Without parametric stereo bits the frame goes out with its own SBR data and a cleared
    // extension flag.
    if (psBits <= 0) {
      data.put(0, 1);
    } else {
      // The PS parameters describe the frame before, so the payload carries the SBR data held
      // back from the frame before as well.
      if (enc->heldHeaderBits >= 0)
        std::swap(data, enc->heldData);
      else
        enc->heldData = data;
      // Marks heldData as filled. The first such frame sends its own data and keeps a copy; from
      // then on the swap sends the older data and holds the newer.
      enc->heldHeaderBits = 0;
      // Size of the extension in whole bytes, counting the 2-bit id: 35 bits of stereo data make
      // 37, so 5 bytes.
      const int bytes = (psBits + 2 + 7) / 8;
      data.put(1, 1);
      // The 4-bit size can state up to 14 bytes. The value 15 announces another 8 bits with the
      // remainder, so 20 bytes are sent as 15 and 5.
      if (bytes > 14) {
        data.put(15, 4);
        data.put(static_cast<uint32_t>(bytes - 15), 8);
      } else {
        data.put(static_cast<uint32_t>(bytes), 4);
      }
      data.put(2, 2);  // EXTENSION_ID_PS
      data.append(enc->ps->bits);
      // Fills up the announced bytes: with 35 bits of stereo data, 40 - 2 - 35 = 3 zero bits.
      data.put(0, 8 * bytes - 2 - psBits);
    }
  } else if (enc->numChannels == 1) {
    data.put(0, 1);  // bs_extended_data
  }

  const int bytes = sbrFinishPayload(enc, data, payload);
  if (payloadBytes) *payloadBytes = bytes;

  for (int i = 0; i < enc->numChannels; ++i) {
    SbrChannel* ch = enc->channels[i].get();
    // Makes the new frame the previous one for the next call. The old rows move up to 16..31,
    // where analyseChannel overwrites them.
    for (int r = 0; r < 16; ++r) std::swap(ch->rows[r], ch->rows[16 + r]);
  }
  // processPair compares against this in the next frame to tell whether the coder history is
  // coupled or not.
  enc->header.previousCoupling = enc->header.coupling;
  return 0;
}

// Besides freeing memory, this clears ps, whose presence switches on the parametric stereo path.
// sbrEncoderOpen sets it only when enabled, so reopening without closing could leave an earlier
// one active. Works after a failed open too, since resetting an empty pointer does nothing.
void sbrEncoderClose(SbrEncoder* enc) {
  for (auto& ch : enc->channels) ch.reset();
  enc->ps.reset();
  enc->psSecondQmf.reset();
  enc->psSecondSlots.reset();
  enc->psSynthesis.reset();
}

}  // namespace aacenc
