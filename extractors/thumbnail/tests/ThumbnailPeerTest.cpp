// Thumbnails of ffmpeg-made pictures and videos, their sizes checked by ffprobe.
#include <gtest/gtest.h>

#include "Media.h"
#include "cressly/Cressly.h"

namespace {

using testmedia::Make;

// Runs GenerateThumbnail on media built for the test and compares the reported paths and sizes
// with the JPEG files on disk. A Source row gives the file name and arguments for Make, then the
// expected sizes for a 640x480 and a 160x160 box. A second suite does the same for rotated clips
// and also compares picture content, and a last test covers input that must give null. Results
// that are not null go back through ReleaseThumbnailMemory.
struct Source {
  const char* name;
  const char* args;
  const char* large;
  const char* small;
};

class Generate : public ::testing::TestWithParam<Source> {};

TEST_P(Generate, WritesBothThumbnailsThatFitTheirBoxes) {
  const auto& s = GetParam();
  const std::string source = Make(s.name, s.args);
  const std::string dir = testmedia::Dir() + "/thumbs-" + s.name;
  ThumbnailInfo** info = GenerateThumbnail(0, source.c_str(), dir.c_str(), "42");
  // A null result must end the test here, because the lines below dereference both entries. The
  // later EXPECT checks carry on after a failure, so the release is still reached.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info[0]->filePath), dir + "/42_thumb1.jpg");
  EXPECT_EQ(std::string(info[1]->filePath), dir + "/42_thumb2.jpg");
  // Wrapping the char pointer in std::string makes this compare text, not addresses.
  EXPECT_EQ(std::string(info[0]->resolution), s.large);
  EXPECT_EQ(std::string(info[1]->resolution), s.small);
  EXPECT_EQ(testmedia::ProbeSize(info[0]->filePath), s.large);
  EXPECT_EQ(testmedia::ProbeSize(info[1]->filePath), s.small);
  EXPECT_NE(std::string(info[0]->fileSize), "0");
  EXPECT_EQ(ReleaseThumbnailMemory(info), 0);
}

// The smaller of the two side ratios sets the scale: 600x800 gives min(640/600, 480/800) = 0.6, so
// 360x480. The 16:15 pixels widen 720 to 768, and 768x576 then fits as 640x480.
INSTANTIATE_TEST_SUITE_P(
    Files, Generate,
    ::testing::Values(
        Source{"wide.png", "-f lavfi -i testsrc2=s=1920x1080 -frames:v 1", "640x360", "160x90"},
        Source{"tall.jpg", "-f lavfi -i testsrc2=s=600x800 -frames:v 1", "360x480", "120x160"},
        Source{"clip.mp4", "-f lavfi -i testsrc2=s=640x480:d=2 -c:v libx264 -pix_fmt yuv420p", "640x480", "160x120"},
        // PAL 720x576 shown at 4:3 (16:15 pixels): the shown picture fills the boxes.
        Source{"pal.mp4", "-f lavfi -i testsrc2=s=720x576:d=1 -vf setsar=16/15 -c:v libx264 -pix_fmt yuv420p",
               "640x480", "160x120"},
        // The same picture in the codecs that carry the aspect in their own headers.
        Source{"dvd.mpg", "-f lavfi -i testsrc2=s=720x576:d=1 -c:v mpeg2video -aspect 4:3", "640x480", "160x120"},
        Source{"pal_mpeg4.avi", "-f lavfi -i testsrc2=s=720x576:d=1 -vf setsar=16/15 -c:v mpeg4", "640x480", "160x120"},
        Source{"pal_mjpeg.avi", "-f lavfi -i testsrc2=s=720x576:d=1 -vf setsar=16/15 -c:v mjpeg -pix_fmt yuvj420p",
               "640x480", "160x120"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so wide.png
      // becomes wide_png.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

// A phone clip stored 320x240 with a display matrix: both thumbnails fit the upright picture
// and show what ffmpeg shows when it decodes the first picture.
class GenerateRotated : public ::testing::TestWithParam<int> {};

TEST_P(GenerateRotated, ThumbnailsAreUpright) {
  const int degrees = GetParam();
  const std::string plain =
      Make("phone-plain.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -c:v libx264 -pix_fmt yuv420p");
  const std::string video = testmedia::Dir() + "/phone-" + std::to_string(degrees) + ".mp4";
  // Copying the stream without encoding keeps the stored picture at 320x240, so only the rotation
  // differs between the clips.
  testmedia::Run("ffmpeg -nostdin -loglevel error -y -i '" + plain +
                 "' -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees) + " '" + video + "'");
  const std::string dir = testmedia::Dir() + "/thumbs-rotated-" + std::to_string(degrees);
  ThumbnailInfo** info = GenerateThumbnail(0, video.c_str(), dir.c_str(), "7");
  ASSERT_NE(info, nullptr);
  // 90 and 270 leave a remainder of 90 and swap the sides: 240x320 scaled by 1.5 gives 360x480.
  // 180 leaves 0 and keeps the wide shape.
  const bool quarter = degrees % 180 != 0;
  const std::string large = quarter ? "360x480" : "640x480", small = quarter ? "120x160" : "160x120";
  EXPECT_EQ(std::string(info[0]->resolution), large);
  EXPECT_EQ(std::string(info[1]->resolution), small);
  EXPECT_EQ(testmedia::ProbeSize(info[0]->filePath), large);
  EXPECT_EQ(testmedia::ProbeSize(info[1]->filePath), small);
  for (int i = 0; i < 2; ++i) {
    std::string size = i == 0 ? large : small;
    size[size.find('x')] = ':';
    const double difference = testmedia::DifferenceFromUpright(info[i]->filePath, video, 0, size);
    // A negative difference would pass the upper bound alone, so it is ruled out first.
    EXPECT_GE(difference, 0) << i;
    EXPECT_LT(difference, 12.0) << i;
  }
  EXPECT_EQ(ReleaseThumbnailMemory(info), 0);
}

INSTANTIATE_TEST_SUITE_P(Turns, GenerateRotated, ::testing::Values(90, 180, 270));

TEST(GenerateBroken, NothingForUnusableSources) {
  const std::string empty = testmedia::WriteBytes("empty.png", "", 0);
  const std::string audio = Make("audio.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame");
  // Three different failures: a file with no bytes, sound without a picture, and a path that does
  // not exist.
  for (const std::string& s : {empty, audio, testmedia::Dir() + "/missing.png"})
    EXPECT_EQ(GenerateThumbnail(0, s.c_str(), testmedia::Dir().c_str(), "x"), nullptr) << s;
  EXPECT_EQ(GenerateThumbnail(0, nullptr, "/tmp", "x"), nullptr);
  EXPECT_EQ(GenerateThumbnail(0, empty.c_str(), "", "x"), nullptr);
  EXPECT_EQ(GenerateThumbnail(0, empty.c_str(), "/tmp", nullptr), nullptr);
  EXPECT_EQ(ReleaseThumbnailMemory(nullptr), 0);
}

}  // namespace
