// SBR and PS building blocks: the transcribed codebooks, the band tables, the QMF banks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "aacenc/heaac.h"
#include "sbr/sbr.h"
#include "sbr/ps_encoder.h"
#include "sbr/sbr_encoder.h"
#include "sbr/sbr_tables.h"

using namespace aacenc;

namespace {

// The two checks complete each other: a full Kraft sum leaves no bit pattern without a code, and
// the prefix test makes sure that no pattern has two readings.
TEST(SbrTables, EveryCodebookIsACompletePrefixCode) {
  for (int b = 0; b < kSbrBookCount; ++b) {
    const SbrCodebook& book = kSbrBooks[b];
    // Kraft sum of exactly 1, in integer arithmetic over the longest code.
    uint64_t sum = 0;
    // A code of b bits takes 2^(20-b) of the 2^20 patterns. Lengths 1, 2, 2 would give 524288 +
    // 262144 + 262144 = 1048576, a complete book. The shift needs lengths of at most 20.
    for (int i = 0; i < book.size(); ++i) sum += uint64_t{1} << (20 - book.bits[i]);
    EXPECT_EQ(sum, uint64_t{1} << 20) << "book " << b;
    for (int i = 0; i < book.size(); ++i) {
      EXPECT_LT(book.codes[i], 1u << book.bits[i]) << b << ":" << i;
      for (int j = 0; j < book.size(); ++j) {
        // Shorter codes are skipped here because the pair is compared when the roles of i and j
        // are exchanged.
        if (i == j || book.bits[j] < book.bits[i]) continue;
        // Cutting the longer code down to the length of the shorter one leaves its prefix; if they
        // were equal, a decoder would stop too early.
        EXPECT_NE(book.codes[j] >> (book.bits[j] - book.bits[i]), book.codes[i]) << b << ":" << i << "," << j;
      }
    }
    // The zero delta has the shortest code of its book.
    for (int i = 0; i < book.size(); ++i) EXPECT_GE(book.bits[i], book.bits[book.largest]) << b;
  }
}

TEST(SbrTables, QmfWindowKeepsTheBlockSignPattern) {
  // Unfolded by the block signs the prototype is smooth and symmetric about 320.
  auto smooth = [](int n) { return qmfWindowCoefficient(n) * ((n / 128) % 2 ? -1.0f : 1.0f); };
  // Position 320 is its own mirror and 0 would pair with 640, past the window, so the loop covers
  // 1 to 319.
  for (int n = 1; n < 320; ++n) EXPECT_FLOAT_EQ(smooth(n), smooth(640 - n)) << n;
  EXPECT_FLOAT_EQ(qmfWindowCoefficient(0), 0.0f);
  EXPECT_FLOAT_EQ(qmfWindowCoefficient(320), 0.85373856f);
  // Position 384 lies in block 3, an odd one, so the stored value is negative; its mirror 256 lies
  // in block 2 and is positive.
  EXPECT_FLOAT_EQ(qmfWindowCoefficient(384), -0.3611589903f);
}

// The arguments 12 and 9 are the start and stop indices as sent in the header, not bands or
// frequencies; the tables turn them into QMF bands 23 and 47. The last argument is the number of
// noise bands.
TEST(SbrFreqTables, WorkedExampleAt44100) {
  SbrFreqTables t;
  ASSERT_EQ(sbrFreqTablesBuild(&t, 44100, false, 12, 9, 2, 1, 3), 0);
  EXPECT_EQ(t.k0, 23);
  EXPECT_EQ(t.k2, 47);
  const std::vector<int> master = {23, 24, 26, 28, 30, 32, 35, 38, 41, 44, 47};
  ASSERT_EQ(t.numMaster, 10);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(t.master[i], master[i]) << i;
  // With an even count of 10 bands, the low-resolution borders are every second master border:
  // entries 0, 2, 4, 6, 8 and 10.
  const std::vector<int> low = {23, 26, 30, 35, 41, 47};
  ASSERT_EQ(t.numLow, 5);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(t.low[i], low[i]) << i;
  ASSERT_EQ(t.numNoise, 3);
  // Noise borders are picked from the low-resolution ones, here entries 0, 1, 3 and 5, so a noise
  // band never splits a low band.
  const std::vector<int> noise = {23, 26, 35, 47};
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(t.noise[i], noise[i]) << i;
  // The lower edge of band k0 in Hz: 64 bands share half the sampling rate, so 23 * 44100 / 64 =
  // 15848, and half of that, rounded, is 7924. The encoder reports the same crossover for this
  // setup.
  EXPECT_EQ((t.k0 * 44100 / 64 + 1) / 2, 7924);
}

TEST(SbrFreqTables, StopLimitsOddBandsAndDecoderLimits) {
  // Stop index 15 asks for three times the start band; 3 * 23 = 69 exceeds the 64 QMF bands and is
  // cut to 64.
  EXPECT_EQ(sbrStopBand(44100, 15, 23), 64);
  SbrFreqTables t;
  // Every table is strictly increasing and ends at k2; an odd high count keeps high[0].
  for (int rate : {16000, 22050, 24000, 32000, 44100, 48000})
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop)
        for (int scale = 0; scale < 4; ++scale) {
          // Many of the 6144 combinations are not legal. A refusal is a valid answer, so the
          // checks below apply only to tables that were built.
          if (sbrFreqTablesBuild(&t, rate, rate <= 24000, start, stop, scale, 1, 2) != 0) continue;
          EXPECT_LE(t.k2 - t.k0, sbrMaxBandSpan(rate));
          EXPECT_LE(t.numNoise, 5);
          for (int i = 0; i < t.numMaster; ++i) ASSERT_LT(t.master[i], t.master[i + 1]);
          EXPECT_EQ(t.master[t.numMaster], t.k2);
          EXPECT_EQ(t.low[t.numLow], t.k2);
          // With an odd count the first low band is a single high band and the others are pairs:
          // five high bands give low borders at high borders 0, 1, 3 and 5.
          if (t.numHigh % 2) {
            EXPECT_EQ(t.low[1], t.high[1]);
          }
        }
  // 44100 Hz allows at most 35 SBR bands: start 0 (k0 = 8) to stop 13 (k2 = 64) is refused.
  EXPECT_NE(sbrFreqTablesBuild(&t, 44100, false, 0, 13, 2, 1, 2), 0);
}

// Forty sines of random frequency and phase, repeatable through the seed. Frequencies stay below
// 0.22 cycles per sample, under the 0.25 where the half-rate output of the 32-band synthesis ends,
// so no part of the signal is lost by design.
std::vector<float> lowBandNoise(size_t n, unsigned seed) {
  std::vector<float> x(n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (int h = 0; h < 40; ++h) {
    const double f = u(rng) * 0.22, ph = u(rng) * 6.28;
    for (size_t i = 0; i < n; ++i) x[i] += static_cast<float>(1000 * std::sin(2 * M_PI * f * i + ph));
  }
  return x;
}

TEST(SbrQmf, AnalysisThenSynthesisReturnsTheLowHalfAtUnityGain) {
  const int frames = 6;
  std::vector<float> x = lowBandNoise(2048 * frames, 1);
  auto a = std::make_unique<QmfAnalysis>();
  auto s = std::make_unique<QmfSynthesis32>();
  auto slots = std::make_unique<QmfSlots>();
  std::vector<float> y(1024 * frames);
  for (int f = 0; f < frames; ++f) {
    // Each pass takes 2048 input samples and gives back 1024. Both banks keep their filter history
    // between passes, so the same two objects must serve all frames in order.
    qmfAnalysisFrame(a.get(), &x[2048 * f], 1, slots.get());
    qmfSynthesis32Frame(s.get(), *slots, &y[1024 * f]);
  }
  // The two banks delay by 577 samples of the input rate.
  double err = 0, energy = 0;
  // Starting at 1000 skips the build-up of the filters and also keeps the index 2 * i - 577 from
  // going negative.
  for (int i = 1000; i < 1024 * frames; ++i) {
    const double r = y[i] - x[2 * i - 577];
    err += r * r;
    energy += double(x[2 * i - 577]) * x[2 * i - 577];
  }
  // The limit covers gain as well as shape: a gain wrong by 1 % would alone leave an error of -40
  // dB and fail.
  EXPECT_LT(10 * std::log10(err / energy), -50.0);
}

TEST(SbrQmf, SilenceGivesZeroAndInterleaveTwoPicksItsChannel) {
  auto a = std::make_unique<QmfAnalysis>();
  auto slots = std::make_unique<QmfSlots>();
  // A null input stands for a frame of silence, so a new filter bank must give exact zeros.
  qmfAnalysisFrame(a.get(), nullptr, 1, slots.get());
  for (int s = 0; s < kQmfSlots; ++s)
    for (int k = 0; k < kQmfBands; ++k) ASSERT_EQ(slots->re[s][k], 0.0f);
  // A tone on the odd positions only lands in the band of its frequency for channel 1.
  std::vector<float> inter(4096);
  // Band k covers k/128 to (k+1)/128 cycles per sample, so 10.5/128 is the middle of band 10, away
  // from both neighbours.
  for (int i = 0; i < 2048; ++i) inter[2 * i + 1] = static_cast<float>(1000 * std::sin(2 * M_PI * (10.5 / 128) * i));
  auto b = std::make_unique<QmfAnalysis>();
  // Read from position 0 with a stride of 2, the input is all zeros, and this bank has seen only
  // silence so far. The energy must therefore be exactly 0; anything else would be leakage from
  // the other channel.
  qmfAnalysisFrame(a.get(), inter.data(), 2, slots.get());
  float e0 = 0;
  for (int k = 0; k < kQmfBands; ++k) e0 += slots->re[20][k] * slots->re[20][k];
  EXPECT_EQ(e0, 0.0f);
  // The channel is chosen by the start pointer. The last sample read is 1 + 2 * 2047 = 4095, the
  // end of the vector. A second bank is used so that the history of the first does not matter.
  qmfAnalysisFrame(b.get(), inter.data() + 1, 2, slots.get());
  float energies[kSbrSlots][kQmfBands];
  qmfSubbandEnergies(*slots, energies);
  int peak = 0;
  for (int k = 1; k < kQmfBands; ++k)
    if (energies[10][k] > energies[10][peak]) peak = k;
  EXPECT_EQ(peak, 10);
}

}  // namespace

namespace {

// A reader of the SBR payload bits, most significant bit first.
struct PayloadReader {
  const uint8_t* data;
  int size;
  int pos = 0;
  // Reading past the end yields zeros while the position still advances, so a payload that is too
  // short fails a comparison instead of reading outside the buffer. For a first byte of 0xd8,
  // get(4) gives 13 and then get(1) gives 1.
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos)
      v = (v << 1) | ((pos >> 3) < size ? (data[pos >> 3] >> (7 - (pos & 7))) & 1u : 0);
    return v;
  }
};

// One block holds 2048 samples for each of two interleaved channels. The tests of one-channel
// encoders pass the same layout, with a stride of 2.
std::vector<float> noiseBlock(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0, 3000);
  std::vector<float> v(4096);
  for (float& x : v) x = n(rng);
  return v;
}

// An SBR encoder opened from its tuning row; `adjust` may change the configuration first.
template <typename Adjust>
std::unique_ptr<SbrEncoder> openSbr(int bitRate, int channels, int coreRate, bool ps, Adjust adjust) {
  SbrConfig config;
  sbrConfigDefaults(&config, bitRate, channels, coreRate, ps);
  // EXPECT is used because ASSERT can only return from a function without a result; a failure is
  // recorded and the encoder is still returned.
  EXPECT_TRUE(sbrConfigFromTuning(&config));
  // The adjustment runs after the tuning row has been applied, otherwise the row could overwrite
  // it.
  adjust(&config);
  auto enc = std::make_unique<SbrEncoder>();
  EXPECT_EQ(sbrEncoderOpen(enc.get(), config, nullptr), 0);
  return enc;
}

std::unique_ptr<SbrEncoder> openSbr(int bitRate, int channels, int coreRate, bool ps) {
  return openSbr(bitRate, channels, coreRate, ps, [](SbrConfig*) {});
}

TEST(SbrTuning, EveryRowOpensAndItsHeaderCarriesTheRow) {
  int count = 0;
  const SbrTuningRow* rows = sbrTuningRows(&count);
  // The exact count makes a row that was lost or added by accident show up; it has to change
  // together with the table.
  ASSERT_EQ(count, 52);
  for (int i = 0; i < count; ++i) {
    const SbrTuningRow& row = rows[i];
    // A row covers rates from `from` up to but not including `below`, so these are its lowest and
    // highest rates.
    for (int bitRate : {row.from, row.below - 1}) {
      // The first matching row wins: skip a rate an earlier row already covers.
      if (sbrTuningRow(row.channels, row.coreRate, bitRate) != &row) continue;
      SCOPED_TRACE(testing::Message() << row.channels << " ch " << row.coreRate << " Hz " << bitRate);
      SbrConfig config;
      sbrConfigDefaults(&config, bitRate, row.channels, row.coreRate, false);
      ASSERT_TRUE(sbrConfigFromTuning(&config));
      auto enc = std::make_unique<SbrEncoder>();
      int crossover = 0;
      ASSERT_EQ(sbrEncoderOpen(enc.get(), config, &crossover), 0);
      EXPECT_GT(crossover, 0);
      const std::vector<float> in = noiseBlock(static_cast<unsigned>(i));
      uint8_t payload[kSbrPayloadBytes];
      int bytes = 0;
      ASSERT_EQ(sbrEncodeFrame(enc.get(), in.data(), nullptr, 2, &bytes, payload), 0);
      ASSERT_GT(bytes, 2);
      // The reads below follow the order of the header fields in the stream, so one field of the
      // wrong width would shift every later value.
      PayloadReader r{payload, bytes};
      EXPECT_EQ(r.get(4), 13u);  // EXT_SBR_DATA
      EXPECT_EQ(r.get(1), 1u);   // the first frame sends a header
      EXPECT_EQ(r.get(1), 1u);   // bs_amp_res
      EXPECT_EQ(r.get(4), static_cast<uint32_t>(row.startFreq));
      EXPECT_EQ(r.get(4), static_cast<uint32_t>(row.stopFreq));
      EXPECT_EQ(r.get(3), 0u);  // bs_xover_band
      EXPECT_EQ(r.get(2), 0u);
      // Without the extra fields a decoder assumes a frequency scale of 2 and 2 noise bands, so
      // they have to be sent as soon as a row differs in either.
      const bool extra1 = row.freqScale != 2 || row.noiseBands != 2;
      EXPECT_EQ(r.get(1), extra1 ? 1u : 0u);
      EXPECT_EQ(r.get(1), 0u);
      if (extra1) {
        EXPECT_EQ(r.get(2), static_cast<uint32_t>(row.freqScale));
        EXPECT_EQ(r.get(1), 1u);
        EXPECT_EQ(r.get(2), static_cast<uint32_t>(row.noiseBands));
      }
      // The interface opens the AAC core behind every row as well.
      brolHEAACConfig cfg;
      // The interface is given the full output rate, twice the core rate, and initialisation
      // writes the core rate back into the configuration.
      cfg.sampleRate = static_cast<uint32_t>(2 * row.coreRate);
      cfg.channels = static_cast<uint16_t>(row.channels);
      cfg.bitRate = static_cast<uint32_t>(bitRate);
      cfg.profile = 1;
      EXPECT_EQ(brolHEAACEncodeInit(&cfg), 0);
      EXPECT_EQ(cfg.sampleRate, static_cast<uint32_t>(row.coreRate));
      brolHEAACEncodeClose(&cfg);
    }
  }
  // The upper limit is exclusive: 16000 bit/s still finds the mono row that begins at 11000, and
  // one bit per second more finds none. A lookup without a match gives a null pointer, not the
  // nearest row.
  EXPECT_EQ(sbrTuningRow(1, 8000, 16000)->from, 11000);
  EXPECT_EQ(sbrTuningRow(1, 8000, 16001), nullptr);
  EXPECT_EQ(sbrTuningRow(2, 12000, 32000), nullptr);
}

TEST(SbrTuning, StereoRowAt44100And48kSendsTheExtraHeaderFields) {
  const SbrTuningRow* row = sbrTuningRow(2, 22050, 48000);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->startFreq, 12);
  EXPECT_EQ(row->stopFreq, 9);
  EXPECT_EQ(row->noiseBands, 3);
  SbrConfig config;
  sbrConfigDefaults(&config, 48000, 2, 22050, false);
  sbrConfigFromTuning(&config);
  auto enc = std::make_unique<SbrEncoder>();
  int crossover = 0;
  ASSERT_EQ(sbrEncoderOpen(enc.get(), config, &crossover), 0);
  // Start 12, stop 9 and 3 noise bands are the inputs of the worked table example, so the
  // crossover must be the same 7924 Hz.
  EXPECT_EQ(crossover, 7924);
  EXPECT_EQ(enc->header.extra1, 1);
  // The period is kept in frames and rounded down: a frame of 2048 samples lasts 46.4 ms, and 500
  // / 46.4 = 10.8 becomes 10.
  EXPECT_EQ(enc->headerPeriod, 10);  // 500 ms at 44100 Hz
}

TEST(SbrTuning, HeaderRepeatsEvenWithAPeriodOfZero) {
  auto enc = openSbr(24000, 1, 24000, false, [](SbrConfig* c) { c->headerPeriodMs = 0; });
  int headers = 0;
  for (int f = 0; f < 40; ++f) {
    const std::vector<float> in = noiseBlock(static_cast<unsigned>(f));
    uint8_t payload[kSbrPayloadBytes];
    int bytes = 0;
    sbrEncodeFrame(enc.get(), in.data(), nullptr, 2, &bytes, payload);
    ASSERT_GT(bytes, 0);
    PayloadReader r{payload, bytes};
    // Skips the extension type so that the next bit is the header flag.
    r.get(4);
    headers += static_cast<int>(r.get(1));
  }
  // The first frame always carries a header, so a count of at least 3 shows that it is repeated.
  // Without repeats, a decoder that joins later could not start.
  EXPECT_GE(headers, 3);
}

TEST(SbrGrid, TransientAtFiveThenAStationaryFrame) {
  FrameGridGenerator g;
  frameGridOpen(&g, 1, 2, 0, 1);
  frameGridGenerate(&g, TransientInfo{0, 0});
  EXPECT_EQ(g.fields.frameClass, kFixFix);
  EXPECT_EQ(g.info.nEnv, 1);
  frameGridGenerate(&g, TransientInfo{5, 1});
  EXPECT_EQ(g.fields.frameClass, kFixVar);
  // Borders are in slots of a 16-slot frame. Position 5 means an onset at slot 5 + 4 = 9, where
  // the second envelope starts; the last border, 19, reaches 3 slots into the next frame.
  const std::vector<int> borders = {0, 9, 11, 15, 19};
  ASSERT_EQ(g.info.nEnv, 4);
  for (int e = 0; e <= 4; ++e) EXPECT_EQ(g.info.borders[e], borders[e]) << e;
  EXPECT_EQ(g.fields.end - 16, 3);
  EXPECT_EQ(g.fields.pointer, 4);
  // The pointer counts back from the end: 4 envelopes + 1 - 4 = 1, the envelope that starts at
  // slot 9.
  EXPECT_EQ(g.info.transientEnv, 1);
  ASSERT_EQ(g.numCarried, 2);
  // Carried borders are already in slots of the next frame: the end at 19 becomes 19 - 16 = 3. The
  // next frame has to start there, or the two grids would overlap or leave a gap.
  EXPECT_EQ(g.carried[0], 3);
  EXPECT_EQ(g.carried[1], 7);
  // Even without a transient this frame cannot be FIXFIX, because its start is fixed at slot 3 by
  // the one before. Only the frame after it is free again.
  frameGridGenerate(&g, TransientInfo{0, 0});
  EXPECT_EQ(g.fields.frameClass, kVarFix);
  const std::vector<int> next = {3, 7, 16};
  ASSERT_EQ(g.info.nEnv, 2);
  for (int e = 0; e <= 2; ++e) EXPECT_EQ(g.info.borders[e], next[e]) << e;
  frameGridGenerate(&g, TransientInfo{0, 0});
  EXPECT_EQ(g.fields.frameClass, kFixFix);
}

TEST(SbrGrid, EveryTransientSequenceGivesAGridADecoderAccepts) {
  // Consecutive transients (FIXVAR then VARVAR) at every pair of positions.
  for (int a = 0; a < 16; ++a)
    for (int b = 0; b < 16; ++b) {
      FrameGridGenerator g;
      frameGridOpen(&g, 1, 2, 0, 1);
      // The closing frame without a transient checks that whatever the second one carried over can
      // still be finished.
      for (const TransientInfo& t : {TransientInfo{a, 1}, TransientInfo{b, 1}, TransientInfo{0, 0}}) {
        frameGridGenerate(&g, t);
        const SbrGridFields& f = g.fields;
        const SbrFrameInfo& info = g.info;
        SCOPED_TRACE(testing::Message() << a << "," << b << " class " << f.frameClass);
        ASSERT_GE(info.nEnv, 1);
        ASSERT_LE(info.nEnv, 5);
        // The counts and relative borders travel in two-bit fields, which limits counts to 0-3 and
        // distances to 2, 4, 6 or 8 slots. A grid outside these limits could not be written to the
        // stream.
        ASSERT_LE(f.numRelLeft, 3);
        ASSERT_LE(f.numRelRight, 3);
        EXPECT_GE(f.start, 0);
        EXPECT_LE(f.start, 3);
        if (f.frameClass == kFixVar || f.frameClass == kVarVar) {
          EXPECT_GE(f.end, 16);
          EXPECT_LE(f.end, 19);
        }
        for (int i = 0; i < f.numRelLeft; ++i)
          EXPECT_TRUE(f.relLeft[i] % 2 == 0 && f.relLeft[i] >= 2 && f.relLeft[i] <= 8);
        for (int i = 0; i < f.numRelRight; ++i)
          EXPECT_TRUE(f.relRight[i] % 2 == 0 && f.relRight[i] >= 2 && f.relRight[i] <= 8);
        for (int e = 0; e < info.nEnv; ++e) EXPECT_LT(info.borders[e], info.borders[e + 1]);
        EXPECT_LE(f.pointer, info.nEnv + 1);
      }
    }
}

TEST(SbrTransient, SilenceNeverTriggersAndAClickDoes) {
  TransientDetector d;
  transientDetectorOpen(&d, 44100, 48000, 48000, 13000);
  float store[32][kQmfBands] = {};
  const float* rows[32];
  // The rows point into store, so changing store later changes what the detector sees without
  // setting up the pointers again.
  for (int r = 0; r < 32; ++r) rows[r] = store[r];
  TransientInfo info;
  for (int f = 0; f < 3; ++f) {
    transientDetect(&d, rows, &info);
    EXPECT_EQ(info.flag, 0);
  }
  // More silent frames come first, so the onset is judged against a settled history of silence.
  for (int d0 = 0; d0 < 4; ++d0) transientDetect(&d, rows, &info);
  // A loud onset at SBR slot 12: its transient template starts there (position + 4).
  for (int r = 12; r < 32; ++r)
    for (int k = 0; k < kQmfBands; ++k) store[r][k] = 1e9f;
  transientDetect(&d, rows, &info);
  EXPECT_EQ(info.flag, 1);
  EXPECT_EQ(info.position + 4, 12);
}

// Balance 0 sits at 24 when the second argument is 0 and at 12 when it is 1. So 20 becomes 24 + 20
// = 44, and 10 becomes 12 + 8 = 20. Values beyond the range stop at its end: -30 gives 0.
TEST(SbrEnvelope, BalanceQuantiser) {
  EXPECT_EQ(balanceQuantize(20, 0), 44);
  EXPECT_EQ(balanceQuantize(10, 1), 20);  // 8 and 12 tie: the smaller wins
  EXPECT_EQ(balanceQuantize(0, 1), 12);
  EXPECT_EQ(balanceQuantize(-30, 1), 0);
  EXPECT_EQ(balanceQuantize(-3, 0), 22);  // 2 and 4 tie: the smaller wins
}

TEST(SbrDelta, FirstEnvelopeInFrequencyAndDeltasInsideTheCodebook) {
  SbrDeltaCoder c;
  sbrDeltaCoderOpen(&c, 5, 10, 1, 0.3f, 0.3f);
  const SbrBooksInUse books = sbrEnvelopeBooks(1);
  int values[2][64] = {};
  int freqRes[2] = {1, 1};
  int dirs[2];
  // A jump of 60 in frequency direction is beyond the 3 dB book's largest delta of 31.
  for (int j = 0; j < 10; ++j) values[0][j] = j < 5 ? 0 : 60;
  for (int j = 0; j < 10; ++j) values[1][j] = j < 5 ? 0 : 60;
  // The values are replaced in place by what is to be sent: a start value followed by deltas in
  // frequency direction, or deltas for all bands in time direction.
  sbrDeltaCode(&c, values, freqRes, 2, dirs, false, true, 0, books);
  // The first envelope has no predecessor to be coded against, so frequency direction (0) is the
  // only choice.
  EXPECT_EQ(dirs[0], 0);
  for (int j = 1; j < 10; ++j) EXPECT_LE(std::abs(values[0][j]), 31);
  // What the decoder rebuilds, not the wish, is what the next envelope is coded against.
  int rebuilt = values[0][0];
  for (int j = 1; j < 10; ++j) rebuilt += values[0][j];
  EXPECT_EQ(c.previous[9], rebuilt);
  EXPECT_EQ(dirs[1], 1);  // the same envelope again costs least in time direction
  for (int j = 0; j < 10; ++j) EXPECT_LE(std::abs(values[1][j]), 31);
}

TEST(SbrDelta, LowResolutionAfterHighIsCodedAtTheMappedPositions) {
  SbrDeltaCoder c;
  sbrDeltaCoderOpen(&c, 3, 5, 1, 0, 0);  // odd high count: low band 0 is high band 0
  const SbrBooksInUse books = sbrEnvelopeBooks(1);
  // Low bands 0, 1 and 2 begin at high bands 0, 1 and 3, whose values are 10, 11 and 13. The
  // second envelope repeats exactly these, so correct mapping leaves only zeros.
  int values[2][64] = {{10, 11, 12, 13, 14}, {10, 11, 13}};
  int freqRes[2] = {1, 0};
  int dirs[2];
  sbrDeltaCode(&c, values, freqRes, 2, dirs, false, false, 0, books);
  ASSERT_EQ(dirs[1], 1);
  EXPECT_EQ(values[1][0], 0);  // against high band 0
  EXPECT_EQ(values[1][1], 0);  // against high band 1
  EXPECT_EQ(values[1][2], 0);  // against high band 3
}

TEST(SbrTonality, ToneIsTonalNoiseIsNot) {
  auto a = std::make_unique<QmfAnalysis>();
  auto slots = std::make_unique<QmfSlots>();
  std::vector<float> x(2048);
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 1000);
  // The tone is in the middle of band 40 and far above the noise. It makes 2048 * 40.5 / 128 = 648
  // whole cycles, so feeding the block twice continues it without a phase jump that would lower
  // its tonality.
  for (int i = 0; i < 2048; ++i) x[i] = n(rng) + 20000 * std::sin(2 * M_PI * (40.5 / 128) * i);
  SbrFreqTables t;
  ASSERT_EQ(sbrFreqTablesBuild(&t, 44100, false, 12, 9, 2, 1, 3), 0);
  TonalityState s;
  ASSERT_EQ(tonalityOpen(&s, t, 44100), 0);
  for (int f = 0; f < 2; ++f) {
    qmfAnalysisFrame(a.get(), x.data(), 1, slots.get());
    tonalityAnalyse(&s, *slots, t.k2);
  }
  // Row 3 is the last row of the estimates. Bands 40 and 30 both lie between k0 = 23 and k2 = 47,
  // one with the tone and one with noise alone.
  EXPECT_GT(s.quota[3][40], 15.0f);
  EXPECT_LT(s.quota[3][30], 2.0f);
  // Every patched subband maps to a source below k0.
  for (int k = t.k0; k < t.k2; ++k) EXPECT_LT(s.index[k], t.k0) << k;
}

TEST(SbrNoiseFloor, SilenceAndWhiteNoise) {
  SbrFreqTables t;
  ASSERT_EQ(sbrFreqTablesBuild(&t, 44100, false, 12, 9, 2, 1, 3), 0);
  NoiseFloorEstimator nf;
  noiseFloorOpen(&nf, t, 6, 0, 0);
  TonalityState s;
  tonalityOpen(&s, t, 44100);
  InvfDetector invf;
  SbrFrameInfo frame;
  float values[10];
  // Silence: h = l = 101.593666, the level 1/101.59 smoothed from the silent history.
  for (int i = 0; i < 4; ++i) noiseFloorEstimate(&nf, s, invf, frame, 0, values);
  // The value is 6 minus the base-2 logarithm of the noise level, so a level of 1/101.59 gives 6 +
  // 6.67 = 12.67.
  EXPECT_NEAR(values[0], 6 + std::log2(101.593666f), 0.01);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 64; ++k) s.quota[r][k] = 0.2f;
  // Four calls are needed for the silent history to leave the smoothing. Equal tonality in all
  // bands then means a noise level of 1, whose logarithm is 0, leaving just the offset of 6.
  for (int i = 0; i < 4; ++i) noiseFloorEstimate(&nf, s, invf, frame, 0, values);
  EXPECT_NEAR(values[0], 6.0f, 0.01);
}

}  // namespace

namespace {

// Real and imaginary parts are drawn separately, and a scale of 0 gives silent slots. Equal seeds
// give equal slots, so channels meant to be independent need different ones.
void noiseSlots(QmfSlots* s, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0, 1000);
  for (int t = 0; t < kQmfSlots; ++t)
    for (int k = 0; k < kQmfBands; ++k) {
      s->re[t][k] = scale * n(rng);
      s->im[t][k] = scale * n(rng);
    }
}

TEST(PsEncoder, IdenticalChannelsSendOnlyFlagsAndKeepTheirParameters) {
  auto ps = std::make_unique<PsEncoder>();
  psEncoderOpen(ps.get(), 0);
  auto left = std::make_unique<QmfSlots>(), right = std::make_unique<QmfSlots>();
  std::vector<int> bits;
  for (int f = 0; f < 4; ++f) {
    noiseSlots(left.get(), static_cast<unsigned>(f), 1);
    *right = *left;
    // The downmix is written over left, which is why right has to be copied from it before the
    // call.
    psEncodeFrame(ps.get(), left.get(), *right);
    bits.push_back(psWriteData(ps.get(), false));
  }
  for (int k = 0; k < ps->numBands; ++k) {
    EXPECT_EQ(ps->iidIndexPrevious[k], 0);
    EXPECT_EQ(ps->iccIndexPrevious[k], 0);
  }
  EXPECT_EQ(ps->previousEnableIid, 0);
  EXPECT_EQ(ps->previousEnableIcc, 0);
  // From the third frame on: no header, frame_class 0, num_env_idx 0.
  EXPECT_EQ(bits[3], 4);
  // The header flag and frame_class take one bit each and num_env_idx two, which makes the 4 bits;
  // all of them are zero.
  EXPECT_EQ(ps->bits.data[0] >> 4, 0);
  // The downmix of identical channels is the channel itself (six slots late).
  noiseSlots(left.get(), 9, 1);
  // Read before encoding, because the call replaces these slots. With a delay of six slots, slot
  // 10 comes out at slot 16.
  const float expected = left->re[10][20];
  *right = *left;
  psEncodeFrame(ps.get(), left.get(), *right);
  EXPECT_NEAR(left->re[16][20], expected, 1e-2f * std::fabs(expected) + 1e-3f);
}

TEST(PsEncoder, SilentLeftGivesTheLowestIntensityIndex) {
  auto ps = std::make_unique<PsEncoder>();
  psEncoderOpen(ps.get(), 0x20000);  // 10 bands
  EXPECT_EQ(ps->numBands, 10);
  auto left = std::make_unique<QmfSlots>(), right = std::make_unique<QmfSlots>();
  for (int f = 0; f < 3; ++f) {
    noiseSlots(left.get(), 1, 0);
    noiseSlots(right.get(), static_cast<unsigned>(f + 5), 1);
    psEncodeFrame(ps.get(), left.get(), *right);
    psWriteData(ps.get(), f == 0);
  }
  // With the left channel silent, the level difference is beyond the range of the quantiser, so
  // each band must stop at its end, -7, and stay a valid index.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(ps->iidIndexPrevious[k], -7) << k;
}

TEST(PsEncoder, PayloadCarriesTheExtensionAndStaysBelowTheLimit) {
  auto enc = openSbr(32000, 1, 22050, true);
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0, 3000);
  std::vector<float> in(4096), downmix(1024);
  for (int f = 0; f < 5; ++f) {
    for (float& x : in) x = n(rng);  // independent channels: every parameter is sent
    uint8_t payload[kSbrPayloadBytes];
    int bytes = 0;
    sbrEncodeFrame(enc.get(), in.data(), downmix.data(), 2, &bytes, payload);
    ASSERT_GT(bytes, 0);
    ASSERT_LE(bytes, kSbrPayloadBytes);
    // Parametric stereo travels inside the SBR payload, so the extension type is 13 as for plain
    // SBR.
    EXPECT_EQ(payload[0] >> 4, 13);
  }
  float energy = 0;
  // The downmix buffer holds the last frame only; by then the delay of the encoder has passed, so
  // it must contain signal.
  for (float v : downmix) energy += v * v;
  EXPECT_GT(energy, 0);
}

}  // namespace

namespace {

TEST(SbrPayload, AnOversizedPayloadIsDroppedAndForgotten) {
  auto enc = openSbr(48000, 2, 22050, false);
  std::vector<float> in = noiseBlock(1);
  uint8_t payload[kSbrPayloadBytes];
  int bytes = 0;
  sbrEncodeFrame(enc.get(), in.data(), nullptr, 2, &bytes, payload);
  // After a normal frame the coder may send deltas against it. This is the state that dropping a
  // payload has to undo.
  ASSERT_EQ(enc->channels[0]->envCoder.previousValid, 1);
  SbrBits big;
  // 260 bytes are more than a payload may hold.
  for (int i = 0; i < 260; ++i) big.put(0xa5, 8);
  EXPECT_EQ(sbrFinishPayload(enc.get(), big, payload), 0);
  for (int ch = 0; ch < 2; ++ch) {
    // A decoder never receives the dropped values. If they stayed valid here, the next frame could
    // be coded as time deltas against something the decoder does not have.
    EXPECT_EQ(enc->channels[ch]->envCoder.previousValid, 0);
    EXPECT_EQ(enc->channels[ch]->noiseCoder.previousValid, 0);
  }
  SbrBits small;
  small.put(0, 1);
  EXPECT_EQ(sbrFinishPayload(enc.get(), small, payload), 1);
  // The 4-bit type and the single zero bit are padded to one byte: 13 << 4 = 208.
  EXPECT_EQ(payload[0], 13 << 4);
}

TEST(SbrPayload, CrcCoversTheBitsAfterThePrefix) {
  auto enc = openSbr(24000, 1, 24000, false, [](SbrConfig* c) { c->crcFlag = 1; });
  const std::vector<float> in = noiseBlock(2);
  uint8_t payload[kSbrPayloadBytes];
  int bytes = 0;
  sbrEncodeFrame(enc.get(), in.data(), nullptr, 2, &bytes, payload);
  ASSERT_GT(bytes, 2);
  EXPECT_EQ(payload[0] >> 4, 14);
  // The 10-bit checksum follows the 4-bit type: four bits in the first byte, six in the second.
  // Bytes 0xe5 0x9c would give 5 * 64 + 39 = 359.
  const uint16_t sent = static_cast<uint16_t>((payload[0] & 0x0f) << 6 | payload[1] >> 2);
  // The covered range starts at bit 4 + 10 = 14 and runs to the end of the last byte, so the
  // padding is included.
  EXPECT_EQ(sent, sbrCrc10(payload, 14, bytes * 8 - 14));
}

TEST(SbrEncoder, SilenceAndFullScaleGiveFiniteValidFrames) {
  for (int profile : {1, 2}) {
    auto enc = openSbr(32000, profile == 2 ? 1 : 2, 22050, profile == 2);
    std::vector<float> in(4096, 0.0f), downmix(1024);
    for (int f = 0; f < 6; ++f) {
      // Frames 0 to 2 are silent, frame 1 by way of a null input; from frame 3 on a full-scale
      // square wave follows, so the jump from zero to the largest level is tested too.
      if (f >= 3)
        for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 7) % 2 ? 32767.0f : -32768.0f;
      uint8_t payload[kSbrPayloadBytes];
      int bytes = 0;
      sbrEncodeFrame(enc.get(), f == 1 ? nullptr : in.data(), downmix.data(), 2, &bytes, payload);
      ASSERT_GT(bytes, 0);
      for (float v : downmix) ASSERT_TRUE(std::isfinite(v));
      const SbrChannel& ch = *enc->channels[0];
      for (int q = 0; q < ch.frame.nNoise; ++q) {
        // Only in frequency direction is the first value an absolute level with a fixed range. In
        // time direction it is a delta and may be negative.
        if (!ch.noiseDir[q]) {
          EXPECT_GE(ch.noiseValues[q][0], 0);
          EXPECT_LE(ch.noiseValues[q][0], 30);
        }
      }
      for (int e = 0; e < ch.frame.nEnv; ++e) {
        if (!ch.envDir[e]) {
          EXPECT_GE(ch.env[e][0], 0);
        }
      }
    }
  }
}

}  // namespace

namespace {

TEST(SbrHarmonics, ToneAboveANoisyLowBandIsFlaggedAndKept) {
  SbrFreqTables t;
  ASSERT_EQ(sbrFreqTablesBuild(&t, 44100, false, 12, 9, 2, 1, 3), 0);
  TonalityState s;
  ASSERT_EQ(tonalityOpen(&s, t, 44100), 0);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 64; ++k) s.quota[r][k] = 0.5f;
  // High band 6 is [35, 38): a tone in its middle subband.
  const int band = 6;
  ASSERT_EQ(t.high[band], 35);
  // Subband 36 is the middle of 35, 36 and 37, and stands at 200 against 0.5 everywhere else.
  for (int r = 0; r < 4; ++r) s.quota[r][36] = 200.0f;
  HarmonicsDetector h;
  h.on = 1;
  SbrFrameInfo frame;
  // New tones are looked for around a transient (here at the frame start).
  harmonicsDetect(&h, s, t, TransientInfo{0, 1}, frame);
  EXPECT_EQ(h.anyFlag, 1);
  for (int j = 0; j < t.numHigh; ++j) EXPECT_EQ(h.flags[j], j == band ? 1 : 0) << j;
  // Without a transient a flagged tone stays; nothing new is flagged.
  for (int r = 0; r < 4; ++r) s.quota[r][46] = 200.0f;
  // Subband 46 belongs to the last high band and is now as tonal as the flagged one. Two frames
  // are run to show that the old flag lasts and that waiting does not let the new tone in.
  harmonicsDetect(&h, s, t, TransientInfo{0, 0}, frame);
  harmonicsDetect(&h, s, t, TransientInfo{0, 0}, frame);
  EXPECT_EQ(h.flags[band], 1);
  EXPECT_EQ(h.flags[t.numHigh - 1], 0);
  // A silent input flags nothing and divides by nothing.
  TonalityState silent;
  tonalityOpen(&silent, t, 44100);
  HarmonicsDetector quiet;
  quiet.on = 1;
  harmonicsDetect(&quiet, silent, t, TransientInfo{0, 1}, frame);
  EXPECT_EQ(quiet.anyFlag, 0);
}

}  // namespace
