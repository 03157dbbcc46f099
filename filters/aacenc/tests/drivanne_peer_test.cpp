// The AAC encoder filter in a real graph beside the H.264 encoder filter: stand-in source and
// decoders of an ffmpeg-made file with PCM audio, both encoders, the TS writer's file. ffprobe and
// ffmpeg read it; the decoded audio must line up with the source from its first to its last block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "aacenc/drivanne.h"
#include "h264enc/marvolt.h"
#include "peer_checks.h"
#include "standin_graph.h"
#include "tswriter/tovalen.h"

using namespace tswriter_test;
using encoder_peer::Graph;

namespace {

constexpr int kRate = 44100;
constexpr int kAacFrame = 1024;
constexpr int kDelay = 1600;  // decoder priming (one frame) and the core's block-switching lookahead

std::vector<int16_t> ReadPcm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t k = 0; k < samples.size(); ++k)
    samples[k] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * k]) | static_cast<uint8_t>(bytes[2 * k + 1]) << 8);
  return samples;
}

// Left channel of interleaved stereo.
std::vector<double> Left(const std::vector<int16_t>& pcm) {
  std::vector<double> left(pcm.size() / 2);
  for (size_t k = 0; k < left.size(); ++k) left[k] = pcm[2 * k];
  return left;
}

// The lag of `decoded` behind `source` (in samples) where they correlate best.
int BestLag(const std::vector<double>& source, const std::vector<double>& decoded, int maxLag) {
  const size_t window = static_cast<size_t>(kRate / 2);
  double best = -1e300;
  int bestLag = 0;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double sum = 0;
    for (size_t k = static_cast<size_t>(maxLag); k < window; ++k) {
      const long j = static_cast<long>(k) + lag;
      if (j >= 0 && static_cast<size_t>(j) < decoded.size() && k < source.size()) sum += source[k] * decoded[j];
    }
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  return bestLag;
}

// SNR of `decoded` (shifted by lag) against `source` over [from, to) source samples.
double Snr(const std::vector<double>& source, const std::vector<double>& decoded, int lag, size_t from, size_t to) {
  double signal = 0, noise = 0;
  for (size_t k = from; k < to && k < source.size(); ++k) {
    const long j = static_cast<long>(k) + lag;
    const double d = j >= 0 && static_cast<size_t>(j) < decoded.size() ? decoded[j] : 0.0;
    signal += source[k] * source[k];
    noise += (source[k] - d) * (source[k] - d);
  }
  return noise == 0 ? 99.0 : 10 * std::log10(signal / noise);
}

std::vector<double> PtsOf(const std::string& path, const char* stream) {
  const ShellResult r = Shell(std::string("ffprobe -v error -select_streams ") + stream +
                              " -show_entries packet=pts_time -of csv=p=0 '" + path + "'");
  std::vector<double> times;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  return times;
}

// 2 s of video and stereo pink noise: noise, so that the alignment has one answer; PCM, so that
// the source decoder adds nothing.
bool MakeSource(const std::string& in) {
  return Shell(
             "ffmpeg -hide_banner -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i "
             "anoisesrc=d=2:c=pink:r=44100:a=0.3:seed=7 -ac 2 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a "
             "pcm_s16le '" +
             in + "' 2>&1")
             .status == 0;
}

// Runs source -> decoders -> H.264 and AAC encoder filters -> TS writer over `in`.
void RunGraph(const std::string& in, const std::string& out, int32_t profile, int32_t bitRate) {
  ASSERT_EQ(Marvolt_DllRegisterServer(), S_OK);
  ASSERT_EQ(Drivanne_DllRegisterServer(), S_OK);
  Graph g;
  CComPtr<IBaseFilter> source = g.AddSource(in);
  CComPtr<IBaseFilter> videoDecoder = g.Add(CLSID_FfdshowVideoDecoder, u"video decoder");
  CComPtr<IBaseFilter> audioDecoder = g.Add(CLSID_LAVAudioDecoder, u"audio decoder");
  CComPtr<IBaseFilter> video = g.Add(CLSID_Marvolt, u"video encoder");
  CComPtr<IBaseFilter> audio = g.Add(CLSID_Drivanne, u"audio encoder");
  CComPtr<IBaseFilter> writer = g.AddTsWriter(out);
  CComPtr<IAacEncoder> aac;
  ASSERT_EQ(audio.QueryInterface(&aac), S_OK);
  ASSERT_EQ(aac->SetBitRate(bitRate), S_OK);
  ASSERT_EQ(aac->SetProfile(profile), S_OK);
  ASSERT_EQ(g.Connect(source, u"Video", videoDecoder, u"In"), S_OK);
  ASSERT_EQ(g.Connect(source, u"Audio", audioDecoder, u"In"), S_OK);
  ASSERT_EQ(g.Connect(videoDecoder, u"Out", video, u"In"), S_OK);
  ASSERT_EQ(g.Connect(audioDecoder, u"Out", audio, u"In"), S_OK);
  ASSERT_EQ(g.Connect(video, u"Out", writer, u"In 0"), S_OK);
  ASSERT_EQ(g.Connect(audio, u"Out", writer, u"In 1"), S_OK);
  ASSERT_TRUE(Graph::InitializeTsWriter(writer));
  ASSERT_TRUE(g.RunToCompletion());
}

// Mean power of the left channel over [from, to) within [lo, hi) Hz, by a direct DFT of a few
// hundred bins: enough to tell a rebuilt high band from an empty one.
double BandPowerDb(const std::vector<double>& x, size_t from, size_t to, double lo, double hi) {
  const size_t n = 2048;
  double power = 0;
  for (size_t start = from; start + n <= to && start + n <= x.size(); start += n)
    for (double f = lo; f < hi; f += kRate / static_cast<double>(n)) {
      double re = 0, im = 0;
      for (size_t k = 0; k < n; ++k) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * k / n);
        re += w * x[start + k] * std::cos(2 * M_PI * f * k / kRate);
        im += w * x[start + k] * std::sin(2 * M_PI * f * k / kRate);
      }
      power += re * re + im * im;
    }
  return 10 * std::log10(power + 1e-9);
}

struct HeCase {
  const char* name;
  int32_t profile, bitRate;
  const char* ffprobeProfile;
};

class DrivanneHeAac : public ::testing::TestWithParam<HeCase> {};

TEST_P(DrivanneHeAac, TransportStreamPlaysInFfmpegAndVlc) {
  const HeCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.path + "/in.mkv", out = dir.path + "/out.ts";
  ASSERT_TRUE(MakeSource(in));
  RunGraph(in, out, c.profile, c.bitRate);
  EXPECT_EQ(Shell("ffmpeg -hide_banner -v warning -xerror -i '" + out + "' -f null - 2>&1").out, "");
  const std::string profile =
      Shell("ffprobe -v error -select_streams a:0 -show_entries stream=profile -of csv=p=0 '" + out + "'").out;
  EXPECT_EQ(profile.substr(0, profile.find('\n')), c.ffprobeProfile);
  Shell("chmod 755 '" + dir.path + "' && chmod 644 '" + out + "'");
  const ShellResult vlc = Shell("cd '" + dir.path + "' && runuser -u nobody -- env HOME='" + dir.path +
                                "' cvlc -I dummy --play-and-exit -A dummy -V dummy -vv '" + out + "' 2>&1");
  EXPECT_EQ(vlc.status, 0);
  EXPECT_NE(vlc.out.find("ts demux debug: EOF"), std::string::npos);
  EXPECT_EQ(vlc.out.find("faad error"), std::string::npos);
  EXPECT_EQ(vlc.out.find("ts demux error"), std::string::npos);

  const std::string ref = dir.path + "/ref.pcm", ours = dir.path + "/ours.pcm";
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -i '" + in + "' -map 0:a -f s16le '" + ref + "' 2>&1").out, "");
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -i '" + out + "' -map 0:a -f s16le '" + ours + "' 2>&1").out, "");
  const std::vector<double> source = Left(ReadPcm(ref)), decoded = Left(ReadPcm(ours));
  const int lag = BestLag(source, decoded, 4 * kAacFrame);
  std::printf("HE-AAC %s: lag %d samples, %zu decoded for %zu\n", c.name, lag, decoded.size(), source.size());
  // The whole source comes out, its last 100 ms with the high band rebuilt.
  ASSERT_GE(static_cast<long>(decoded.size()), static_cast<long>(source.size()) + lag);
  const size_t tail = kRate / 10;
  const double srcHigh = BandPowerDb(source, source.size() - tail, source.size(), 9000, 13000);
  const double decHigh = BandPowerDb(decoded, source.size() - tail + lag, source.size() + lag, 9000, 13000);
  EXPECT_NEAR(decHigh, srcHigh, 4.0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, DrivanneHeAac,
                         ::testing::Values(HeCase{"v1", 1, 48000, "HE-AAC"}, HeCase{"v2", 2, 32000, "HE-AACv2"}),
                         [](const ::testing::TestParamInfo<HeCase>& info) { return std::string(info.param.name); });

TEST(DrivanneGraph, AudioBesideVideoLinesUpWithTheSource) {
  TempDir dir;
  const std::string in = dir.path + "/in.mkv", out = dir.path + "/out.ts";
  ASSERT_TRUE(MakeSource(in));
  RunGraph(in, out, 0, 128000);
  EXPECT_EQ(Shell("ffmpeg -hide_banner -v warning -xerror -i '" + out + "' -f null - 2>&1").out, "");
  const std::vector<double> videoPts = PtsOf(out, "v:0"), audioPts = PtsOf(out, "a:0");
  ASSERT_FALSE(videoPts.empty());
  ASSERT_FALSE(audioPts.empty());
  EXPECT_EQ(videoPts.size(), 50u);
  // 2 s of audio and the encoder's delay of 1600 samples: 88 frames.
  EXPECT_EQ(audioPts.size(), static_cast<size_t>((2 * kRate + kDelay + kAacFrame - 1) / kAacFrame));
  // A decoder plays the encoder's delay before the first sample: the first frame is stamped that
  // much before the first picture, so that the first sample is heard with it.
  EXPECT_NEAR(audioPts.front() + static_cast<double>(kDelay) / kRate, videoPts.front(), 0.0005);
  EXPECT_NEAR(audioPts.back() - audioPts.front(), (audioPts.size() - 1.0) * kAacFrame / kRate, 0.001);

  const std::string ref = dir.path + "/ref.pcm", ours = dir.path + "/ours.pcm";
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -i '" + in + "' -map 0:a -f s16le '" + ref + "' 2>&1").out, "");
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -i '" + out + "' -map 0:a -f s16le '" + ours + "' 2>&1").out, "");
  const std::vector<double> source = Left(ReadPcm(ref)), decoded = Left(ReadPcm(ours));
  const int lag = BestLag(source, decoded, 3 * kAacFrame);
  const size_t tail = static_cast<size_t>(kRate / 10);
  const double snrStart = Snr(source, decoded, lag, 0, tail);
  const double snrEnd = Snr(source, decoded, lag, source.size() - tail, source.size());
  std::printf("ALIGNMENT lag %d samples, SNR first 100 ms %.2f dB, last 100 ms %.2f dB\n", lag, snrStart, snrEnd);
  // In the decoded samples the priming comes first: the decoder's frame and the encoder's
  // lookahead, nothing more (a duplicated first frame would add a frame).
  EXPECT_EQ(lag, kDelay);
  EXPECT_GT(snrStart, 8.0);
  EXPECT_GT(snrEnd, 8.0);
  EXPECT_GE(decoded.size(), source.size() + static_cast<size_t>(lag));
}

}  // namespace
