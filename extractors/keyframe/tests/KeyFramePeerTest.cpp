// GenerateVideoKeyFrame on ffmpeg-made files: size of the box, orientation, the picture at the
// asked position (mean luma against ffmpeg's own frame), and broken inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "Media.h"
#include "ganthorp/Ganthorp.h"
#include "ganthorp/KeyFrameCore.h"

namespace {

using testmedia::Make;

// Checks the key frame export against ffmpeg and ffprobe on generated files. An Out holds the
// outputs of one call and releases them in its destructor, so an ASSERT that returns early leaks
// nothing. The parameterised cases compare JPEG size and brightness. Separate tests cover a
// rotated video, inputs that yield no picture, and a cancel flag set before the call.
struct Out {
  unsigned char** jpegs = nullptr;
  int* sizes = nullptr;
  int produced = 0;
  int position = -7;
  ~Out() { FreeVideoThumb(jpegs, sizes, 1); }
};

void Generate(const std::string& path, Out& o) {
  // The return value is 1 even for broken inputs, so callers must look at `produced` to learn
  // whether a picture was made.
  EXPECT_EQ(GenerateVideoKeyFrame(path.c_str(), &o.position, 1, &o.jpegs, &o.sizes, &o.produced), 1);
}

struct VideoCase {
  const char* name;
  std::string args;
  const char* size;  // of the JPEG, as ffprobe reads it
  // In seconds, as it is also given to ffmpeg's seek; each case expects a sixth of the duration,
  // such as 2 for 12 s and 6000 for 36000 s.
  int position;
};

class KeyFrame : public ::testing::TestWithParam<VideoCase> {};

TEST_P(KeyFrame, FitsTheBoxAndShowsThePictureAtTheAskedPosition) {
  const auto& vc = GetParam();
  const std::string video = Make(vc.name, vc.args);
  Out o;
  Generate(video, o);
  ASSERT_EQ(o.produced, 1);
  EXPECT_EQ(o.position, vc.position);
  const std::string jpeg = testmedia::WriteBytes(std::string(vc.name) + ".jpg", o.jpegs[0], o.sizes[0]);
  EXPECT_EQ(testmedia::ProbeSize(jpeg), vc.size);
  const double ours = testmedia::MeanLuma(jpeg);
  const double theirs = testmedia::MeanLuma(video, vc.position);
  // The ramp clips brighten by about 15 levels a second, so a tolerance of 4 allows roughly a
  // quarter of a second of drift.
  EXPECT_NEAR(ours, theirs, 4.0) << "position " << vc.position;
}

// The anamorphic case needs the pixel shape applied first: 720 x 64/45 = 1024, and 1024x576 fits
// as 640x360. Using the stored 720x576 would give 600x480.
INSTANTIATE_TEST_SUITE_P(
    Files, KeyFrame,
    ::testing::Values(
        VideoCase{"h264.mp4", testmedia::RampArgs(320, 180, 12, "-c:v libx264 -pix_fmt yuv420p"), "640x360", 2},
        VideoCase{"anamorphic.mp4", testmedia::RampArgs(720, 576, 12, "-vf setsar=64/45 -c:v libx264 -pix_fmt yuv420p"),
                  "640x360", 2},
        VideoCase{"clip.mkv", testmedia::RampArgs(320, 240, 12, "-c:v libx264 -pix_fmt yuv420p"), "640x480", 2},
        VideoCase{"clip.ts", testmedia::RampArgs(320, 240, 12, "-c:v mpeg2video -q:v 2"), "640x480", 2},
        // Ten hours at one picture a minute with a key frame every ten: a sparse index to seek in.
        VideoCase{"long.mp4",
                  "-f lavfi -i \"nullsrc=s=160x120:r=1/60:d=36000,geq=lum='20+T/200':cb=128:cr=128\" -c:v libx264 "
                  "-g 10 -pix_fmt yuv420p",
                  "640x480", 6000},
        VideoCase{"clip.webm", testmedia::RampArgs(320, 240, 12, "-c:v libvpx -b:v 1M"), "640x480", 2}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so h264.mp4
      // becomes h264_mp4.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

// A phone video stored 320x180 with a quarter-turn display matrix shows upright as 180x320.
TEST(KeyFrameRotation, TurnsThePictureUpright) {
  const std::string plain = Make("wide.mp4", "-f lavfi -i testsrc2=s=320x180:r=25:d=6 -c:v libx264 -pix_fmt yuv420p");
  const std::string video = testmedia::Dir() + "/rotated.mp4";
  // Stream copy keeps the stored 320x180 pictures as they are, so only the rotation differs from
  // the plain file.
  testmedia::Run("ffmpeg -nostdin -loglevel error -y -i '" + plain + "' -c copy -metadata:s:v:0 rotate=90 '" + video +
                 "'");
  Out o;
  Generate(video, o);
  ASSERT_EQ(o.produced, 1);
  const std::string jpeg = testmedia::WriteBytes("rotated.jpg", o.jpegs[0], o.sizes[0]);
  // Upright 180x320 is narrower than 4:3, so the height stays 480 and the width becomes 180/320 x
  // 480 = 270.
  EXPECT_EQ(testmedia::ProbeSize(jpeg), "270x480");
  // ffmpeg turns the picture the same way when it decodes; compare both at that size.
  const double difference = testmedia::DifferenceFromUpright(jpeg, video, 1, "270:480");
  // An unreadable picture gives -1, which would pass the upper bound alone.
  EXPECT_GE(difference, 0);
  EXPECT_LT(difference, 12.0);
}

TEST(KeyFrameBroken, ProducesNothingAndLeavesOutputsUntouched) {
  const std::string good = Make("good.mp4", testmedia::RampArgs(320, 240, 4, "-c:v libx264 -pix_fmt yuv420p"));
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string files[] = {
      testmedia::WriteBytes("truncated.mp4", bytes.data(), bytes.size() / 3),
      testmedia::WriteBytes("empty.mp4", "", 0),
      Make("audio.mp3", "-f lavfi -i sine=d=3 -c:a libmp3lame"),
      testmedia::Dir() + "/missing.mp4",
  };
  for (const auto& f : files) {
    Out o;
    Generate(f, o);
    EXPECT_EQ(o.produced, 0) << f;
    // The truncated file is only required to produce nothing; the other inputs must also leave the
    // pointers null and the position at its preset -7.
    if (f.find("truncated") == std::string::npos) {
      EXPECT_EQ(o.jpegs, nullptr) << f;
      EXPECT_EQ(o.sizes, nullptr) << f;
      EXPECT_EQ(o.position, -7) << f;
    }
  }
}

TEST(KeyFrameCancel, ASetFlagEndsTheCallAtOnce) {
  const std::string video = Make("h264.mp4", testmedia::RampArgs(320, 180, 12, "-c:v libx264 -pix_fmt yuv420p"));
  std::atomic<bool> cancel{true};
  unsigned char** jpegs = nullptr;
  int* sizes = nullptr;
  int produced = 0, position = 0;
  // Calls the core function directly because it takes the cancel flag; a cancelled call still
  // returns 1, with nothing produced.
  EXPECT_EQ(ganthorp::GenerateKeyFrames(video.c_str(), &position, 1, &jpegs, &sizes, &produced, &cancel), 1);
  EXPECT_EQ(produced, 0);
  FreeVideoThumb(jpegs, sizes, 1);
}

}  // namespace
