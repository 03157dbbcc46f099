// The resampler's settings, the types it takes and refuses, its buffers and its conversions.
#include <gtest/gtest.h>

#include <cmath>

#include "resampler_chain.h"

using namespace yarrowin_test;

namespace {

TEST(Yarrowin, OutputFormat) {
  ResamplerChain c;
  ASSERT_EQ(c.settings->SetOutputFormat(1, 48000), S_OK);
  CMediaType mt;
  // No pins yet: nothing to offer.
  EXPECT_EQ(c.yarrowin->GetMediaType(0, &mt), VFW_E_NOT_CONNECTED);
  // Called for its side effect: the transform base class creates both pins on the first request
  // for one.
  c.yarrowin->GetPin(0);
  ASSERT_EQ(c.yarrowin->GetMediaType(0, &mt), S_OK);
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
  EXPECT_EQ(wfx->nChannels, 1);
  EXPECT_EQ(wfx->nSamplesPerSec, 48000u);
  // One channel of 2 bytes makes a 2-byte frame, and 48000 frames of it make the 96000 bytes per
  // second below.
  EXPECT_EQ(wfx->nBlockAlign, 2);
  EXPECT_EQ(wfx->nAvgBytesPerSec, 96000u);
  EXPECT_EQ(wfx->wBitsPerSample, 16);
  // Each row breaks one limit: too many or no channels, a rate one below 8000, one above 96000, or
  // a negative rate.
  struct {
    uint32_t channels;
    int32_t rate;
  } refused[] = {{3, 48000}, {0, 48000}, {2, 7999}, {2, 96001}, {2, -1}};
  for (const auto& r : refused) EXPECT_EQ(c.settings->SetOutputFormat(r.channels, r.rate), E_INVALIDARG) << r.rate;
  CMediaType again;
  ASSERT_EQ(c.yarrowin->GetMediaType(0, &again), S_OK);
  // A refused call must leave the earlier format whole, with no field of the refused one stored.
  EXPECT_TRUE(again == mt);
  // One type is offered. Running past it is a success code that ends an enumeration, while a
  // negative position is an error.
  EXPECT_EQ(c.yarrowin->GetMediaType(1, &again), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(c.yarrowin->GetMediaType(-1, &again), E_INVALIDARG);
}

TEST(Yarrowin, InputTypes) {
  // The output stays fixed, so a refusal can only come from the input. Block alignment 0 must pass
  // because the filter works out the frame size from channels and sample width; WaveType computes
  // an alignment only for 0xFFFF and passes 0 through.
  CMediaType out = WaveType(MEDIASUBTYPE_PCM, 1, 44100, 2, 16);
  struct Case {
    const char* name;
    CMediaType in;
    bool accepted;
  } cases[] = {
      {"16-bit", WaveType(MEDIASUBTYPE_PCM, 1, 44100, 2, 16), true},
      {"8-bit", WaveType(MEDIASUBTYPE_PCM, 1, 22050, 1, 8), true},
      {"24-bit", WaveType(MEDIASUBTYPE_PCM, 1, 48000, 6, 24), true},
      {"32-bit", WaveType(MEDIASUBTYPE_PCM, 1, 48000, 2, 32), true},
      {"float", WaveType(MEDIASUBTYPE_IEEE_FLOAT, 3, 48000, 2, 32), true},
      {"block alignment 0", WaveType(MEDIASUBTYPE_PCM, 1, 44100, 2, 16, 0), true},
      {"12-bit", WaveType(MEDIASUBTYPE_PCM, 1, 44100, 2, 12), false},
      {"float subtype, 16 bits", WaveType(MEDIASUBTYPE_IEEE_FLOAT, 3, 44100, 2, 16), false},
      {"PCM subtype, float tag", WaveType(MEDIASUBTYPE_PCM, 3, 44100, 2, 32), false},
      {"rate 4000", WaveType(MEDIASUBTYPE_PCM, 1, 4000, 2, 16), false},
      {"rate 192000", WaveType(MEDIASUBTYPE_PCM, 1, 192000, 2, 16), false},
      {"no channels", WaveType(MEDIASUBTYPE_PCM, 1, 44100, 0, 16), false},
  };
  for (Case& k : cases) {
    // A fresh filter for each row, since an accepted check leaves its pair behind in the filter.
    ResamplerChain c;
    // Anything but S_OK counts as a refusal, whichever code it is.
    EXPECT_EQ(c.yarrowin->CheckTransform(&k.in, &out) == S_OK, k.accepted) << k.name;
  }
}

TEST(Yarrowin, BuffersHoldOneSecond) {
  ResamplerChain c;
  ASSERT_EQ(c.Connect(WaveType(MEDIASUBTYPE_PCM, 1, 44100, 2, 16, 0)), S_OK);
  c.Run();
  // An empty sample converts nothing.
  EXPECT_EQ(c.source->Send(nullptr, 0, 0, true), S_OK);
  ALLOCATOR_PROPERTIES props{};
  CComPtr<IMemAllocator> alloc;
  ASSERT_EQ(c.sink->pin.GetAllocator(&alloc), S_OK);
  // The request starts from zeroes, so the sizes checked below are the filter's own choice.
  ASSERT_EQ(c.yarrowin->DecideBufferSize(alloc, &props), S_OK);
  // One second of 16-bit stereo at 44.1 kHz: 44100 frames x 4 bytes.
  EXPECT_EQ(props.cbBuffer, 176400);
  EXPECT_EQ(props.cbAlign, 4);
  EXPECT_EQ(props.cBuffers, 2);
}

// Interleaved little-endian PCM of a 1 kHz tone at half scale, the same in every channel.
std::vector<uint8_t> Sine(uint32_t rate, int channels, int bytesPerSample, double seconds) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<uint8_t> out;
  for (size_t k = 0; k < frames; ++k) {
    const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k) / rate);
    // Scaled to 32 bits whatever the sample width; the loop below writes only the top bytes,
    // lowest first. For 16 bits b runs over 2 and 3, for 24 bits over 1 to 3.
    const int32_t s = static_cast<int32_t>(v * 2147483647.0);
    for (int ch = 0; ch < channels; ++ch)
      for (int b = 4 - bytesPerSample; b < 4; ++b) out.push_back(static_cast<uint8_t>(s >> (8 * b)));
  }
  return out;
}

// Frame counts of the output and the flush that starts the context afresh.
TEST(Yarrowin, ConvertsRateAndLayout) {
  struct Case {
    const char* name;
    uint32_t inRate;
    WORD inChannels, inBits;
    uint32_t outChannels;
    int32_t outRate;
  } cases[] = {
      {"44.1 to 48 kHz", 44100, 2, 16, 2, 48000},
      {"6 channels of 24 bits to stereo", 48000, 6, 24, 2, 48000},
      {"mono 8 kHz to stereo 44.1 kHz", 8000, 1, 16, 2, 44100},
  };
  for (const Case& k : cases) {
    ResamplerChain c;
    ASSERT_EQ(c.settings->SetOutputFormat(k.outChannels, k.outRate), S_OK);
    ASSERT_EQ(c.Connect(WaveType(MEDIASUBTYPE_PCM, 1, k.inRate, k.inChannels, k.inBits)), S_OK) << k.name;
    c.Run();
    const std::vector<uint8_t> in = Sine(k.inRate, k.inChannels, k.inBits / 8, 1.0);
    // The chunk is 24576 bytes for six channels of 24 bits, which is 1365 frames and 6 bytes, so
    // frames are split between samples there. The 16-bit rows get whole frames.
    const std::vector<uint8_t> out = c.Convert(in, 4096 * static_cast<size_t>(k.inChannels));
    // Output samples are 2 bytes wide, so 192000 bytes of stereo are 48000 frames.
    const double frames = static_cast<double>(out.size()) / (2.0 * k.outChannels);
    // The end of the stream gives back what the resampler's filter held: one second out.
    EXPECT_NEAR(frames, k.outRate, 2) << k.name;
    // The output must end on a frame boundary even where the input samples did not.
    EXPECT_EQ(out.size() % (2 * k.outChannels), 0u);
    // The flush enters at the input pin, as it would from an upstream filter, and comes after the
    // stream has ended.
    ASSERT_EQ(c.yarrowin->GetPin(0)->BeginFlush(), S_OK);
    ASSERT_EQ(c.yarrowin->GetPin(0)->EndFlush(), S_OK);
    // Neither the conversion nor the flush may have reported a streaming failure to the graph.
    EXPECT_EQ(c.graph->CountOf(EC_ERRORABORT), 0u);
  }
}

}  // namespace
