// The resampler's output against ffmpeg's own resampling of the same ffmpeg-made PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "peer_checks.h"
#include "resampler_chain.h"
#include "standin_graph.h"

using namespace yarrowin_test;
using tswriter_test::Shell;
using tswriter_test::TempDir;

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Joins little-endian byte pairs into signed values. The cast restores the sign: FF FF joins to
// 65535 and becomes -1. An odd last byte is dropped.
std::vector<double> Samples16(const std::vector<uint8_t>& bytes) {
  std::vector<double> s(bytes.size() / 2);
  for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<int16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
  return s;
}

// SNR of ours against the reference over what both hold, at the best lag within a few frames.
double Snr(const std::vector<double>& ref, const std::vector<double>& ours, int channels) {
  // Lower than any ratio expected here, so that the first lag replaces it.
  double best = -1e9;
  for (int lag = -64; lag <= 64; ++lag) {
    double signal = 0, noise = 0;
    for (size_t k = 0; k < ref.size(); ++k) {
      // The lag counts frames while the vectors hold interleaved values, so it is scaled by the
      // channel count: lag 3 in stereo moves 6 values and still compares left with left.
      const long j = static_cast<long>(k) + lag * channels;
      // Values without a partner at this lag count neither as signal nor as noise. The sign is
      // tested first, since a negative index cast to size_t would turn huge.
      if (j < 0 || static_cast<size_t>(j) >= ours.size()) continue;
      signal += ref[k] * ref[k];
      noise += (ref[k] - ours[j]) * (ref[k] - ours[j]);
    }
    // Identical data would divide by zero, so it scores a fixed 200 dB.
    best = std::max(best, noise == 0 ? 200.0 : 10 * std::log10(signal / noise));
  }
  return best;
}

struct Case {
  const char* name;
  const char* source;  // ffmpeg input and output options of the PCM made for the test
  // The raw PCM has no header, so rate, channels and bits must describe what the source options
  // produce; the input media type is built from them.
  uint32_t rate;
  WORD channels, bits;
  uint32_t outChannels;
  int32_t outRate;
};

const Case kCases[] = {
    {"rate_44100_to_48000", "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=2 -ac 2 -c:a pcm_s16le", 44100,
     2, 16, 2, 48000},
    // A different tone in each channel, so that a wrong mix shows.
    {"six_channels_24bit_to_stereo",
     "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*550*t)|0.5*sin(2*PI*660*t)|0.5*sin(2*PI*110*t)|"
     "0.5*sin(2*PI*770*t)|0.5*sin(2*PI*880*t):s=48000:d=2:c=5.1' -c:a pcm_s24le",
     48000, 6, 24, 2, 48000},
};

class AgainstFfmpeg : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstFfmpeg, SameSoundAsAresample) {
  const Case& k = GetParam();
  TempDir dir;
  const std::string wav = dir.path + "/in.wav", raw = dir.path + "/in.raw", ref = dir.path + "/ref.raw";
  // Only errors are logged and stderr is folded into the output, so an empty string means that
  // ffmpeg reported none.
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y " + std::string(k.source) + " '" + wav + "' 2>&1").out, "");
  // Copies the audio payload without the WAV header, which the resampler would otherwise convert
  // as sound.
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -i '" + wav + "' -f data -map 0:a -c copy '" + raw + "' 2>&1").out,
            "");
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -i '" + wav + "' -af aresample=" + std::to_string(k.outRate) +
                  " -ac " + std::to_string(k.outChannels) + " -f s16le '" + ref + "' 2>&1")
                .out,
            "");
  ResamplerChain c;
  // Set before connecting, so that the output pin negotiates this format.
  ASSERT_EQ(c.settings->SetOutputFormat(k.outChannels, k.outRate), S_OK);
  ASSERT_EQ(c.Connect(WaveType(MEDIASUBTYPE_PCM, 1, k.rate, k.channels, k.bits)), S_OK);
  c.Run();
  // 6144 bytes hold 1536 whole frames of 16-bit stereo, but 341 frames and 6 bytes of the 18-byte
  // six-channel frames, so that case also has frames split across samples.
  const std::vector<uint8_t> ours = c.Convert(ReadAll(raw), 6 * 1024);
  const std::vector<double> reference = Samples16(ReadAll(ref)), converted = Samples16(ours);
  ASSERT_FALSE(reference.empty());
  const double snr = Snr(reference, converted, static_cast<int>(k.outChannels));
  std::printf("QUALITY %s SNR %.1f dB, %zu against %zu samples\n", k.name, snr, converted.size(), reference.size());
  // At 90 dB the noise power is a billionth of the signal power.
  EXPECT_GE(snr, 90.0);
  // The SNR covers only the overlap; this catches a missing or surplus tail. The sizes count
  // values, so 64 frames of stereo allow a difference of 128.
  EXPECT_NEAR(static_cast<double>(converted.size()), static_cast<double>(reference.size()), 64.0 * k.outChannels);
}

// In a graph: stand-in source and audio decoder of a file with 44.1 kHz PCM, the resampler, the
// test renderer; every sample of the second equal to ffmpeg's.
TEST(YarrowinGraph, SameSoundAsAresample) {
  TempDir dir;
  const std::string mkv = dir.path + "/in.mkv", ref = dir.path + "/ref.raw";
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=2 -ac 2 "
                  "-c:a pcm_s16le '" +
                  mkv + "' 2>&1")
                .out,
            "");
  ASSERT_EQ(
      Shell("ffmpeg -hide_banner -v error -y -i '" + mkv + "' -af aresample=48000 -f s16le '" + ref + "' 2>&1").out,
      "");
  // The graph adds the resampler by its CLSID, so the class is registered first.
  ASSERT_EQ(Yarrowin_DllRegisterServer(), S_OK);
  auto* sinkFilter = new encoder_test::SinkFilter();
  std::vector<uint8_t> ours;
  {
    encoder_peer::Graph g;
    CComPtr<IBaseFilter> source = g.AddSource(mkv);
    CComPtr<IBaseFilter> decoder = g.Add(CLSID_LAVAudioDecoder, u"decoder");
    CComPtr<IBaseFilter> resampler = g.Add(CLSID_Yarrowin, u"resampler");
    CComPtr<IYarrowin> settings;
    ASSERT_EQ(resampler.QueryInterface(&settings), S_OK);
    ASSERT_EQ(settings->SetOutputFormat(2, 48000), S_OK);
    ASSERT_EQ(g.graph->AddFilter(sinkFilter, u"sink"), S_OK);
    g.filters.push_back(CComPtr<IBaseFilter>(sinkFilter));
    // Connected from the source downwards, because a transform filter needs its input type settled
    // before its output pin can agree on one.
    ASSERT_EQ(g.Connect(source, u"Audio", decoder, u"In"), S_OK);
    ASSERT_EQ(g.Connect(decoder, u"Out", resampler, u"In"), S_OK);
    ASSERT_EQ(g.Connect(resampler, u"Out", sinkFilter, u"In"), S_OK);
    ASSERT_TRUE(g.RunToCompletion());
    // Sample boundaries do not matter to the comparison, so the payloads are joined in order of
    // arrival.
    for (const auto& r : sinkFilter->pin.Take()) ours.insert(ours.end(), r.data.begin(), r.data.end());
  }
  // Comes after the block, when the graph and the smart pointer in its filter list are gone.
  sinkFilter->NonDelegatingRelease();
  const std::vector<double> reference = Samples16(ReadAll(ref)), converted = Samples16(ours);
  const double snr = Snr(reference, converted, 2);
  std::printf("QUALITY graph 44100 to 48000 SNR %.1f dB, %zu against %zu samples\n", snr, converted.size(),
              reference.size());
  EXPECT_GE(snr, 90.0);
  // 128 values are 64 stereo frames, the same tolerance as in the parameterised test.
  EXPECT_NEAR(static_cast<double>(converted.size()), static_cast<double>(reference.size()), 128.0);
}

// The case name becomes part of the test name, where gtest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AgainstFfmpeg, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
