// A table of inputs encoded by the core, wrapped in ADTS and decoded by ffmpeg and faad: no
// decoder warnings, both decoders agree, bit rate within 3 % over 10 s, and quality reported
// beside ffmpeg's own AAC encoder on the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "aacenc/heaac.h"
#include "peer_util.h"

using namespace aacenc_test;

namespace {

struct Input {
  const char* name;
  const char* source;  // ffmpeg input arguments; "speech" means the espeak-ng recording
  int rate;
  int channels;
  int bitRate;
  bool qualityGoal;  // ours must reach ffmpeg's SNR here
  double minSnrDb = -1000;
};

const char* kMusic =
    "-f lavfi -i \"aevalsrc=0.25*sin(2*PI*220*t+2*sin(2*PI*5*t))+0.15*sin(2*PI*660*t)*sin(2*PI*0.3*t)+"
    "0.1*sin(2*PI*1760*t)+0.3*exp(-mod(t\\,0.5)*30)*sin(2*PI*90*t)+0.02*random(0)|"
    "0.2*sin(2*PI*330*t+3*sin(2*PI*4*t))+0.12*sin(2*PI*990*t)+0.08*sin(2*PI*2640*t)*sin(2*PI*0.7*t)+"
    "0.3*exp(-mod(t+0.25\\,0.5)*30)*sin(2*PI*120*t)+0.02*random(1):s=48000:d=10\"";

// Castanet-like clicks: resonant bodies a few milliseconds long over silence, from two players
// whose strokes drift against each other, so that second onsets come 1-20 ms behind first ones.
const char* kCastanets =
    "-f lavfi -i \"aevalsrc=0.7*exp(-mod(t\\,0.137)*400)*sin(2*PI*2300*t)*sin(2*PI*2300*t+1)+"
    "0.5*exp(-mod(t+0.05\\,0.211)*500)*sin(2*PI*3700*t):s=44100:d=10\"";

const Input kInputs[] = {
    {"music_stereo_128", kMusic, 44100, 2, 128000, true},
    {"speech_stereo_128", "speech", 44100, 2, 128000, true},
    {"speech_mono_64", "speech", 32000, 1, 64000, false},
    // Most of the error here is the sound above the coded bandwidth, as for ffmpeg (16.5 kHz).
    {"castanets_stereo_128", kCastanets, 44100, 2, 128000, true, 28.2},
    {"castanets_stereo_64", kCastanets, 44100, 2, 64000, true},
    {"speech_stereo_64", "speech", 44100, 2, 64000, true},
    {"music_mono_96", kMusic, 48000, 1, 96000, false},
    {"sweep_stereo_256", "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*(50*t+400*t*t)):s=48000:d=10\"", 48000, 2, 256000, false},
    {"white_stereo_192", "-f lavfi -i anoisesrc=seed=1:c=white:a=0.3:d=10:r=48000", 48000, 2, 192000, false},
    {"pink_mono_64", "-f lavfi -i anoisesrc=seed=1:c=pink:a=0.3:d=10:r=48000", 32000, 1, 64000, false},
    {"square_stereo_96", "-f lavfi -i \"aevalsrc=if(lt(mod(t*441\\,1)\\,0.5)\\,0.999\\,-0.999):s=48000:d=10\"", 44100,
     2, 96000, false},
    {"silence_stereo_128", "-f lavfi -i anullsrc=r=48000:cl=stereo:d=10", 48000, 2, 128000, false},
    {"music_stereo_64", kMusic, 32000, 2, 64000, false},
    // A band-limited pulse train: TNS is active in nearly every frame, and a filter the decoders
    // undid with the wrong sense would drive the SNR far below zero; noise shaped by the filter
    // without a threshold lowered to match costs 2 dB.
    {"pulses_stereo_128",
     "-f lavfi -i \"aevalsrc=if(lt(mod(n\\,441)\\,1)\\,0.9\\,0)+0.01*random(0):s=44100:d=10,"
     "lowpass=f=7000,lowpass=f=7000\"",
     44100, 2, 128000, false, 29.5},
};

class AacPeer : public ::testing::TestWithParam<Input> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/aacenc_peer_XXXXXX";
    dir_ = mkdtemp(tmpl);
    const CommandResult r = runCommand("espeak-ng -s 150 -w " + dir_ +
                                       "/speech.wav \"Four score and seven years ago our fathers brought forth on "
                                       "this continent a new nation, conceived in liberty.\"");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() { runCommand("rm -rf " + dir_); }
  static std::string dir_;
};
std::string AacPeer::dir_;

TEST_P(AacPeer, DecodesCleanlyAtTheTargetRate) {
  const Input& in = GetParam();
  const std::string base = dir_ + "/" + in.name;
  const std::string src =
      std::string(in.source) == "speech" ? "-stream_loop -1 -i " + dir_ + "/speech.wav" : std::string(in.source);
  CommandResult r =
      runCommand("ffmpeg -hide_banner -loglevel error -y " + src + " -t 10 -ar " + std::to_string(in.rate) + " -ac " +
                 std::to_string(in.channels) + " -f s16le " + base + ".pcm");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<int16_t> pcm = readPcm(base + ".pcm");
  ASSERT_EQ(pcm.size(), static_cast<size_t>(in.rate) * 10 * in.channels);

  int frames = 0;
  const std::vector<uint8_t> adts = encodeAdts(pcm, in.rate, in.channels, in.bitRate, &frames);
  ASSERT_GE(frames, in.rate * 10 / 1024);
  ASSERT_TRUE(writeFile(base + ".aac", adts));

  // The bit rate over the 10 s, without the 7-byte ADTS headers.
  const double seconds = frames * 1024.0 / in.rate;
  const double rate = (static_cast<double>(adts.size()) - 7.0 * frames) * 8.0 / seconds;
  EXPECT_NEAR(rate, in.bitRate, 0.03 * in.bitRate);
  // No stretch of frames draws more than the decoder's buffer holds beyond the mean rate: at most
  // 6144 bits per channel, of which one frame's mean is in flight.
  const double mean = in.bitRate * 1024.0 / in.rate, reservoir = 6144.0 * in.channels - mean;
  double borrowed = 0, most = 0;
  for (size_t pos = 0; pos + 7 <= adts.size();) {
    const size_t length = ((adts[pos + 3] & 3u) << 11) | (adts[pos + 4] << 3) | (adts[pos + 5] >> 5);
    ASSERT_GE(length, 7u) << "at byte " << pos;
    borrowed = std::max(0.0, borrowed + (length - 7.0) * 8.0 - mean);
    most = std::max(most, borrowed);
    pos += length;
  }
  EXPECT_LE(most, reservoir) << "the stream outruns its rate by more than the bit reservoir";

  r = runCommand("ffmpeg -hide_banner -v warning -y -i " + base + ".aac -f s16le " + base + ".ff.pcm");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decoderComplaints(r.output), "");
  r = runCommand("faad -q -f 2 -o " + base + ".faad.pcm " + base + ".aac");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decoderComplaints(r.output), "");

  const std::vector<int16_t> ff = readPcm(base + ".ff.pcm");
  const std::vector<int16_t> fa = readPcm(base + ".faad.pcm");
  // faad writes mono streams as two identical channels.
  const int faChannels = (in.channels == 1 && fa.size() > ff.size() * 3 / 2) ? 2 : in.channels;
  const int bandwidth = brolHEAACLcBandwidth(in.channels, in.rate, in.bitRate);

  Quality agree{};
  if (std::string(in.name).find("silence") == std::string::npos) {
    const long lag = findLag(ff, in.channels, fa, faChannels);
    agree = measure(ff, in.channels, fa, faChannels, lag, in.rate, bandwidth);
    EXPECT_GT(agree.snrDb, 60.0) << "ffmpeg and faad disagree";
  } else {
    for (int16_t v : ff) {
      ASSERT_EQ(v, 0);
    }
  }

  // Quality beside ffmpeg's encoder on the same input, in the same run.
  r = runCommand("ffmpeg -hide_banner -loglevel error -y -f s16le -ar " + std::to_string(in.rate) + " -ac " +
                 std::to_string(in.channels) + " -i " + base + ".pcm -c:a aac -b:a " + std::to_string(in.bitRate) +
                 " -f adts " + base + ".peer.aac && ffmpeg -hide_banner -loglevel error -y -i " + base +
                 ".peer.aac -f s16le " + base + ".peer.pcm");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<int16_t> peer = readPcm(base + ".peer.pcm");
  const Quality ours =
      measure(pcm, in.channels, ff, in.channels, findLag(pcm, in.channels, ff, in.channels), in.rate, bandwidth);
  const Quality theirs =
      measure(pcm, in.channels, peer, in.channels, findLag(pcm, in.channels, peer, in.channels), in.rate, bandwidth);
  std::printf("QUALITY %-20s %6.1f kbit/s  SNR ours %6.2f dB ffmpeg %6.2f dB  NMR ours %6.2f dB ffmpeg %6.2f dB\n",
              in.name, rate / 1000.0, ours.snrDb, theirs.snrDb, ours.nmrDb, theirs.nmrDb);
  EXPECT_GT(ours.snrDb, in.minSnrDb);
  if (in.qualityGoal) {
    EXPECT_GE(ours.snrDb, theirs.snrDb);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, AacPeer, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

}  // namespace
