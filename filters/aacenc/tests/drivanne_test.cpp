// The AAC encoder filter between a test source and the test renderer: settings, input types and
// the output type, block staging, frame times, the tail, flushing and a new run after a stop.
#include <gtest/gtest.h>

#include <cmath>

#include "drivanne_filter.h"
#include "encoder_sink.h"
#include "graph_harness.h"

using encoder_test::Received;
using encoder_test::SinkFilter;
using encoder_test::SinkPin;

namespace {

CMediaType PcmType(uint32_t rate, WORD channels, WORD bits = 16) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  wfx->wFormatTag = 1;
  wfx->nChannels = channels;
  wfx->nSamplesPerSec = rate;
  wfx->wBitsPerSample = bits;
  wfx->nBlockAlign = static_cast<WORD>(channels * bits / 8);
  wfx->nAvgBytesPerSec = rate * wfx->nBlockAlign;
  return mt;
}

// source -> CDrivanne -> renderer.
struct AudioChain : encoder_test::FilterChain<CDrivanne, IAacEncoder> {
  AudioChain() : FilterChain(CLSID_Drivanne, &Drivanne_DllRegisterServer) {}
  HRESULT Connect(const CMediaType& in) { return FilterChain::Connect(in, 64 * 1024); }
  HRESULT Send(size_t bytes, REFERENCE_TIME start) {
    std::vector<uint8_t> pcm(bytes);
    for (size_t k = 0; k < bytes; ++k) pcm[k] = static_cast<uint8_t>((k * 37) >> 3);
    return source->Send(pcm.data(), pcm.size(), start, true);
  }
  size_t Delivered() { return sink->pin.Take().size(); }
  CDrivanne* drivanne = impl;
};

constexpr REFERENCE_TIME kStart = 1000000;
constexpr int64_t kStartFrames = 4410;  // kStart at 44.1 kHz
// AAC-LC's delay: a decoder plays that many sample frames of priming before the first sample,
// so every frame is stamped that much earlier than its first sample.
constexpr int64_t kDelay = 1600;

REFERENCE_TIME Units(int64_t frames, uint32_t rate) {
  return static_cast<REFERENCE_TIME>(static_cast<double>(frames) / rate * 10000000.0);
}

// The time of a frame whose first sample is the `frames`th of the stream.
REFERENCE_TIME FrameTime(int64_t frames, uint32_t rate = 44100) { return Units(frames - kDelay, rate); }

TEST(Drivanne, SettersCheckTheirValues) {
  AudioChain c;
  EXPECT_EQ(c.settings->SetProfile(3), E_INVALIDARG);
  EXPECT_EQ(c.settings->SetProfile(-1), E_INVALIDARG);
  EXPECT_EQ(c.settings->SetProfile(0), S_OK);
  EXPECT_EQ(c.settings->SetChannels(0), E_INVALIDARG);
  EXPECT_EQ(c.settings->SetChannels(3), E_INVALIDARG);
  EXPECT_EQ(c.settings->SetChannels(1), S_OK);
  EXPECT_EQ(c.settings->Reserved(0), E_NOTIMPL);
  EXPECT_EQ(c.settings->SetBitRate(128000), S_OK);
  ASSERT_EQ(c.Connect(PcmType(44100, 2)), S_OK);
  EXPECT_EQ(c.settings->SetBitRate(64000), E_FAIL);
  EXPECT_EQ(c.settings->SetProfile(0), E_FAIL);
  EXPECT_EQ(c.settings->SetSampleRate(48000), E_FAIL);
}

TEST(Drivanne, InputTypes) {
  struct Case {
    const char* name;
    CMediaType type;
    uint32_t rateOverride;
    bool accepted;
  } cases[] = {
      {"stereo", PcmType(44100, 2), 0, true},
      {"mono 48 kHz", PcmType(48000, 1), 0, true},
      {"24-bit", PcmType(44100, 2, 24), 0, false},
      {"six channels", PcmType(48000, 6), 0, false},
      {"override equal to the input", PcmType(48000, 2), 48000, true},
      // The PCM would have to be resampled to carry another rate.
      {"override needing a resampler", PcmType(44100, 2), 48000, false},
  };
  for (Case& k : cases) {
    AudioChain c;
    ASSERT_EQ(c.settings->SetSampleRate(k.rateOverride), S_OK);
    ASSERT_EQ(c.settings->SetBitRate(128000), S_OK);
    EXPECT_EQ(c.drivanne->CheckInputType(&k.type) == S_OK, k.accepted) << k.name;
  }
}

TEST(Drivanne, OutputTypeCarriesTheAudioSpecificConfig) {
  AudioChain c;
  ASSERT_EQ(c.settings->SetBitRate(96000), S_OK);
  const CMediaType in = PcmType(44100, 2);
  ASSERT_EQ(c.Connect(in), S_OK);
  CMediaType out;
  ASSERT_EQ(c.drivanne->GetMediaType(0, &out), S_OK);
  EXPECT_EQ(c.drivanne->GetMediaType(1, &out), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(c.drivanne->GetMediaType(-1, &out), E_INVALIDARG);
  EXPECT_EQ(c.drivanne->GetMediaType(0, nullptr), E_POINTER);
  ASSERT_EQ(out.subtype, MEDIASUBTYPE_RAW_AAC1);
  ASSERT_EQ(out.FormatLength(), sizeof(WAVEFORMATEX) + 2);
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(out.Format());
  EXPECT_EQ(wfx->wFormatTag, 0xFF);
  EXPECT_EQ(wfx->nChannels, 2);
  EXPECT_EQ(wfx->nSamplesPerSec, 44100u);
  EXPECT_EQ(wfx->nAvgBytesPerSec, 12000u);
  EXPECT_EQ(wfx->cbSize, 2);
  // AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1): object type 2, frequency index 4, 2 channels.
  const BYTE* asc = out.Format() + sizeof(WAVEFORMATEX);
  EXPECT_EQ(asc[0], 0x12);
  EXPECT_EQ(asc[1], 0x10);
  // The same input type again neither reopens nor changes anything.
  EXPECT_EQ(c.drivanne->CheckInputType(&in), S_OK);
  CMediaType again;
  ASSERT_EQ(c.drivanne->GetMediaType(0, &again), S_OK);
  EXPECT_TRUE(again == out);
}

// 1000-byte samples of stereo (4096-byte blocks): staged until a block is whole; the first block
// is fed once, so its frame comes with the second block and carries the first start time.
TEST(Drivanne, StagesPartialBlocks) {
  AudioChain c;
  ASSERT_EQ(c.Connect(PcmType(44100, 2)), S_OK);
  c.Run();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.Send(1000, kStart + i * 56689), S_OK);
  EXPECT_EQ(c.drivanne->StagedBytes(), 904);
  EXPECT_EQ(c.Delivered(), 0u);
  for (int i = 5; i < 9; ++i) ASSERT_EQ(c.Send(1000, kStart + i * 56689), S_OK);
  ASSERT_EQ(c.Delivered(), 1u);
  const std::vector<Received> got = c.EndAndTake();
  // Two whole blocks and 808 bytes (202 frames) of a third, then one block of silence pushes
  // the last sound out of the encoder's delay (1600 frames).
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].start, FrameTime(kStartFrames));
  EXPECT_EQ(got[0].stop, FrameTime(kStartFrames + 1024));
  EXPECT_EQ(got[1].start, got[0].stop);
  EXPECT_EQ(got[2].start, FrameTime(kStartFrames + 2048));
  EXPECT_EQ(got[2].stop, FrameTime(kStartFrames + 2048 + 202));
  EXPECT_EQ(got[3].start, FrameTime(kStartFrames + 3072));
  EXPECT_EQ(got[3].stop, got[3].start);
  for (const Received& r : got) {
    EXPECT_FALSE(r.data.empty());
    EXPECT_TRUE(r.sync);
    EXPECT_EQ(r.timescale, 10000000);
    EXPECT_EQ(r.startEx, r.start);
  }
}

TEST(Drivanne, WholeBlocksAndTheTail) {
  // Frames: one per block fed but the first, then enough blocks of silence to cover the last
  // sound and the encoder's delay of 1600 frames. Durations: the real sound each frame codes.
  struct Case {
    const char* name;
    size_t bytes;
    std::vector<int64_t> durations;
  } cases[] = {
      {"three whole blocks", 3 * 4096, {1024, 1024, 1024, 0, 0}},
      {"one block and 100 bytes", 4096 + 100, {1024, 25, 0}},
      {"only 100 bytes", 100, {25, 0}},
      {"nothing", 0, {}},
  };
  for (const Case& k : cases) {
    AudioChain c;
    ASSERT_EQ(c.Connect(PcmType(44100, 2)), S_OK);
    c.Run();
    if (k.bytes > 0) {
      ASSERT_EQ(c.Send(k.bytes, 0), S_OK);
    }
    const std::vector<Received> got = c.EndAndTake();
    ASSERT_EQ(got.size(), k.durations.size()) << k.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, FrameTime(1024 * static_cast<int64_t>(i))) << k.name;
      EXPECT_EQ(got[i].stop, FrameTime(1024 * static_cast<int64_t>(i) + k.durations[i])) << k.name;
    }
  }
}

TEST(Drivanne, FlushReopensFromTheSettingsBeforeTheOpen) {
  AudioChain c;
  ASSERT_EQ(c.Connect(PcmType(44100, 2)), S_OK);
  c.Run();
  ASSERT_EQ(c.Send(3 * 4096, 0), S_OK);
  ASSERT_EQ(c.drivanne->GetPin(0)->BeginFlush(), S_OK);
  EXPECT_FALSE(c.drivanne->HasInstance());
  ASSERT_EQ(c.drivanne->GetPin(0)->EndFlush(), S_OK);
  EXPECT_TRUE(c.drivanne->HasInstance());
  // After the flush the stream starts again from the next sample's time.
  ASSERT_EQ(c.Send(2 * 4096, 20000000), S_OK);
  const std::vector<Received> got = c.EndAndTake();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].start, FrameTime(2 * 44100));
  EXPECT_EQ(c.graph->CountOf(EC_ERRORABORT), 0u);
}

// A flush (a seek) that comes while a sample is being coded closes the encoder between two of
// its blocks: the rest of the sample goes with the flush, and no failure reaches the source
// (whose thread would take it for a broken stream and abort the job).
TEST(Drivanne, FlushBetweenTheBlocksOfASampleIsNoFailure) {
  AudioChain c;
  ASSERT_EQ(c.Connect(PcmType(44100, 2)), S_OK);
  c.Run();
  bool flushed = false;
  c.sink->pin.onReceive = [&] {
    if (flushed) return;
    flushed = true;
    EXPECT_EQ(c.drivanne->GetPin(0)->BeginFlush(), S_OK);
  };
  const HRESULT sent = c.Send(4 * 4096, 0);  // four blocks: the flush comes after the first
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(SUCCEEDED(sent)) << std::hex << sent;
  EXPECT_FALSE(c.drivanne->HasInstance());
  c.sink->pin.onReceive = nullptr;
  ASSERT_EQ(c.drivanne->GetPin(0)->EndFlush(), S_OK);
  ASSERT_EQ(c.Send(2 * 4096, 20000000), S_OK);
  EXPECT_EQ(c.EndAndTake().size(), 4u);
  EXPECT_EQ(c.graph->CountOf(EC_ERRORABORT), 0u);
}

// A stop closes the encoder; the next run must code again rather than drop the audio.
TEST(Drivanne, ANewRunAfterAStopEncodes) {
  AudioChain c;
  ASSERT_EQ(c.Connect(PcmType(48000, 1)), S_OK);
  c.Run();
  ASSERT_EQ(c.Send(2 * 2048, 0), S_OK);
  EXPECT_EQ(c.EndAndTake().size(), 4u);
  c.Stop();
  EXPECT_FALSE(c.drivanne->HasInstance());
  c.Run();
  EXPECT_TRUE(c.drivanne->HasInstance());
  ASSERT_EQ(c.Send(2 * 2048, 0), S_OK);
  EXPECT_EQ(c.EndAndTake(2).size(), 8u);
  EXPECT_EQ(c.graph->CountOf(EC_ERRORABORT), 0u);
}

}  // namespace
