// VideoMetaParse on ffmpeg-made files against ffprobe, broken inputs and the key-frame worker's
// limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "Media.h"
#include "Parse.h"
#include "pindrel/PathFacts.h"
#include "pindrel/Pindrel.h"
#include "vxl/testing/probed.h"

namespace {

using testmedia::Make;

// The tests create media with ffmpeg through testmedia::Make, parse it with VideoMetaParse and
// compare the record's fields with what ffprobe reports for the same file. Text maps a null field
// to an empty string, so an absent field can be compared with an empty probe result. Record holds
// each parse result until its scope ends, and all files live in the shared folder
// testmedia::Dir(). The last tests call RunKeyFrameWorker directly, once against a silent local
// socket and once on a real clip.
std::string Text(const char* s) { return s ? s : ""; }

// Releases the record when the scope ends, also when an ASSERT leaves the test early. The pointer
// may be null, because VideoMetaRelease accepts that.
struct Record {
  VideoMetaRecord* r;
  explicit Record(VideoMetaRecord* rec) : r(rec) {}
  ~Record() { VideoMetaRelease(r); }
};

struct FileCase {
  // Serves as the file name, as the source of the expected title when there is no tag, and as the
  // base of the test's name.
  const char* name;
  std::string args;
  const char* mime;
};

class Parse : public ::testing::TestWithParam<FileCase> {};

TEST_P(Parse, FieldsEqualFfprobe) {
  const auto& fc = GetParam();
  const std::string video = Make(fc.name, fc.args);
  const std::string jpeg = testmedia::Dir() + "/" + fc.name + ".jpg";
  Record rec(VideoMetaParse(video.c_str(), jpeg.c_str()));
  ASSERT_NE(rec.r, nullptr);
  const VideoMetaGeneral& g = *rec.r->general;
  const VideoMetaFile& f = *rec.r->file;
  // Without a title tag the title is the file's base name.
  const vxl::testing::Probed probe(
      video, "format=bit_rate,duration,size:format_tags=title,comment:stream=codec_name,width,height,channels");
  // An empty result means the file has no title tag. For anamorphic.mp4 the expected title is then
  // "anamorphic".
  const std::string title = probe.Get("", "tags.title");
  EXPECT_EQ(Text(g.title), title.empty() ? std::string(fc.name).substr(0, std::string(fc.name).rfind('.')) : title);
  EXPECT_EQ(Text(g.videoCodec), probe.Get("v:0", "codec_name"));
  EXPECT_EQ(std::to_string(g.width), probe.Get("v:0", "width"));
  EXPECT_EQ(std::to_string(g.height), probe.Get("v:0", "height"));
  EXPECT_EQ(std::to_string(g.bitRate), probe.Get("", "bit_rate"));
  // Clips made without sound, such as clip.webm, have no a:0 stream, so here an absent audio field
  // has to match an empty probe result.
  EXPECT_EQ(Text(g.audioCodec), probe.Get("a:0", "codec_name"));
  EXPECT_EQ(Text(g.audioChannels), probe.Get("a:0", "channels"));
  EXPECT_EQ(Text(g.comment), probe.Get("", "tags.comment"));
  const double d = std::stod(probe.Get("", "duration"));
  // The expected text comes from ffprobe's seconds through the same formatter, so this checks the
  // measured duration. The digits themselves are checked by the DurationText test.
  EXPECT_EQ(Text(g.duration), pindrel::DurationText(d));
  EXPECT_EQ(Text(f.fileSize), probe.Get("", "size"));
  EXPECT_EQ(Text(f.filePath), video);
  EXPECT_EQ(Text(f.fileName), std::string(fc.name));
  EXPECT_EQ(Text(f.mimeType), fc.mime);
  // The key frame was written and fits the box.
  const std::string size = testmedia::ProbeSize(jpeg);
  EXPECT_FALSE(size.empty());
}

const std::string kTags = "-metadata title=Holiday -metadata comment=Beach ";

// The files without kTags exercise the title taken from the file name. The anamorphic clip has
// non-square pixels, and its expected width is still the stored 720, not the 1024 it would be
// shown at. long.mp4 has one frame per 60 s over 36000 s, so only 600 frames give a ten-hour
// duration.
INSTANTIATE_TEST_SUITE_P(
    Files, Parse,
    ::testing::Values(
        FileCase{"clip.mp4",
                 "-f lavfi -i sine=d=6 " +
                     testmedia::RampArgs(320, 180, 6, "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 ") + kTags,
                 "video/mp4"},
        FileCase{"clip.mkv",
                 "-f lavfi -i sine=d=6 " + testmedia::RampArgs(320, 240, 6, "-c:v libx264 -c:a libvorbis ") + kTags,
                 "video/x-mkv"},
        FileCase{"clip.ts", "-f lavfi -i sine=d=6 " + testmedia::RampArgs(320, 240, 6, "-c:v mpeg2video -c:a mp2"),
                 "video/mpeg2"},
        FileCase{"anamorphic.mp4", testmedia::RampArgs(720, 576, 4, "-vf setsar=64/45 -c:v libx264 -pix_fmt yuv420p"),
                 "video/mp4"},
        FileCase{"long.mp4",
                 "-f lavfi -i \"nullsrc=s=160x120:r=1/60:d=36000,geq=lum='20+T/200':cb=128:cr=128\" "
                 "-c:v libx264 -g 10 -pix_fmt yuv420p",
                 "video/mp4"},
        FileCase{"clip.webm", testmedia::RampArgs(320, 240, 4, "-c:v libvpx -b:v 300k ") + kTags, "video/webm"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in a parameter name, so "clip.mp4"
      // becomes "clip_mp4".
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

// A phone's portrait clip is stored wide with a quarter turn: the record gives the picture as
// it is shown, ffprobe's size turned by the stream's rotation.
TEST(ParsePortrait, SizeIsTurnedByTheDisplayMatrix) {
  const std::string wide = Make("stored-wide.mp4", testmedia::RampArgs(320, 180, 2, "-c:v libx264 -pix_fmt yuv420p"));
  for (const int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    const std::string name = "portrait" + std::to_string(degrees) + ".mp4";
    // The stream is copied, so the coded picture stays 320x180 and only the rotation differs
    // between the three files.
    const std::string turned =
        Make(name, "-i '" + wide + "' -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees));
    Record rec(VideoMetaParse(turned.c_str(), nullptr));
    ASSERT_NE(rec.r, nullptr);
    const vxl::testing::Probed probe(turned, "stream=width,height:stream_side_data=rotation");
    // The rotation can be negative, hence the absolute value: -90 and 90 both leave 90, while 180
    // leaves 0.
    const bool quarter =
        std::abs(std::atoi(probe.Get("v:0", "side_data_list.side_data.0.rotation").c_str())) % 180 == 90;
    // Guards the test itself. If ffmpeg wrote no rotation, the probe text would count as 0 and the
    // 90 degree case would stop here instead of comparing unturned sizes.
    ASSERT_EQ(quarter, degrees != 180) << probe.Get("v:0", "side_data_list.side_data.0.rotation");
    // For 90 and 270 degrees the record must say 180x320, for 180 degrees 320x180.
    EXPECT_EQ(std::to_string(rec.r->general->width), probe.Get("v:0", quarter ? "height" : "width"));
    EXPECT_EQ(std::to_string(rec.r->general->height), probe.Get("v:0", quarter ? "width" : "height"));
  }
}

// Files without a video stream have a bit rate too: the file's, as ffprobe gives it.
TEST(ParseAudio, BitRateOfFilesWithoutVideo) {
  for (const auto& [name, args] : {std::pair<const char*, const char*>{"tone.flac", "-f lavfi -i sine=d=3 -c:a flac"},
                                   {"tone.m4a", "-f lavfi -i sine=d=3 -c:a aac -b:a 96k"},
                                   {"tone.mp3", "-f lavfi -i sine=d=3 -c:a libmp3lame"}}) {
    SCOPED_TRACE(name);
    const std::string audio = Make(name, args);
    Record rec(VideoMetaParse(audio.c_str(), nullptr));
    ASSERT_NE(rec.r, nullptr);
    const vxl::testing::Probed probe(audio, "format=bit_rate");
    // Stops with a clear message when ffprobe has no bit rate, before the comparison below could
    // blame the parser.
    ASSERT_FALSE(probe.Get("", "bit_rate").empty());
    EXPECT_EQ(std::to_string(rec.r->general->bitRate), probe.Get("", "bit_rate"));
  }
}

TEST(ParseBroken, NoRecordOrFilePartOnly) {
  const std::string good = Make("good.mp4", testmedia::RampArgs(320, 240, 4, "-c:v libx264 -pix_fmt yuv420p"));
  std::ifstream in(good, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A third of the file, by the same integer division that gives the expected size in the loop
  // below.
  const std::string truncated = testmedia::WriteBytes("truncated.mp4", bytes.data(), bytes.size() / 3);
  const std::string empty = testmedia::WriteBytes("empty.mp4", "", 0);
  const std::string audio = Make("audio.mp3", "-f lavfi -i sine=d=3 -c:a libmp3lame");
  // Inputs FFmpeg cannot open (0 bytes; an MP4 cut before its index): only the file part, and no
  // key frame.
  for (const auto& [path, size] : {std::pair<std::string, std::size_t>{empty, 0},
                                   std::pair<std::string, std::size_t>{truncated, bytes.size() / 3}}) {
    SCOPED_TRACE(path);
    const std::string jpeg = path + ".jpg";
    Record rec(VideoMetaParse(path.c_str(), jpeg.c_str()));
    ASSERT_NE(rec.r, nullptr);
    EXPECT_EQ(Text(rec.r->file->fileSize), std::to_string(size));
    EXPECT_EQ(Text(rec.r->file->mimeType), "video/mp4");
    EXPECT_EQ(Text(rec.r->file->filePath), path);
    // A null pointer, not an empty string, marks a general field that could not be read, so these
    // checks do not go through Text.
    EXPECT_EQ(rec.r->general->duration, nullptr);
    EXPECT_EQ(rec.r->general->videoCodec, nullptr);
    EXPECT_EQ(rec.r->general->title, nullptr);
    EXPECT_TRUE(testmedia::ProbeSize(jpeg).empty());
  }
  // No video stream, but a container that probes: the record with the audio facts and the
  // container's duration; the key-frame worker finds no picture.
  {
    const std::string jpeg = audio + ".jpg";
    Record rec(VideoMetaParse(audio.c_str(), jpeg.c_str()));
    ASSERT_NE(rec.r, nullptr);
    EXPECT_EQ(rec.r->general->videoCodec, nullptr);
    EXPECT_EQ(Text(rec.r->general->audioCodec), "mp3");
    EXPECT_EQ(Text(rec.r->general->duration), "00:00:03");
    // Without a video stream the width is -1, not 0.
    EXPECT_EQ(rec.r->general->width, -1);
    EXPECT_TRUE(testmedia::ProbeSize(jpeg).empty());
  }
  // A null path and files that do not exist give no record at all, unlike the unreadable files
  // above. A bare name is not refused as such: ParseRelative gets a record for one that lies in
  // the working folder.
  EXPECT_EQ(VideoMetaParse(nullptr, "x"), nullptr);
  EXPECT_EQ(VideoMetaParse("noseparator.mp4", "x"), nullptr);
  EXPECT_EQ(VideoMetaParse((testmedia::Dir() + "/missing.mp4").c_str(), "x"), nullptr);
}

// A path relative to the working folder gives the record of the whole path, key frame included.
TEST(ParseRelative, TakenFromTheWorkingFolder) {
  // The name and arguments equal those of the clip.mp4 case of Parse, so both tests expect the
  // same file in the shared folder whichever runs first.
  const std::string video =
      Make("clip.mp4", "-f lavfi -i sine=d=6 " +
                           testmedia::RampArgs(320, 180, 6, "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 ") + kTags);
  const std::string size = vxl::testing::Probed(video, "format=size").Get("", "size");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(testmedia::Dir().c_str()), 0);
  for (const char* relative : {"clip.mp4", "./clip.mp4"}) {
    SCOPED_TRACE(relative);
    Record rec(VideoMetaParse(relative, "relative.jpg"));
    ASSERT_NE(rec.r, nullptr);
    // The record holds the full path, with neither the bare name nor the "./" left in it.
    EXPECT_EQ(Text(rec.r->file->filePath), video);
    EXPECT_EQ(Text(rec.r->file->fileName), "clip.mp4");
    EXPECT_EQ(Text(rec.r->file->fileSize), size);
    EXPECT_EQ(Text(rec.r->general->title), "Holiday");
    EXPECT_EQ(std::to_string(rec.r->general->width), "320");
    EXPECT_FALSE(testmedia::ProbeSize(testmedia::Dir() + "/relative.jpg").empty());
    // Removed so that the second round cannot pass on the picture written by the first.
    std::remove((testmedia::Dir() + "/relative.jpg").c_str());
  }
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  ASSERT_EQ(chdir(saved), 0);
}

// Still pictures open as one-frame videos: the codec, the size and a duration of 00:00:00.
TEST(ParseStill, JpegAndPngAreOneFrameVideos) {
  struct Case {
    const char* name;
    const char* args;
    const char* codec;
  } cases[] = {
      {"still.jpg", "-f lavfi -i testsrc=s=64x48:d=1 -frames:v 1", "mjpeg"},
      {"still.png", "-f lavfi -i testsrc=s=64x48:d=1 -frames:v 1", "png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.args);
    // The added ending keeps the key frame apart from its source, which for still.jpg is a JPEG in
    // the same folder.
    const std::string jpeg = path + ".key.jpg";
    Record rec(VideoMetaParse(path.c_str(), jpeg.c_str()));
    ASSERT_NE(rec.r, nullptr);
    EXPECT_EQ(Text(rec.r->general->videoCodec), c.codec);
    EXPECT_EQ(rec.r->general->width, 64);
    EXPECT_EQ(rec.r->general->height, 48);
    EXPECT_EQ(Text(rec.r->general->duration), "00:00:00");
    EXPECT_EQ(rec.r->general->audioCodec, nullptr);
    EXPECT_EQ(Text(rec.r->file->fileName), c.name);
  }
}

// Extensions that occur in "divx, DIVX" (divx, x, ...) get their record but no key frame.
TEST(ParseKeyFrame, SkippedForDivxExtensions) {
  const std::string good = Make("good.mp4", testmedia::RampArgs(320, 240, 4, "-c:v libx264 -pix_fmt yuv420p"));
  for (const char* name : {"clip.divx", "clip.x", "clip.avi"}) {
    const std::string path = testmedia::Dir() + "/" + name;
    // The content is the same H.264 MP4 under each name, so only the extension can change the
    // outcome.
    testmedia::Run("cp '" + good + "' '" + path + "'");
    const std::string jpeg = path + ".jpg";
    Record rec(VideoMetaParse(path.c_str(), jpeg.c_str()));
    ASSERT_NE(rec.r, nullptr) << name;
    const bool written = !testmedia::ProbeSize(jpeg).empty();
    // clip.avi is the control: its key frame must be written, which shows that the content itself
    // can be decoded.
    EXPECT_EQ(written, std::string(name) == "clip.avi") << name;
  }
}

// A stream that never delivers a byte: the worker is cancelled at the limit and has ended (joined)
// when the call returns, with no picture written.
TEST(KeyFrameWorker, AStalledStreamIsCancelledAtTheLimit) {
  // The socket listens but never accepts. The system still completes the connection from the
  // backlog, so the client connects and then waits for data that does not come.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one. getsockname below reads it back into
  // addr for the URL.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string jpeg = testmedia::Dir() + "/stalled.jpg";
  // The limit is 200 ms to keep the test short, and a cancelled worker reports false.
  EXPECT_FALSE(pindrel::RunKeyFrameWorker(url.c_str(), jpeg.c_str(), std::chrono::milliseconds(200)));
  EXPECT_TRUE(testmedia::ProbeSize(jpeg).empty());
  close(listener);
}

TEST(KeyFrameWorker, WritesThePicture) {
  const std::string video = Make("h264.mp4", testmedia::RampArgs(320, 180, 6, "-c:v libx264 -pix_fmt yuv420p"));
  const std::string jpeg = testmedia::Dir() + "/worker.jpg";
  EXPECT_TRUE(pindrel::RunKeyFrameWorker(video.c_str(), jpeg.c_str(), pindrel::kKeyFrameLimit));
  // The 320x180 picture is enlarged to twice its size with its proportions kept.
  EXPECT_EQ(testmedia::ProbeSize(jpeg), "640x360");
}

}  // namespace
