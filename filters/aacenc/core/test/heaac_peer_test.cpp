// HE-AAC (SBR) and HE-AAC v2 (SBR + parametric stereo) encoded by the core, decoded by ffmpeg's
// native decoder and by faad: clean decodes, the profile ffprobe sees, the bit rate, the energy
// the decoders rebuild above the crossover, transients in time, tones, and the stereo image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "aacenc/heaac.h"
#include "peer_util.h"
#include "sbr/sbr_encoder.h"
#include "vxl/testing/media.h"

using namespace aacenc_test;

namespace {

std::string dir() {
  static const std::string d = [] {
    char tmpl[] = "/tmp/heaac_peer_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return d;
}

class CleanUp : public ::testing::Environment {
 public:
  void TearDown() override { runCommand("rm -rf " + dir()); }
};
const ::testing::Environment* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

struct Decoded {
  std::vector<int16_t> source, ffmpeg, faad;
  int channels = 0, ffChannels = 0, faadChannels = 0;
  double kbps = 0;
  std::string profile;
};

// Makes the source with ffmpeg, encodes it, decodes it with both decoders and checks that they
// decode without a word.
Decoded encodeAndDecode(const std::string& name, const std::string& lavfi, int rate, int channels, int bitRate,
                        int profile, double seconds) {
  Decoded d;
  d.channels = channels;
  const std::string base = dir() + "/" + name;
  // Cases with one source share it, across test processes too.
  const std::string source =
      vxl::testing::CachedMedia("-f lavfi -i \"" + lavfi + "\" -t " + std::to_string(seconds) + " -ar " +
                                    std::to_string(rate) + " -ac " + std::to_string(channels) + " -f s16le",
                                ".pcm");
  EXPECT_FALSE(source.empty()) << lavfi;
  d.source = readPcm(source);
  int frames = 0;
  const std::vector<uint8_t> adts = encodeAdts(d.source, rate, channels, bitRate, &frames, profile);
  EXPECT_GT(frames, 0);
  writeFile(base + ".aac", adts);
  // Core frames of 1024 samples at half the input rate.
  const double coded = frames * 2048.0 / rate;
  d.kbps = (static_cast<double>(adts.size()) - 7.0 * frames) * 8.0 / coded / 1000.0;

  CommandResult r = runCommand("ffmpeg -hide_banner -v warning -y -i " + base + ".aac -f s16le " + base + ".ff.pcm");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decoderComplaints(r.output), "") << name;
  r = runCommand("faad -q -f 2 -o " + base + ".faad.pcm " + base + ".aac");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decoderComplaints(r.output), "") << name;
  r = runCommand("ffprobe -v error -show_entries stream=profile,channels -of default=nw=1 " + base + ".aac");
  d.profile = r.output;
  d.ffChannels = r.output.find("channels=2") != std::string::npos ? 2 : 1;
  d.ffmpeg = readPcm(base + ".ff.pcm");
  d.faad = readPcm(base + ".faad.pcm");
  // faad writes mono as two channels, and a mono SBR stream may carry parametric stereo.
  const double frames0 = static_cast<double>(d.ffmpeg.size()) / d.ffChannels;
  d.faadChannels = std::fabs(static_cast<double>(d.faad.size()) / 2 - frames0) < 0.1 * frames0 ? 2 : 1;
  return d;
}

// Crossover and top of the SBR range, from the tuning row's band tables.
void sbrRange(int rate, int codedChannels, int bitRate, double* crossover, double* top) {
  const aacenc::SbrTuningRow* row = aacenc::sbrTuningRow(codedChannels, rate / 2, bitRate);
  ASSERT_NE(row, nullptr);
  aacenc::SbrFreqTables t;
  ASSERT_EQ(
      aacenc::sbrFreqTablesBuild(&t, rate, false, row->startFreq, row->stopFreq, row->freqScale, 1, row->noiseBands),
      0);
  *crossover = t.k0 * rate / 128.0;
  *top = t.k2 * rate / 128.0;
}

struct Case {
  const char* name;
  int rate, channels, bitRate, profile;
};

const Case kCases[] = {
    {"v1_stereo_44100_48k", 44100, 2, 48000, 1}, {"v1_stereo_48000_64k", 48000, 2, 64000, 1},
    {"v1_stereo_32000_32k", 32000, 2, 32000, 1}, {"v1_mono_44100_32k", 44100, 1, 32000, 1},
    {"v1_mono_48000_24k", 48000, 1, 24000, 1},   {"v1_mono_32000_20k", 32000, 1, 20000, 1},
    {"v2_44100_32k", 44100, 2, 32000, 2},        {"v2_48000_24k", 48000, 2, 24000, 2},
    {"v2_32000_20k", 32000, 2, 20000, 2},        {"v2_44100_48k", 44100, 2, 48000, 2},
};

class HeAacPeer : public ::testing::TestWithParam<Case> {};

TEST_P(HeAacPeer, DecodesCleanlyAndRebuildsTheHighBand) {
  const Case& c = GetParam();
  double crossover = 0, top = 0;
  sbrRange(c.rate, c.profile == 2 ? 1 : c.channels, c.bitRate, &crossover, &top);
  const Decoded d = encodeAndDecode(c.name, "anoisesrc=seed=1:c=pink:a=0.3:r=" + std::to_string(c.rate), c.rate,
                                    c.channels, c.bitRate, c.profile, 6);
  // A mono SBR stream may carry parametric stereo, so ffmpeg reports mono HE-AAC as v2 too.
  EXPECT_NE(d.profile.find(c.profile == 2 || c.channels == 1 ? "profile=HE-AACv2" : "profile=HE-AAC\n"),
            std::string::npos)
      << d.profile;
  EXPECT_NEAR(d.kbps * 1000, c.bitRate, 0.03 * c.bitRate);
  const long from = c.rate, to = 5L * c.rate;  // past the start-up, before the tail
  const std::vector<double> src = bandPowersDb(d.source, d.channels, 0, c.rate, 2000, from, to);
  // The decoders' outputs start later by their delay; the source is stationary.
  const std::vector<double> ff = bandPowersDb(d.ffmpeg, d.ffChannels, 0, c.rate, 2000, from, to);
  const std::vector<double> fa = bandPowersDb(d.faad, d.faadChannels, 0, c.rate, 2000, from, to);
  for (size_t b = 0; b < src.size(); ++b) {
    const double lo = 2000.0 * b, hi = lo + 2000;
    EXPECT_NEAR(ff[b], fa[b], 1.0) << "ffmpeg and faad disagree at " << lo << " Hz";
    if (lo >= crossover && hi <= top) {
      EXPECT_NEAR(ff[b], src[b], 3.0) << c.name << " band at " << lo << " Hz";
    }
    if (lo >= top + 500 && hi <= c.rate / 2.0 - 500) {
      EXPECT_LT(ff[b], src[b] - 20) << c.name << " above the top band at " << lo << " Hz";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HeAacPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HeAacPeerSignals, MusicHighBandWithinFiveDecibels) {
  const std::string music =
      "aevalsrc=0.25*sin(2*PI*220*t+2*sin(2*PI*5*t))+0.15*sin(2*PI*660*t)*sin(2*PI*0.3*t)+0.1*sin(2*PI*1760*t)+"
      "0.3*exp(-mod(t\\,0.5)*30)*sin(2*PI*90*t)+0.05*random(0):s=44100,highshelf=f=6000:g=-6";
  const Decoded d = encodeAndDecode("music", music, 44100, 2, 48000, 1, 6);
  const std::vector<double> src = bandPowersDb(d.source, 2, 0, 44100, 2000, 44100, 5 * 44100);
  const std::vector<double> ff = bandPowersDb(d.ffmpeg, 2, 0, 44100, 2000, 44100, 5 * 44100);
  for (int b = 4; b < 8; ++b) EXPECT_NEAR(ff[b], src[b], 5.0) << b * 2 << " kHz";
}

TEST(HeAacPeerSignals, HighBandOnsetFollowsTheLowBand) {
  // 50 ms noise bursts every 500 ms.
  const Decoded d = encodeAndDecode("bursts", "aevalsrc=if(lt(mod(t\\,0.5)\\,0.05)\\,0.5*(random(0)-0.5)\\,0):s=44100",
                                    44100, 2, 48000, 1, 3);
  const int hop = 44;  // 1 ms
  const std::vector<double> lo = bandEnvelopeDb(d.ffmpeg, 2, 0, 44100, 500, 4000, hop);
  const std::vector<double> hi = bandEnvelopeDb(d.ffmpeg, 2, 0, 44100, 10000, 14000, hop);
  int onsets = 0;
  for (size_t start = 450; start + 150 < lo.size(); start += 500) {
    double mlo = -1e9, mhi = -1e9;
    for (size_t j = start; j < start + 150; ++j) {
      mlo = std::max(mlo, lo[j]);
      mhi = std::max(mhi, hi[j]);
    }
    size_t tlo = 0, thi = 0;
    for (size_t j = start; j < start + 150; ++j) {
      if (!tlo && lo[j] > mlo - 10) tlo = j;
      if (!thi && hi[j] > mhi - 10) thi = j;
    }
    ASSERT_GT(thi, 30u);
    EXPECT_LE(std::labs(static_cast<long>(thi) - static_cast<long>(tlo)), 5) << "onset at " << tlo << " ms";
    double before = -1e9;
    for (size_t j = thi - 22; j < thi - 2; ++j) before = std::max(before, hi[j]);
    EXPECT_GE(mhi - before, 15.0) << "pre-echo before the onset at " << thi << " ms";
    ++onsets;
  }
  EXPECT_GE(onsets, 4);
}

TEST(HeAacPeerSignals, ToneOverPinkNoiseStandsOut) {
  const Decoded d = encodeAndDecode(
      "tone",
      "anoisesrc=seed=1:c=pink:a=0.05:r=44100[n];sine=f=11000:r=44100,volume=0.1[s];[n][s]amix=inputs=2:normalize=0",
      44100, 2, 48000, 1, 5);
  const std::vector<double> p = bandPowersDb(d.ffmpeg, 2, 0, 44100, 250, 44100, 4 * 44100);
  const int peakBand = 44;  // 11000 Hz in 250 Hz bands
  double peak = -1e9;
  for (int b = peakBand - 1; b <= peakBand; ++b) peak = std::max(peak, p[b]);
  std::vector<double> around;
  for (int b = peakBand - 8; b <= peakBand + 8; ++b)
    if (std::abs(b - peakBand) >= 2) around.push_back(p[b]);
  std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
  EXPECT_GE(peak - around[around.size() / 2], 10.0);
}

// Every tuning row at 32, 44.1 and 48 kHz input, at the bottom of its bit-rate range, and
// parametric stereo across its range: clean decodes, and the target rate over 40 s (the bit
// reservoir starts full, so a short clip overshoots at 8 kbit/s by the reservoir it spends).
TEST(HeAacPeerSweep, EveryTuningRowDecodesCleanlyAtItsRate) {
  int count = 0;
  const aacenc::SbrTuningRow* rows = aacenc::sbrTuningRows(&count);
  struct Point {
    int rate, channels, bitRate, profile;
  };
  std::vector<Point> points;
  for (int i = 0; i < count; ++i)
    if (rows[i].coreRate >= 16000) points.push_back({2 * rows[i].coreRate, rows[i].channels, rows[i].from, 1});
  for (int rate : {32000, 44100, 48000})
    for (int bitRate : {20000, 28000, 40000, 48000}) points.push_back({rate, 2, bitRate, 2});
  std::map<std::pair<int, int>, std::vector<int16_t>> sources;
  std::vector<std::string> streams;
  for (const Point& p : points) {
    std::vector<int16_t>& pcm = sources[{p.rate, p.channels}];
    if (pcm.empty()) {
      const std::string path =
          vxl::testing::CachedMedia("-f lavfi -i anoisesrc=seed=1:c=pink:a=0.2:d=40:r=" + std::to_string(p.rate) +
                                        " -ac " + std::to_string(p.channels) + " -f s16le",
                                    ".pcm");
      ASSERT_FALSE(path.empty());
      pcm = readPcm(path);
    }
    const std::string name = dir() + "/sweep_" + std::to_string(p.rate) + "_" + std::to_string(p.channels) + "_" +
                             std::to_string(p.bitRate) + "_" + std::to_string(p.profile);
    SCOPED_TRACE(name);
    int frames = 0;
    const std::vector<uint8_t> adts = encodeAdts(pcm, p.rate, p.channels, p.bitRate, &frames, p.profile);
    ASSERT_GT(frames, 0);
    const double kbps = (static_cast<double>(adts.size()) - 7.0 * frames) * 8.0 / (frames * 2048.0 / p.rate) / 1000;
    EXPECT_NEAR(kbps * 1000, p.bitRate, 0.03 * p.bitRate);
    writeFile(name + ".aac", adts);
    // faad's output is not compared here, only its verdict.
    const CommandResult r = runCommand("faad -q -f 2 -o /dev/null " + name + ".aac");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(decoderComplaints(r.output), "");
    streams.push_back(name + ".aac");
  }
  // One ffmpeg decodes every stream, each on its own decoder into its own null output: starting
  // ffmpeg costs more than decoding one of these streams.
  std::string inputs, outputs;
  for (size_t i = 0; i < streams.size(); ++i) {
    inputs += " -i " + streams[i];
    outputs += " -map " + std::to_string(i) + ":a -f null -";
  }
  CommandResult r = runCommand("ffmpeg -hide_banner -v warning -y" + inputs + outputs);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decoderComplaints(r.output), "");
  if (r.status != 0 || !decoderComplaints(r.output).empty()) {
    // Name the stream that drew a complaint.
    for (const std::string& s : streams) {
      r = runCommand("ffmpeg -hide_banner -v warning -y -i " + s + " -f null -");
      EXPECT_EQ(r.status, 0) << s;
      EXPECT_EQ(decoderComplaints(r.output), "") << s;
    }
  }
  for (const std::string& s : streams) std::remove(s.c_str());
}

struct Tail {
  const char* name;
  int rate, channels, bitRate, profile;
};

class EncoderTail : public ::testing::TestWithParam<Tail> {};

// The whole input comes out of the decoder: none of the encoder's delay is left inside it.
TEST_P(EncoderTail, DecodedOutputIsAsLongAsTheInput) {
  const Tail& t = GetParam();
  // An odd length, so the last block is a short one; noise below 4 kHz, which every profile
  // codes in its core, so the last 100 ms can be compared sample by sample.
  const Decoded d = encodeAndDecode(std::string("tail_") + t.name,
                                    "anoisesrc=seed=1:c=pink:a=0.3:r=" + std::to_string(t.rate) + ",lowpass=f=3000",
                                    t.rate, t.channels, t.bitRate, t.profile, 2.3456);
  const long n = static_cast<long>(d.source.size()) / t.channels;
  const long block = t.profile == 0 ? 1024 : 2048;
  const long lag = findLag(d.source, t.channels, d.ffmpeg, d.ffChannels);
  const long decoded = static_cast<long>(d.ffmpeg.size()) / d.ffChannels;
  std::printf("TAIL %-10s input %ld decoded %ld lag %ld\n", t.name, n, decoded, lag);
  EXPECT_GE(decoded - lag, n);
  EXPECT_LT(decoded - lag, n + block);
  const long tail = t.rate / 10;
  double signal = 0, noise = 0;
  for (long i = n - tail; i < n; ++i) {
    const double s = d.source[static_cast<size_t>(i * t.channels)];
    const double o = d.ffmpeg[static_cast<size_t>((i + lag) * d.ffChannels)];
    signal += s * s;
    noise += (s - o) * (s - o);
  }
  EXPECT_GT(10 * std::log10(signal / (noise + 1e-9)), t.profile == 2 ? 3.0 : 8.0) << "the last 100 ms";
}

INSTANTIATE_TEST_SUITE_P(Profiles, EncoderTail,
                         ::testing::Values(Tail{"lc_44100", 44100, 2, 128000, 0},
                                           Tail{"lc_mono_32000", 32000, 1, 64000, 0},
                                           Tail{"v1_48000", 48000, 2, 64000, 1},
                                           Tail{"v1_mono_44100", 44100, 1, 32000, 1},
                                           Tail{"v2_44100", 44100, 2, 32000, 2}),
                         [](const ::testing::TestParamInfo<Tail>& info) { return std::string(info.param.name); });

struct Image {
  const char* name;
  const char* pan;  // how the right channel is made from the left one; empty: independent noise
  double minCorrelation, maxCorrelation;
  double levelDifference, tolerance;  // left over right in dB
};

const Image kImages[] = {
    {"same", "c0=c0|c1=c0", 0.95, 1.0, 0, 1},
    {"independent", "", -1.0, 0.3, 0, 2},
    {"right_10dB_down", "c0=c0|c1=0.316228*c0", 0.95, 1.0, 10, 2},
    {"hard_left", "c0=c0|c1=0*c0", -1.0, 1.0, 20, 1000},
};

class PsImage : public ::testing::TestWithParam<Image> {};

TEST_P(PsImage, StereoImageSurvivesTheDownmix) {
  const Image& im = GetParam();
  const std::string pink = "anoisesrc=seed=1:c=pink:a=0.3:r=44100";
  const std::string src = std::string(im.pan).empty() ? pink + ":seed=1[a];" + pink + ":seed=2[b];[a][b]amerge=inputs=2"
                                                      : pink + ",pan=stereo|" + im.pan;
  const Decoded d = encodeAndDecode(std::string("ps_") + im.name, src, 44100, 2, 32000, 2, 5);
  ASSERT_EQ(d.ffChannels, 2);
  for (const std::vector<int16_t>* out : {&d.ffmpeg, &d.faad}) {
    const size_t n = out->size() / 2;
    double ll = 0, rr = 0, lr = 0;
    for (size_t i = 44100; i + 44100 < n; ++i) {
      const double l = (*out)[2 * i], r = (*out)[2 * i + 1];
      ll += l * l;
      rr += r * r;
      lr += l * r;
    }
    const double corr = lr / std::sqrt(ll * rr + 1e-9);
    const double diff = 10 * std::log10((ll + 1e-9) / (rr + 1e-9));
    EXPECT_GE(corr, im.minCorrelation) << (out == &d.ffmpeg ? "ffmpeg" : "faad");
    EXPECT_LE(corr, im.maxCorrelation) << (out == &d.ffmpeg ? "ffmpeg" : "faad");
    if (im.tolerance < 100) {
      EXPECT_NEAR(diff, im.levelDifference, im.tolerance) << (out == &d.ffmpeg ? "ffmpeg" : "faad");
    } else {
      EXPECT_GE(diff, im.levelDifference) << (out == &d.ffmpeg ? "ffmpeg" : "faad");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PsImage, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<Image>& info) { return std::string(info.param.name); });

}  // namespace
