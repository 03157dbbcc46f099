// Set-up values, the bit buffer, the frame budget and fill planning, TNS quantisation, the
// interface's open rules and AudioSpecificConfig, the reservoir bounds and the clamping.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "aac_core.h"
#include "aacenc/heaac.h"
#include "fir_decimator.h"
#include "quant_tables.h"

using namespace aacenc;

namespace {

TEST(AacBitBuffer, WritesMostSignificantBitFirstAndRefusesOverflow) {
  uint8_t area[2] = {0xff, 0xff};
  BitBuffer bb;
  bitBufferInit(&bb, area, 2);
  EXPECT_TRUE(bitBufferWriteBits(&bb, 0, 0));
  EXPECT_EQ(bitBufferGetBitCount(&bb), 0);
  EXPECT_TRUE(bitBufferWriteBits(&bb, 0x5, 3));
  EXPECT_TRUE(bitBufferWriteBits(&bb, 0x0a, 5));
  EXPECT_EQ(area[0], 0xaa);
  EXPECT_EQ(bb.writePos, area + 1);
  EXPECT_EQ(bb.writeBitIndex, 7);
  EXPECT_TRUE(bitBufferWriteBits(&bb, 0x1, 4));
  EXPECT_FALSE(bitBufferWriteBits(&bb, 0xff, 5));  // would wrap over the unread first byte
  EXPECT_EQ(area[0], 0xaa);
  EXPECT_EQ(bitBufferGetBitCount(&bb), 12);
}

TEST(AacSetup, StereoAt44100And128k) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 44100, 128000, 2, 2, 16000), 0);
  EXPECT_EQ(enc->psyLong.lowpassLine, 743);
  EXPECT_EQ(enc->psyLong.bandCount, 49);
  EXPECT_EQ(enc->psyShort.bandCount, 14);
  for (int b = 0; b < enc->psyLong.bandCount; ++b)
    EXPECT_EQ(b < enc->psyLong.activeBands, enc->psyLong.bandOffsets[b] < 743) << b;
  EXPECT_EQ(enc->qc.averageBits, 2972);
  EXPECT_EQ(enc->qc.reservoirSize, 9316);
  EXPECT_EQ(enc->qc.budget.reservoirLevel, 9312);
  EXPECT_EQ(enc->qc.budget.averageBits, 2969);
  EXPECT_EQ(enc->stereo.on, 0);
  EXPECT_FLOAT_EQ(enc->channelState[0].blockSwitching.invAttackRatio, 0.1f);
  // 13 lag-window weights decreasing from just below 1.
  EXPECT_LT(enc->tnsLong.lagWindow[0], 1.0f);
  EXPECT_GT(enc->tnsLong.lagWindow[0], 0.99f);
  for (int i = 1; i <= 12; ++i) EXPECT_LT(enc->tnsLong.lagWindow[i], enc->tnsLong.lagWindow[i - 1]);
}

TEST(AacSetup, LowRatesAndRefusals) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 24000, 20000, 1, 1, 7200), 0);
  EXPECT_FLOAT_EQ(enc->channelState[0].blockSwitching.invAttackRatio, 0.056f);
  EXPECT_EQ(enc->stereo.on, 0);
  ASSERT_EQ(aacEncoderOpen(enc.get(), 24000, 48000, 2, 2, 8000), 0);
  EXPECT_EQ(enc->stereo.on, 1);
  ASSERT_EQ(aacEncoderOpen(enc.get(), 24000, 64000, 2, 2, 11000), 0);
  EXPECT_EQ(enc->stereo.on, 0);
  EXPECT_NE(aacEncoderOpen(enc.get(), 44100, 12998, 2, 2, 5000), 0);
  EXPECT_NE(aacEncoderOpen(enc.get(), 64000, 128000, 2, 2, 16000), 0);
  EXPECT_NE(aacEncoderOpen(enc.get(), 8000, 48000, 1, 1, 4000), 0);  // above 5400 bits per frame
}

TEST(AacInterface, BandwidthTableAndOpenRules) {
  EXPECT_EQ(brolHEAACLcBandwidth(2, 44100, 128000), 16000);
  EXPECT_EQ(brolHEAACLcBandwidth(1, 48000, 35000), 10000);
  EXPECT_EQ(brolHEAACLcBandwidth(1, 48000, 45000), 12400);
  EXPECT_EQ(brolHEAACLcBandwidth(1, 44100, 28000), 0);
  EXPECT_EQ(brolHEAACLcBandwidth(2, 8000, 24000), 0);

  brolHEAACConfig cfg;
  cfg.sampleRate = 44100;
  cfg.channels = 1;
  cfg.bitRate = 28000;
  EXPECT_EQ(brolHEAACEncodeInit(&cfg), kHeAacUnsupported);
  EXPECT_EQ(cfg.instance, nullptr);
  cfg.bitRate = 10000;
  cfg.profile = 1;  // no tuning row for mono 22050 Hz below 12000 bit/s
  EXPECT_EQ(brolHEAACEncodeInit(&cfg), kHeAacNoSbrTuning);
  cfg.profile = 2;  // mono turns profile 2 into 1
  EXPECT_EQ(brolHEAACEncodeInit(&cfg), kHeAacNoSbrTuning);
  EXPECT_EQ(cfg.profile, 1);
  EXPECT_EQ(brolHEAACEncodeClose(&cfg), 0);
  EXPECT_EQ(brolHEAACEncodeClose(&cfg), 0);

  // Profile 2 with one channel opens as profile 1 on the decimator path.
  cfg.bitRate = 28000;
  ASSERT_EQ(brolHEAACEncodeInit(&cfg), kHeAacOk);
  EXPECT_EQ(cfg.profile, 1);
  EXPECT_EQ(cfg.sampleRate, 22050u);
  EXPECT_EQ(brolHEAACGetInputSize(&cfg), 4096);
  brolHEAACEncodeClose(&cfg);

  // Parametric stereo only from 20000 to 48000 bit/s.
  brolHEAACConfig ps;
  ps.sampleRate = 44100;
  ps.channels = 2;
  ps.bitRate = 64000;
  ps.profile = 2;
  EXPECT_EQ(brolHEAACEncodeInit(&ps), kHeAacUnsupported);
  ps.sampleRate = 44100;
  ps.bitRate = 32000;
  ASSERT_EQ(brolHEAACEncodeInit(&ps), kHeAacOk);
  EXPECT_EQ(brolHEAACGetInputSize(&ps), 8192);
  uint8_t asc[16];
  brolHEAACBlob blob;
  blob.data = asc;
  blob.capacity = sizeof asc;
  ASSERT_EQ(brolHEAACGetAudioSpecificConfig(&ps, &blob, 0), 0);
  ASSERT_EQ(blob.length, 2u);
  EXPECT_EQ(asc[0], 0x13);
  EXPECT_EQ(asc[1], 0x88);  // channelConfiguration 1
  brolHEAACEncodeClose(&ps);
}

TEST(AacInterface, AudioSpecificConfigAndFirstFrameDelay) {
  brolHEAACConfig cfg;
  cfg.sampleRate = 44100;
  cfg.channels = 2;
  cfg.bitRate = 128000;
  ASSERT_EQ(brolHEAACEncodeInit(&cfg), 0);
  EXPECT_EQ(brolHEAACGetInputSize(&cfg), 4096);
  uint8_t asc[16] = {};
  brolHEAACBlob blob;
  blob.data = asc;
  blob.capacity = 16;
  EXPECT_EQ(brolHEAACGetAudioSpecificConfig(&cfg, &blob, 0), 0);
  ASSERT_EQ(blob.length, 2u);
  EXPECT_EQ(asc[0], 0x12);
  EXPECT_EQ(asc[1], 0x10);

  std::vector<int16_t> pcm(2048, 1000);
  std::vector<uint8_t> small(1000);
  brolHEAACBuffer buf;
  buf.input = pcm.data();
  buf.inputBytes = 4096;
  buf.output = small.data();
  buf.outputCapacity = 1000;  // no room for a frame: nothing is taken
  brolHEAACEncode(&cfg, &buf);
  EXPECT_EQ(buf.consumedBytes, 0u);
  EXPECT_EQ(buf.outputBytes, 0u);
  std::vector<uint8_t> out(1536, 0xee);
  buf.input = pcm.data();
  buf.inputBytes = 4096;
  buf.output = out.data();
  buf.outputCapacity = 1536;
  brolHEAACEncode(&cfg, &buf);
  EXPECT_EQ(buf.consumedBytes, 4096u);
  EXPECT_EQ(buf.outputBytes, 0u);
  brolHEAACEncode(&cfg, &buf);
  EXPECT_GT(buf.outputBytes, 0u);
  brolHEAACEncodeClose(&cfg);
  EXPECT_EQ(cfg.instance, nullptr);
}

TEST(AacInterface, AdtsHeaderFields) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint32_t bitRate;
    uint32_t index;
  };
  for (const Case& c : {Case{44100, 2, 128000, 4}, Case{48000, 1, 64000, 3}, Case{32000, 2, 96000, 5}}) {
    brolHEAACConfig cfg;
    cfg.sampleRate = c.rate;
    cfg.channels = c.channels;
    cfg.bitRate = c.bitRate;
    cfg.rawOutput = 0;
    ASSERT_EQ(brolHEAACEncodeInit(&cfg), 0);
    std::vector<int16_t> pcm(1024 * c.channels);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(3000 * std::sin(0.01 * i));
    std::vector<uint8_t> out(1536);
    brolHEAACBuffer buf;
    for (int i = 0; i < 2; ++i) {
      buf.input = pcm.data();
      buf.inputBytes = static_cast<uint32_t>(pcm.size() * 2);
      buf.output = out.data();
      buf.outputCapacity = 1536;
      brolHEAACEncode(&cfg, &buf);
    }
    ASSERT_GT(buf.outputBytes, 7u);
    uint64_t h = 0;
    for (int i = 0; i < 7; ++i) h = h << 8 | out[static_cast<size_t>(i)];
    auto field = [&](int from, int bits) {
      return static_cast<uint32_t>(h >> (56 - from - bits)) & ((1u << bits) - 1);
    };
    EXPECT_EQ(field(0, 12), 0xfffu);            // syncword
    EXPECT_EQ(field(12, 1), 0u);                // ID: MPEG-4
    EXPECT_EQ(field(13, 2), 0u);                // layer
    EXPECT_EQ(field(15, 1), 1u);                // protection_absent
    EXPECT_EQ(field(16, 2), 1u);                // profile: AAC LC
    EXPECT_EQ(field(18, 4), c.index);           // sampling_frequency_index
    EXPECT_EQ(field(22, 1), 0u);                // private_bit
    EXPECT_EQ(field(23, 3), c.channels);        // channel_configuration
    EXPECT_EQ(field(26, 1), 0u);                // original_copy
    EXPECT_EQ(field(27, 1), 1u);                // home
    EXPECT_EQ(field(28, 2), 0u);                // copyright bits
    EXPECT_EQ(field(30, 13), buf.outputBytes);  // aac_frame_length, header included
    EXPECT_EQ(field(43, 11), 0u);               // adts_buffer_fullness
    EXPECT_EQ(field(54, 2), 0u);                // number_of_raw_data_blocks_in_frame
    brolHEAACEncodeClose(&cfg);
  }
}

TEST(AacInterface, ExplicitSbrSignallingWritesFourBytes) {
  brolHEAACConfig cfg;  // as an HE-AAC open leaves it: core rate 22050 Hz
  cfg.sampleRate = 22050;
  cfg.channels = 2;
  cfg.profile = 1;
  uint8_t asc[16] = {};
  brolHEAACBlob blob;
  blob.data = asc;
  blob.capacity = 16;
  ASSERT_EQ(brolHEAACGetAudioSpecificConfig(&cfg, &blob, 2), 0);
  ASSERT_EQ(blob.length, 4u);
  // 00101 0111 0010 0100 00010 000 + padding
  EXPECT_EQ(asc[0], 0x2b);
  EXPECT_EQ(asc[1], 0x92);
  EXPECT_EQ(asc[2], 0x08);
  EXPECT_EQ(asc[3], 0x00);
  ASSERT_EQ(brolHEAACGetAudioSpecificConfig(&cfg, &blob, 0), 0);
  EXPECT_EQ(blob.length, 2u);
  EXPECT_EQ(asc[0], 0x13);
  EXPECT_EQ(asc[1], 0x90);
  cfg.channels = 3;
  EXPECT_EQ(brolHEAACGetAudioSpecificConfig(&cfg, &blob, 0), kHeAacUnsupported);
}

// The HE-AAC decimator keeps a low tone and removes one above the new Nyquist frequency.
TEST(AacDecimator, HalvesTheRateWithoutAliasing) {
  auto levelAfter = [](double frequency) {
    FirDecimator state;
    firDecimatorInit(&state);
    std::vector<float> in(2 * 4096), out(2 * 2048);
    for (int n = 0; n < 4096; ++n) {
      in[2 * n] = static_cast<float>(10000 * std::sin(2 * M_PI * frequency * n / 44100));
      in[2 * n + 1] = -in[2 * n];
    }
    firDecimate(&state, in.data(), 4096, 2, out.data());
    double peak = 0;
    for (int i = 200; i < 2048; ++i) {
      peak = std::max(peak, std::fabs(static_cast<double>(out[2 * i])));
      EXPECT_FLOAT_EQ(out[2 * i + 1], -out[2 * i]);  // each channel has its own ring
    }
    return peak;
  };
  EXPECT_NEAR(levelAfter(1000), 10000, 200);
  EXPECT_LT(levelAfter(16000), 100);
}

TEST(AacFrame, PaddingAlternatesAt44100And128k) {
  QcState qc;
  qc.paddingRemainder = 44100;
  std::vector<int> averages, remainders;
  for (int i = 0; i < 5; ++i) {
    frameBitBudget(&qc, 128000, 44100);
    averages.push_back(qc.frameAverageBits);
    remainders.push_back(qc.paddingRemainder);
  }
  EXPECT_EQ(remainders, (std::vector<int>{21200, 42400, 19500, 40700, 17800}));
  EXPECT_EQ(averages, (std::vector<int>{2968, 2976, 2968, 2976, 2968}));
}

TEST(AacFrame, FillPlanning) {
  QcState qc;
  qc.maxBits = 12288;
  ElementQuantOutput eq;
  eq.staticBits = 46;
  eq.dynamicBits = 1000;
  eq.fillBits = 2200;
  EXPECT_EQ(finalizeBitConsumption(&qc, &eq), 0);
  EXPECT_EQ(eq.totalFillBits, 2167 + 39);
  EXPECT_EQ((eq.totalStaticBits + eq.totalDynamicBits + eq.totalFillBits + eq.alignBits) % 8, 0);
  // A planned fill of 2206 bits is one full element and one of 39 bits.
  uint8_t area[600] = {};
  BitBuffer bb;
  bitBufferInit(&bb, area, sizeof area);
  writeFillElements(eq.totalFillBits, &bb, nullptr);
  EXPECT_EQ(bitBufferGetBitCount(&bb), eq.totalFillBits);
  EXPECT_EQ(area[0] >> 5, 6);  // ID_FIL
}

TEST(AacFrame, PayloadOfTwentyBytesUsesTheEscapeCount) {
  uint8_t payload[20];
  for (int i = 0; i < 20; ++i) payload[i] = static_cast<uint8_t>(i + 1);
  uint8_t area[64] = {};
  BitBuffer bb;
  bitBufferInit(&bb, area, sizeof area);
  writeFillElements(8 * 20 + 15, &bb, payload);
  EXPECT_EQ(bitBufferGetBitCount(&bb), 175);
  EXPECT_EQ(area[0], (6 << 5) | (15 << 1) | 0);         // id 6, count 15, esc_count's first bit
  EXPECT_EQ(((area[0] & 1) << 7) | (area[1] >> 1), 6);  // esc_count 6: 6 + 14 = 20 bytes
}

TEST(AacTns, CoefficientQuantisation) {
  EXPECT_EQ(tnsQuantizeCoefficient(0.09f, 4), 0);
  EXPECT_EQ(tnsQuantizeCoefficient(0.11f, 4), 1);
  EXPECT_NEAR(tnsDequantizeCoefficient(1, 4), 0.207912f, 1e-5);
  EXPECT_EQ(tnsQuantizeCoefficient(-1.0f, 4), -8);
  EXPECT_EQ(tnsQuantizeCoefficient(0.99f, 3), 3);
  EXPECT_NEAR(tnsDequantizeCoefficient(-4, 3), -std::sin(4 * M_PI / 2 / 4.5), 1e-6);
}

TEST(AacTns, DecayingClickIsPredictableAndNoiseIsNot) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 44100, 128000, 2, 2, 16000), 0);
  const PsyConfig& pc = enc->psyLong;
  auto run = [&](const std::vector<float>& spectrum) {
    float energy[kMaxLongBands];
    for (int b = 0; b < pc.bandCount; ++b) {
      energy[b] = 0;
      for (int i = pc.bandOffsets[b]; i < pc.bandOffsets[b + 1]; ++i) energy[b] += spectrum[i] * spectrum[i];
    }
    TnsWindowData data;
    tnsDetect(&data, enc->tnsLong, pc.bandOffsets, spectrum.data(), energy);
    return data;
  };
  // A click at one instant: its spectrum is a cosine along frequency.
  float z[2048] = {};
  for (int n = 0; n < 40; ++n) z[1100 + n] = 20000.0f * std::exp(-0.2f * n);
  std::vector<float> click(1024);
  mdctDirect(z, 2048, click.data());
  const TnsWindowData c = run(click);
  EXPECT_GT(c.gain, 1.41f);
  EXPECT_EQ(c.active, 1);
  // Stationary noise: a flat envelope along time, nothing to predict along frequency.
  std::mt19937 rng(11);
  std::normal_distribution<float> d(0.0f, 1000.0f);
  std::vector<float> noise(1024);
  for (float& x : noise) x = d(rng);
  const TnsWindowData n = run(noise);
  EXPECT_LT(n.gain, 1.2f);
  EXPECT_EQ(n.active, 0);
}

// A band-limited pulse train is sharp in time inside every long frame: TNS takes it on. At
// 200 pulses a second no gap between them is long enough to count the next one as an onset.
TEST(AacTns, ActiveOnAPulseTrain) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 44100, 128000, 2, 2, 16000), 0);
  std::vector<float> block(2048);
  std::vector<uint8_t> out(kFrameBytes);
  long n = 0;
  int active = 0, longFrames = 0;
  for (int frame = 0; frame < 40; ++frame) {
    for (int i = 0; i < 1024; ++i, ++n) {
      const long m = n % 220 - 16;
      const double x = m == 0 ? 1.0 : std::sin(0.3 * M_PI * m) / (0.3 * M_PI * m);
      const double w = std::abs(m) < 16 ? 0.5 + 0.5 * std::cos(M_PI * m / 16.0) : 0.0;
      block[2 * i] = block[2 * i + 1] = static_cast<float>(20000.0 * x * w);
    }
    int bytes = 0;
    aacEncoderEncodeFrame(enc.get(), block.data(), 2, nullptr, 0, out.data(), kFrameBytes, &bytes, 1);
    if (frame < 2 || enc->psyOut[0].windowSequence == kEightShort) continue;
    ++longFrames;
    active += enc->psyOut[0].tnsInfo.nFilt[0];
    EXPECT_LE(enc->psyOut[0].tnsInfo.order[0], 12);
  }
  EXPECT_GT(longFrames, 30);
  EXPECT_GT(active, longFrames * 3 / 4);
}

// Drives the encoder with alternating loud noise and silence so that the reservoir fills and
// drains, and checks its level after every frame.
TEST(AacReservoir, StaysWithinItsBoundsOverAThousandFrames) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 48000, 96000, 2, 2, 13500), 0);
  const int size = enc->qc.budget.reservoirSize;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 6000.0f);
  std::vector<float> block(2048);
  std::vector<uint8_t> out(kFrameBytes);
  int lowest = size, highest = 0;
  for (int frame = 0; frame < 1000; ++frame) {
    const bool loud = (frame / 25) % 2 == 0;
    for (float& x : block) x = loud ? noise(rng) : 0.0f;
    int bytes = 0;
    aacEncoderEncodeFrame(enc.get(), block.data(), 2, nullptr, 0, out.data(), kFrameBytes, &bytes, 1);
    const int level = enc->qc.budget.reservoirLevel;
    ASSERT_GE(level, 0) << frame;
    ASSERT_LE(level, size) << frame;
    ASSERT_LE(bytes, kFrameBytes);
    ASSERT_EQ(enc->lastBlockResult, 0) << "written bits differ from the plan in frame " << frame;
    lowest = std::min(lowest, level);
    highest = std::max(highest, level);
  }
  EXPECT_LT(lowest, size - 2000);  // the loud stretches really drew on it
  EXPECT_EQ(highest, size);
}

// Full-scale noise at the highest rate with a full reservoir and ADTS: every frame still fits
// the 1536-byte area, header included, and is written exactly as planned.
TEST(AacClamping, FramesNeverOutgrowTheOutputArea) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 32000, 320000, 2, 2, 16000), 0);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> noise(-32768.0f, 32767.0f);
  std::vector<float> block(2048);
  std::vector<uint8_t> out(kFrameBytes);
  int largest = 0;
  for (int frame = 0; frame < 120; ++frame) {
    for (float& x : block) x = frame < 20 ? 0.0f : noise(rng);
    int bytes = 0;
    aacEncoderEncodeFrame(enc.get(), block.data(), 2, nullptr, 0, out.data(), kFrameBytes, &bytes, 0);
    ASSERT_LE(bytes, kFrameBytes);
    ASSERT_EQ(enc->lastBlockResult, 0) << frame;
    ASSERT_EQ(((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5), bytes);
    largest = std::max(largest, bytes);
  }
  EXPECT_GT(largest, 1200);  // the reservoir was really spent, close to the area's edge
}

// The band that holds the lowpass line (16000 Hz: line 743 of the band 736-767 at 44.1 kHz) is
// coded whole for plain AAC-LC, in long and short blocks alike; under SBR it stays cut at the
// line. Nothing above that band is coded.
TEST(AacBandwidth, PlainLcCodesTheTopBandWhole) {
  for (const bool whole : {false, true}) {
    auto enc = std::make_unique<AacEncoder>();
    ASSERT_EQ(aacEncoderOpen(enc.get(), 44100, 128000, 2, 2, 16000), 0);
    if (whole) aacEncoderCodeWholeTopBand(enc.get());
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    std::vector<float> block(2048);
    std::vector<uint8_t> out(kFrameBytes);
    int longFrames = 0, shortFrames = 0;
    for (int frame = 0; frame < 24; ++frame) {
      // Noise with a burst every eighth frame, so that both block types occur.
      const float gain = frame % 8 == 4 ? 8.0f : 1.0f;
      for (float& x : block) x = gain * noise(rng);
      int bytes = 0;
      aacEncoderEncodeFrame(enc.get(), block.data(), 2, nullptr, 0, out.data(), kFrameBytes, &bytes, 1);
      ASSERT_EQ(enc->lastBlockResult, 0);
      const PsyChannelOutput& p = enc->psyOut[0];
      if (frame == 0) continue;      // the first block has no history to transform yet
      double inBand = 0, above = 0;  // between the lowpass line and the band's end; past the band
      if (p.windowSequence == kEightShort) {
        // Grouped layout: band 11 (lines 80-95 of a window) holds line 92. TNS of short windows
        // runs to line 128 and may spread a few lines past any cut, so only the band is checked.
        ++shortFrames;
        for (int g = 0; g < p.groupCount; ++g) {
          const int k = g * p.bandsPerGroup + 11;
          for (int j = 0; j < p.groupLength[g]; ++j)
            for (int i = 12; i < 16; ++i) inBand += std::fabs(p.spectrum[p.bandOffsets[k] + 16 * j + i]);
        }
        if (whole) {
          EXPECT_GT(inBand, 0.0) << frame;
        }
      } else {
        ++longFrames;
        for (int i = 743; i < 768; ++i) inBand += std::fabs(p.spectrum[i]);
        for (int i = 768; i < 1024; ++i) above += std::fabs(p.spectrum[i]);
        EXPECT_EQ(inBand > 0, whole) << frame;
        EXPECT_EQ(above, 0.0) << frame;
      }
    }
    EXPECT_GT(longFrames, 0);
    EXPECT_GT(shortFrames, 0);
  }
}

// Castanet-like clicks over silence need far less than 128 kbit/s at the masking threshold, so
// the reservoir stays full between the strokes. The bits it cannot hold must lower the noise of
// the decaying strokes rather than go out as fill elements, within the budget and the
// reservoir's bounds.
TEST(AacRateLoop, SpendsWhatAFullReservoirWouldPad) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 44100, 128000, 2, 2, 16000), 0);
  std::vector<float> block(2048);
  std::vector<uint8_t> out(kFrameBytes);
  long n = 0;
  double snrSum = 0;
  int frames = 0;
  for (int frame = 0; frame < 80; ++frame) {
    for (int i = 0; i < 1024; ++i, ++n) {
      const double t = static_cast<double>(n) / 44100;
      const double a = 0.7 * std::exp(-std::fmod(t, 0.137) * 400) * std::sin(2 * M_PI * 2300 * t) *
                       std::sin(2 * M_PI * 2300 * t + 1);
      const double b = 0.5 * std::exp(-std::fmod(t + 0.05, 0.211) * 500) * std::sin(2 * M_PI * 3700 * t);
      block[2 * i] = static_cast<float>(32767 * (a + b));
      block[2 * i + 1] = static_cast<float>(32767 * (a - b));
    }
    int bytes = 0;
    aacEncoderEncodeFrame(enc.get(), block.data(), 2, nullptr, 0, out.data(), kFrameBytes, &bytes, 1);
    ASSERT_EQ(enc->lastBlockResult, 0) << frame;
    ASSERT_LE(enc->qc.budget.reservoirLevel, enc->qc.budget.reservoirSize) << frame;
    ASSERT_GE(enc->qc.budget.reservoirLevel, 0) << frame;
    // The quantisation error of the frame's spectrum, where there is a stroke to code.
    double signal = 0, error = 0;
    for (int ch = 0; ch < 2; ++ch) {
      const PsyChannelOutput& p = enc->psyOut[ch];
      const ChannelQuantOutput& q = enc->quantOut[ch];
      for (int k = 0; k < p.bandCount; ++k)
        for (int i = p.bandOffsets[k]; i < p.bandOffsets[k + 1]; ++i) {
          const double x = std::fabs(p.spectrum[i]);
          const double y = powFourThirds(std::abs(q.quant[i])) * dequantFactor(q.globalGain - q.scaleOffset[k]);
          signal += x * x;
          error += (x - y) * (x - y);
        }
    }
    if (frame < 10 || signal < 1e6) continue;
    snrSum += 10 * std::log10(signal / (error + 1e-9));
    ++frames;
  }
  ASSERT_GT(frames, 20);
  // Coding at the threshold alone gives 43.5 dB here; the spent bits add about 5 dB.
  EXPECT_GT(snrSum / frames, 46.5) << "bits padded instead of spent";
}

TEST(AacClamping, OutOfRangeValuesAreClampedBeforeWriting) {
  auto enc = std::make_unique<AacEncoder>();
  ASSERT_EQ(aacEncoderOpen(enc.get(), 44100, 64000, 1, 1, 13500), 0);
  PsyChannelOutput p;
  p.bandCount = p.bandsPerGroup = enc->psyLong.bandCount;
  p.maxBandPerGroup = 4;
  for (int b = 0; b <= p.bandCount; ++b) p.bandOffsets[b] = enc->psyLong.bandOffsets[b];
  std::vector<float> spectrum(1024, 0.0f);
  for (int i = 0; i < 16; ++i) spectrum[i] = (i % 2 ? -1 : 1) * 3.0e7f;
  p.spectrum = spectrum.data();
  ChannelQuantOutput q;
  q.globalGain = 100;
  q.scaleOffset[0] = 0;
  q.scaleOffset[1] = 70;  // delta 70 cannot be coded
  q.scaleOffset[2] = 0;
  q.scaleOffset[3] = 0;
  std::vector<float> xp(1024);
  for (int i = 0; i < 1024; ++i) xp[i] = std::pow(std::fabs(spectrum[i]), 0.75f);
  for (int i = 0; i < 16; ++i) q.quant[i] = static_cast<int16_t>(i % 2 ? -9000 : 9000);
  const int bits = clampChannelForWriting(p, xp.data(), q, &enc->work);
  for (int i = 0; i < 1024; ++i) ASSERT_LE(std::abs(int{q.quant[i]}), 8191);
  int previous = q.scaleOffset[q.sectionTable.firstScalefactorBand];
  for (int k = 0; k < 4; ++k) {
    if (q.bandMax[k] == 0) continue;
    EXPECT_LE(std::abs(previous - q.scaleOffset[k]), 60) << k;
    previous = q.scaleOffset[k];
  }
  // The clamped block is written in exactly the bits counted.
  uint8_t area[kFrameBytes] = {};
  BitBuffer bb;
  bitBufferInit(&bb, area, sizeof area);
  ElementQuantOutput eq;
  eq.staticBits = 29;
  eq.dynamicBits = bits;
  ASSERT_EQ(finalizeBitConsumption(&enc->qc, &eq), 0);
  PsyElementOutput element;
  EXPECT_EQ(writeRawDataBlock(&bb, enc->elementInfo, &q, &p, element, eq, nullptr, nullptr), 0);
}

}  // namespace

namespace {

TEST(AacInterface, EncodeLastRepeatsUntilTheDelayIsOut) {
  for (int profile : {0, 1, 2}) {
    brolHEAACConfig cfg;
    cfg.sampleRate = 44100;
    cfg.channels = 2;
    cfg.bitRate = profile == 0 ? 128000 : 32000;
    cfg.profile = profile;
    ASSERT_EQ(brolHEAACEncodeInit(&cfg), kHeAacOk);
    const int block = brolHEAACGetInputSize(&cfg) / 4;  // sample frames
    std::vector<int16_t> pcm(static_cast<size_t>(block) * 2, 1000);
    std::vector<uint8_t> out(1536);
    brolHEAACBuffer buf;
    buf.input = pcm.data();
    buf.inputBytes = static_cast<uint32_t>(pcm.size() * 2);
    buf.output = out.data();
    buf.outputCapacity = static_cast<uint32_t>(out.size());
    brolHEAACEncode(&cfg, &buf);
    EXPECT_EQ(buf.outputBytes, 0u);  // one call late
    // Frames out must cover one block of input and the delay.
    const int frames = (block + brolHEAACGetDelay(&cfg) + block - 1) / block;
    for (int call = 1; call <= frames; ++call) {
      buf.output = out.data();
      buf.outputCapacity = static_cast<uint32_t>(out.size());
      EXPECT_EQ(brolHEAACEncodeLast(&cfg, &buf), frames - call) << "profile " << profile;
      EXPECT_GT(buf.outputBytes, 0u);
    }
    brolHEAACEncodeClose(&cfg);
  }
}

}  // namespace
