// Whole jobs: the Velmora program with the graph engine, fed by the test job server, over media
// made by ffmpeg; every output is checked with ffprobe and ffmpeg. One row per profile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "jobserver/JobServer.h"
#include "run_job.h"
#include "vxl/testing/media.h"
#include "vxl/testing/probed.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora_test;  // the job helpers

// One ffprobe value of a stream ("v:0", "a:0") or of the format (stream "").
std::string Probe(const fs::path& file, const std::string& stream, const std::string& field) {
  const std::string select =
      stream.empty() ? "-show_entries format=" + field : "-select_streams " + stream + " -show_entries stream=" + field;
  std::string text = Shell("ffprobe -v error " + select + " -of default=nw=1:nk=1 " + Quote(file));
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

double ProbeNumber(const fs::path& file, const std::string& stream, const std::string& field) {
  return std::atof(Probe(file, stream, field).c_str());
}

// Every field the checks of one file read, from one ffprobe run (each run costs about 0.2 s of
// CPU to load FFmpeg's libraries). Get answers as Probe does: "v:0" and "a:0" name the first
// video and audio stream, "" the format.
vxl::testing::Probed ProbeAll(const fs::path& file) {
  return vxl::testing::Probed(
      file.string(), "stream=codec_name,profile,width,height,sample_rate,start_time:format=format_name,duration");
}

// ffmpeg decodes the whole file and stops at the first error; empty output when clean.
std::string DecodeErrors(const std::string& input, const std::string& input_options = "") {
  bool ok = false;
  std::string text =
      Shell("ffmpeg -nostdin -v error -xerror " + input_options + " -i " + input + " -f null - 2>&1", &ok);
  return ok ? text : "exit status not 0: " + text;
}

// PSNR of the output's luma and chroma against the source scaled to the output's size.
double Psnr(const fs::path& out, const std::string& source, int width, int height, const std::string& extra = "") {
  const std::string graph = "[1:v]" + extra + "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                            ":flags=bicubic,setpts=PTS-STARTPTS[ref];[0:v]setpts=PTS-STARTPTS[o];[o][ref]psnr";
  const std::string text =
      Shell("ffmpeg -nostdin -v info -i " + Quote(out) + " -i '" + source + "' -lavfi '" + graph + "' -f null - 2>&1");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("average:([0-9.]+|inf)"))) return 0;
  return m[1] == "inf" ? 100.0 : std::atof(m[1].str().c_str());
}

std::vector<std::string> FrameHashes(const std::string& input, const std::string& extra = "") {
  std::istringstream in(Shell("ffmpeg -nostdin -v error -i " + input + " " + extra + " -map 0:v -f framemd5 -"));
  std::vector<std::string> hashes;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

// 640 x 360 at 25 fps with a frame counter, and stereo AAC, twelve seconds: small enough to make
// quickly, long enough for a start ten seconds in.
std::string Source(const std::string& ext = ".mp4", const std::string& extra = "") {
  return vxl::testing::CachedMedia(
      "-f lavfi -i testsrc2=size=640x360:rate=25:duration=12 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000:duration=12 -ac 2 -c:v libx264 -profile:v main -pix_fmt yuv420p -g 25 "
      "-b:v 800k -c:a aac -b:a 128k " +
          extra,
      ext);
}

// A free loopback port of this kind (SOCK_DGRAM for a receiver, SOCK_STREAM for the program's
// seek listener).
int FreePort(int type) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string VideoProfile(int width, int height, int kbps) {
  return "<video><capture><fps>25</fps><resize><width>" + std::to_string(width) + "</width><height>" +
         std::to_string(height) +
         "</height></resize></capture><encode codec=\"h.264\" module=\"qviv2\"><profile>baseline</profile><rc><kbps>" +
         std::to_string(kbps) + "</kbps></rc><gop><size>25</size></gop></encode></video>";
}

std::string AudioProfile(const std::string& codec = "aac-lc", int kbps = 128) {
  return "<audio><encode codec=\"" + codec + "\"><rc><kbps>" + std::to_string(kbps) + "</kbps></rc></encode></audio>";
}

// `steps_back`: how often the progress may fall (a seek restarts from the key frame at or
// before its target, which a fast job may have passed already).
void ExpectWholeJob(const JobRun& run, int steps_back = 0) {
  EXPECT_EQ(run.program.exit_code, 0) << run.program.err;
  EXPECT_EQ(run.Status(), 0) << run.log;
  EXPECT_NE(run.program.out.find("Event: EosEvent"), std::string::npos) << run.program.out;
  const std::vector<int> progress = run.Progress();
  ASSERT_FALSE(progress.empty());
  int falls = 0;
  for (size_t i = 1; i < progress.size(); ++i) falls += progress[i] < progress[i - 1] ? 1 : 0;
  EXPECT_LE(falls, steps_back) << testing::PrintToString(progress);
  EXPECT_LE(progress.back(), 100);
}

// The TS job: Constrained Baseline at the profile's size and AAC-LC, decoded cleanly, close to
// the scaled source, audio and video starting together, as long as the source.
void ExpectTsFile(const fs::path& out, const std::string& source, int width, int height) {
  const auto probed = ProbeAll(out);
  EXPECT_EQ(probed.Get("v:0", "profile"), "Constrained Baseline");
  EXPECT_EQ(probed.Get("v:0", "width"), std::to_string(width));
  EXPECT_EQ(probed.Get("v:0", "height"), std::to_string(height));
  EXPECT_EQ(probed.Get("a:0", "profile"), "LC");
  EXPECT_EQ(DecodeErrors(Quote(out)), "");
  EXPECT_GE(Psnr(out, source, width, height), 30.0);
  // The first video and audio packet times: ffprobe's stream start times (the first packet's).
  // The audio starts earlier by what a decoder plays before the source's first sample: the AAC
  // encoder's delay (1600 samples) and the source's own priming (ffmpeg's AAC encoder puts 1024
  // samples before zero, which the source's decoder gives with their times).
  EXPECT_NEAR(probed.Number("v:0", "start_time") - probed.Number("a:0", "start_time"), (1600 + 1024) / 48000.0, 0.002);
  EXPECT_NEAR(probed.Number("", "duration"), ProbeNumber(source, "", "duration"), 0.1);
}

TEST(Engine, TsFile) {
  TempDir dir;
  const std::string source = Source();
  const fs::path out = dir.path / "out.ts";
  const JobRun run = RunJob(
      Document(FileSource(source), {VideoProfile(320, 180, 600) + AudioProfile() + FileOutput("ts", out)}), dir.path);
  ExpectWholeJob(run);
  ExpectTsFile(out, source, 320, 180);
}

TEST(Engine, MissingSourceIs201) {
  TempDir dir;
  const JobRun run = RunJob(Document(FileSource((dir.path / "gone.mp4").string()),
                                     {VideoProfile(320, 180, 600) + FileOutput("ts", dir.path / "o.ts")}),
                            dir.path);
  EXPECT_EQ(run.program.exit_code, 0);
  EXPECT_EQ(run.Status(), 201);
  EXPECT_FALSE(fs::exists(dir.path / "o.ts"));
}

TEST(Engine, Mp4FileReadableAndSeekable) {
  TempDir dir;
  const std::string source = Source();
  const fs::path out = dir.path / "out.mp4";
  const JobRun run = RunJob(
      Document(FileSource(source, kFast), {VideoProfile(320, 180, 600) + AudioProfile() + FileOutput("mp4", out)}),
      dir.path);
  ExpectWholeJob(run);
  const auto probed = ProbeAll(out);
  EXPECT_NE(probed.Get("", "format_name").find("mp4"), std::string::npos);
  EXPECT_EQ(DecodeErrors(Quote(out)), "");
  EXPECT_EQ(DecodeErrors(Quote(out), "-ss 6"), "");  // seeks through the index
  EXPECT_NEAR(probed.Number("", "duration"), 12.0, 0.1);
  EXPECT_GE(Psnr(out, source, 320, 180), 30.0);
  // Every picture of the source, the last one too, as a decoder plays the file.
  EXPECT_EQ(FrameHashes(Quote(out)).size(), 300u);
}

// One source decoded once for two jobs with their own encoders and writers.
TEST(Engine, TwoJobsOnOneSource) {
  const std::string source = Source();
  struct Case {
    int ts_width, ts_height, mp4_width, mp4_height;
  } cases[] = {{320, 180, 320, 180}, {320, 180, 480, 270}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mp4_width);
    TempDir dir;
    const fs::path ts = dir.path / "a.ts", mp4 = dir.path / "b.mp4";
    const JobRun run = RunJob(
        Document(FileSource(source, kFast),
                 {VideoProfile(c.ts_width, c.ts_height, 1200) + AudioProfile() + FileOutput("ts", ts),
                  VideoProfile(c.mp4_width, c.mp4_height, 600) + AudioProfile("aac-lc", 96) + FileOutput("mp4", mp4)}),
        dir.path);
    ExpectWholeJob(run);
    for (const auto& [file, width, height] :
         {std::tuple{ts, c.ts_width, c.ts_height}, std::tuple{mp4, c.mp4_width, c.mp4_height}}) {
      const auto probed = ProbeAll(file);
      EXPECT_EQ(probed.Get("v:0", "width"), std::to_string(width));
      EXPECT_EQ(probed.Get("v:0", "height"), std::to_string(height));
      EXPECT_EQ(DecodeErrors(Quote(file)), "");
      EXPECT_NEAR(probed.Number("", "duration"), 12.0, 0.1);
      EXPECT_GE(Psnr(file, source, width, height), 30.0);
    }
  }
}

// A source stream within every limit of the job goes into the writer untouched.
TEST(Engine, BypassKeepsEveryFrame) {
  TempDir dir;
  const std::string source = Source();
  const fs::path out = dir.path / "out.ts";
  const std::string video =
      "<video bypass_mode=\"1\"><capture><fps>25</fps><resize><width>640</width><height>360</height></resize>"
      "</capture><encode codec=\"h.264\" module=\"qviv4\"><profile>main</profile><rc><kbps>0</kbps></rc></encode>"
      "</video>";
  const JobRun run =
      RunJob(Document(FileSource(source, kFast), {video + AudioProfile() + FileOutput("ts", out)}), dir.path);
  ExpectWholeJob(run);
  const std::vector<std::string> expected = FrameHashes("'" + source + "'");
  ASSERT_EQ(expected.size(), 300u);
  EXPECT_EQ(FrameHashes(Quote(out)), expected);
}

// The picture as it is shown fills the box: a turned one turned, one with pixels that are not
// square at its display aspect. It comes out upright with square pixels and never bypassed.
TEST(Engine, ShownPictureFitsTheBox) {
  const std::string sar = vxl::testing::CachedMedia(
      "-f lavfi -i testsrc2=size=360x288:rate=25:duration=4 -f lavfi -i sine=frequency=440:sample_rate=48000:"
      "duration=4 -ac 2 -vf setsar=16/15 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac",
      ".mp4");
  const auto turned = [](int degrees) {
    return vxl::testing::CachedMedia("-i '" + Source() + "' -c copy -metadata:s:v rotate=" + std::to_string(degrees),
                                     ".mp4");
  };
  const auto video = [](int width, int height, bool bypassable) {
    if (!bypassable) return VideoProfile(width, height, 600);
    // Every limit holds: only the turn keeps it from being bypassed.
    return "<video bypass_mode=\"1\"><capture><fps>25</fps><resize><width>" + std::to_string(width) +
           "</width><height>" + std::to_string(height) +
           "</height></resize></capture><encode codec=\"h.264\" module=\"qviv4\"><profile>main</profile><rc>"
           "<kbps>0</kbps></rc></encode></video>";
  };
  struct Case {
    std::string what, source;
    int box_width, box_height;
    bool bypassable;
    int width, height;  // what ffmpeg makes of the source in that box
    double min_psnr = 30.0;
  } cases[] = {
      {"640x360 turned 90 in its own box", turned(90), 640, 360, true, 202, 360},
      {"640x360 turned 90 in 1280x720", turned(90), 1280, 720, false, 406, 720},
      {"640x360 turned 270 in 360x640", turned(270), 360, 640, false, 360, 640},
      // Rows of 180 and 102 pixels end off the scaler's word size; at this size the two
      // scalers' filters part by more than at the others.
      {"640x360 turned 90 in 320x180", turned(90), 320, 180, false, 102, 180, 27.0},
      {"360x288 at 16:15 (4:3) in 640x360", sar, 640, 360, false, 480, 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path out = dir.path / "out.ts";
    const JobRun run = RunJob(Document(FileSource(c.source, kFast), {video(c.box_width, c.box_height, c.bypassable) +
                                                                     AudioProfile() + FileOutput("ts", out)}),
                              dir.path);
    ExpectWholeJob(run);
    const vxl::testing::Probed probed(out.string(), "stream=width,height,sample_aspect_ratio");
    EXPECT_EQ(probed.Get("v:0", "width"), std::to_string(c.width));
    EXPECT_EQ(probed.Get("v:0", "height"), std::to_string(c.height));
    const std::string pixel = probed.Get("v:0", "sample_aspect_ratio");
    EXPECT_TRUE(pixel == "1:1" || pixel == "N/A" || pixel.empty()) << pixel;
    EXPECT_EQ(DecodeErrors(Quote(out)), "");
    // ffmpeg turns the source by its matrix; the reference is stretched to the output's size.
    EXPECT_GE(Psnr(out, c.source, c.width, c.height), c.min_psnr);
  }
}

// A PAL picture of 720x576 shown at 4:3 (16:15 pixels), as DVDs, camcorders and old captures
// hold it, in the codecs and containers they use: each fills a 1280x720 box as 960x720 with
// square pixels, whatever carries the aspect (the sequence header, the VOL, the JFIF header, or
// only the container).
TEST(Engine, NonSquarePixelsOfEveryCodecFitTheBoxAsShown) {
  const auto made = [](const std::string& args, const std::string& ext) {
    return vxl::testing::CachedMedia(
        "-f lavfi -i testsrc2=size=720x576:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:"
        "duration=2 -ac 2 " +
            args,
        ext);
  };
  const std::string square_h264 = made("-c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac", ".mp4");
  struct Case {
    std::string what, source;
  } cases[] = {
      {"MPEG-2 program stream (aspect 4:3)", made("-c:v mpeg2video -aspect 4:3 -b:v 4M -c:a mp2", ".mpg")},
      {"MPEG-2 transport stream", made("-vf setsar=16/15 -c:v mpeg2video -b:v 4M -c:a aac", ".ts")},
      {"MPEG-4 part 2 in AVI", made("-vf setsar=16/15 -c:v mpeg4 -q:v 3 -c:a mp2", ".avi")},
      {"MPEG-4 part 2 in MP4", made("-vf setsar=16/15 -c:v mpeg4 -q:v 3 -c:a aac", ".mp4")},
      {"Motion JPEG in AVI", made("-vf setsar=16/15 -c:v mjpeg -pix_fmt yuvj420p -q:v 3 -c:a pcm_s16le", ".avi")},
      // The stream's own header says square; the container's display size says 4:3.
      {"H.264 in Matroska, aspect in the container only",
       vxl::testing::CachedMedia("-i '" + square_h264 + "' -c copy -aspect 4:3", ".mkv")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& source = c.source;
    ASSERT_FALSE(source.empty());
    ASSERT_EQ(vxl::testing::Probed(source, "stream=display_aspect_ratio").Get("v:0", "display_aspect_ratio"), "4:3");
    TempDir dir;
    const fs::path out = dir.path / "out.ts";
    const JobRun run = RunJob(
        Document(FileSource(source, kFast), {VideoProfile(1280, 720, 2500) + AudioProfile() + FileOutput("ts", out)}),
        dir.path);
    ExpectWholeJob(run);
    const vxl::testing::Probed probed(out.string(), "stream=width,height,sample_aspect_ratio,display_aspect_ratio");
    EXPECT_EQ(probed.Get("v:0", "width"), "960");
    EXPECT_EQ(probed.Get("v:0", "height"), "720");
    // Square pixels, signalled or not (a stream that signals none is shown at its coded size),
    // so the 960x720 picture is shown at 4:3.
    const std::string pixel = probed.Get("v:0", "sample_aspect_ratio");
    EXPECT_TRUE(pixel == "1:1" || pixel == "N/A" || pixel.empty()) << pixel;
    const std::string shown = probed.Get("v:0", "display_aspect_ratio");
    EXPECT_TRUE(shown == "4:3" || shown == "N/A" || shown.empty()) << shown;
    EXPECT_EQ(DecodeErrors(Quote(out)), "");
    // ffmpeg's scale takes the coded picture to the size given: the source as shown at 960x720.
    EXPECT_GE(Psnr(out, source, 960, 720), 30.0);
  }
}

// A phone clip's rate varies: 30 frames/s for three seconds, then 12.5 (it declares its average,
// 17.6). The job's 25 holds throughout, pictures dropped or shown again, and the rate control
// counts the pictures coded: the fast stretch keeps to the job's bit rate.
TEST(Engine, VariableRateSourceComesOutAtTheJobsRate) {
  TempDir dir;
  const std::string source = vxl::testing::CachedMedia(
      "-f lavfi -i testsrc2=size=640x360:rate=30:duration=6 -f lavfi -i sine=frequency=440:sample_rate=48000:"
      "duration=10 -ac 2 -vf \"setpts='if(lt(N,90),N/30,3+(N-90)*0.08)/TB'\" -fps_mode passthrough -c:v libx264 "
      "-pix_fmt yuv420p -g 30 -c:a aac",
      ".mp4");
  const fs::path out = dir.path / "out.ts";
  const int kbps = 600;
  const JobRun run = RunJob(
      Document(FileSource(source, kFast), {VideoProfile(640, 360, kbps) + AudioProfile() + FileOutput("ts", out)}),
      dir.path);
  ExpectWholeJob(run);
  EXPECT_EQ(DecodeErrors(Quote(out)), "");
  std::istringstream packets(
      Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size -of csv=p=0 " + Quote(out)));
  std::vector<double> times;
  double first_stretch_bytes = 0;
  for (std::string line; std::getline(packets, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    times.push_back(std::atof(line.c_str()));
    if (times.back() - times.front() < 3.0) first_stretch_bytes += std::atof(line.c_str() + comma + 1);
  }
  ASSERT_GT(times.size(), 2u);
  // 10.2 s of pictures at 25 frames/s.
  EXPECT_NEAR(static_cast<double>(times.size()), 255.0, 2.0);
  int off_grid = 0;
  for (size_t i = 1; i < times.size(); ++i) off_grid += std::fabs(times[i] - times[i - 1] - 0.04) > 0.002 ? 1 : 0;
  EXPECT_EQ(off_grid, 0) << "intervals other than 40 ms";
  EXPECT_LE(first_stretch_bytes * 8 / 3.0 / 1000, kbps * 1.25) << "kbit/s over the 30 frames/s stretch";
}

// A start ten seconds in: the first output frame is the source's frame 250.
TEST(Engine, StartTime) {
  TempDir dir;
  const std::string source = Source();
  const fs::path out = dir.path / "out.ts";
  const JobRun run = RunJob(Document(FileSource(source, kFast + " start_time=\"10\""),
                                     {VideoProfile(640, 360, 1500) + AudioProfile() + FileOutput("ts", out)}),
                            dir.path);
  ExpectWholeJob(run);
  EXPECT_EQ(FrameHashes(Quote(out)).size(), 50u);  // frames 250 to 299
  EXPECT_GE(Psnr(out, source, 640, 360, "trim=start_frame=250,"), 30.0);
  EXPECT_LT(Psnr(out, source, 640, 360, "trim=start_frame=249,"), 30.0);
}

// Per-frame PSNR (numbered from 1) of the output against the source at the same size.
std::vector<double> FramePsnr(const fs::path& out, const std::string& source, const fs::path& stats) {
  Shell("ffmpeg -nostdin -v error -i " + Quote(out) + " -i '" + source +
        "' -lavfi '[0:v]setpts=PTS-STARTPTS[o];[1:v]setpts=PTS-STARTPTS[r];[o][r]psnr=stats_file=" + stats.string() +
        "' -f null -");
  std::ifstream in(stats);
  std::vector<double> values;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("psnr_avg:([0-9.]+|inf)")))
      values.push_back(m[1] == "inf" ? 100.0 : std::atof(m[1].str().c_str()));
  }
  return values;
}

// A subtitle is drawn only while its cue lasts (4 s to 6 s: frames 101 to 150).
TEST(Engine, SubtitleOnlyDuringItsCue) {
  TempDir dir;
  const std::string source = Source();
  const fs::path srt = dir.path / "cue.srt";
  std::ofstream(srt) << "1\n00:00:04,000 --> 00:00:06,000\nSUBTITLE SUBTITLE SUBTITLE\n\n";
  const fs::path out = dir.path / "out.ts";
  const std::string with_subtitle = "<source capture=\"url\"" + kFast + "><url>" + source + "</url><subtitle><url>" +
                                    srt.string() + "</url></subtitle></source>";
  const JobRun run = RunJob(
      Document(with_subtitle, {VideoProfile(640, 360, 1500) + AudioProfile() + FileOutput("ts", out)}), dir.path);
  ExpectWholeJob(run);
  const std::vector<double> psnr = FramePsnr(out, source, dir.path / "psnr.txt");
  ASSERT_EQ(psnr.size(), 300u);
  double lowest_outside = 100, highest_inside = 0;
  for (size_t n = 1; n <= psnr.size(); ++n) {
    if (n >= 104 && n <= 147) highest_inside = std::max(highest_inside, psnr[n - 1]);
    if (n <= 97 || n >= 154) lowest_outside = std::min(lowest_outside, psnr[n - 1]);
  }
  EXPECT_GE(lowest_outside, 30.0);
  EXPECT_LT(highest_inside, lowest_outside - 1.0) << "the text lowers every frame of its cue";
}

// A segment opens with the PAT (PID 0) and the PMT it names, and its first picture is an IDR.
void ExpectSegmentOpensCleanly(const fs::path& segment) {
  std::ifstream ts(segment, std::ios::binary);
  unsigned char packet[2 * 188] = {};
  ts.read(reinterpret_cast<char*>(packet), sizeof packet);
  ASSERT_EQ(packet[0], 0x47);
  EXPECT_EQ(((packet[1] & 0x1F) << 8) | packet[2], 0);
  const int pmt_pid = ((packet[5 + 10] & 0x1F) << 8) | packet[5 + 11];  // first program's PID
  EXPECT_EQ(((packet[189] & 0x1F) << 8) | packet[190], pmt_pid);
  EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame,pict_type "
                  "-of csv=p=0 " +
                  Quote(segment))
                .substr(0, 4),
            "1,I\n");
}

// Live HLS: segments and a playlist in the index's folder, the list closed at the end.
TEST(Engine, HlsLive) {
  TempDir dir;
  const std::string source = Source();
  const fs::path index = dir.path / "index.m3u8";
  const std::string output = "<format muxer=\"ts_segment\"><segment_duration>4</segment_duration><index><path>" +
                             index.string() +
                             "</path><max_item_count>10</max_item_count></index></format><output sink=\"segment\"/>";
  const JobRun run =
      RunJob(Document(FileSource(source, kFast), {VideoProfile(320, 180, 600) + AudioProfile() + output}), dir.path);
  ExpectWholeJob(run);
  std::ifstream in(index);
  const std::string playlist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
  EXPECT_EQ(DecodeErrors(Quote(index)), "");
  EXPECT_NEAR(ProbeNumber(index, "", "duration"), 12.0, 0.2);
  int segments = 0;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the writer ends lines with CR LF
    if (line.empty() || line[0] == '#') continue;
    ++segments;
    SCOPED_TRACE(line);
    ExpectSegmentOpensCleanly(dir.path / line);
  }
  EXPECT_GE(segments, 3);
}

// The segmenter's files in a folder ("seg_00000000.ts", ...), in number order.
std::vector<fs::path> SegmentFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".ts" && entry.path().filename().string().rfind("seg_", 0) == 0)
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The on-demand list a server makes of the segment files: each with its own length, closed.
fs::path WriteOnDemandList(const fs::path& folder, const std::vector<fs::path>& files) {
  std::ostringstream entries;
  double longest = 0;
  for (const fs::path& file : files) {
    const double length = ProbeNumber(file, "", "duration");
    longest = std::max(longest, length);
    entries << "#EXTINF:" << length << ",\n" << file.filename().string() << "\n";
  }
  const fs::path index = folder / "index.m3u8";
  std::ofstream(index) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << std::ceil(longest)
                       << "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                       << entries.str() << "#EXT-X-ENDLIST\n";
  return index;
}

// On-demand HLS: whole GOPs in segments on the 4 s grid, each opening cleanly, that play as one
// programme as long as the source from the closed list a server makes of them.
TEST(Engine, HlsOnDemand) {
  TempDir dir;
  const std::string source = Source();
  const fs::path folder = dir.path / "segments";
  fs::create_directories(folder);  // the segmenter's file front end writes into an existing folder
  const JobRun run = RunJob(
      Document(FileSource(source, kFast), {VideoProfile(320, 180, 600) + AudioProfile() + OnDemandOutput(folder)}),
      dir.path);
  ExpectWholeJob(run);
  const std::vector<fs::path> files = SegmentFiles(folder);
  ASSERT_EQ(files.size(), 3u);  // 12 s in 4 s segments, cut at the 1 s GOPs on the grid
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    ExpectSegmentOpensCleanly(file);
    EXPECT_NEAR(ProbeNumber(file, "", "duration"), 4.0, 1.0);  // within one GOP of its line
  }
  const fs::path index = WriteOnDemandList(folder, files);
  EXPECT_EQ(DecodeErrors(Quote(index)), "");
  EXPECT_NEAR(ProbeNumber(index, "", "duration"), 12.0, 0.2);
  EXPECT_EQ(FrameHashes(Quote(index)).size(), 300u);
}

// PSNR of the output from its frame `from` on against the source, scaled to 320 x 180, from its
// frame `source_from` on, frame by frame whatever the time stamps say.
double PsnrFromFrame(const std::string& input, int from, const std::string& source, int source_from) {
  const std::string graph =
      "[0:v]trim=start_frame=" + std::to_string(from) +
      ",setpts=N/25/TB[o];[1:v]scale=320:180:flags=bicubic,trim=start_frame=" + std::to_string(source_from) +
      ",setpts=N/25/TB[r];[o][r]psnr=shortest=1";
  const std::string text = Shell("ffmpeg -nostdin -v info -i " + input + " -i '" + source + "' -lavfi '" + graph +
                                 "' -fps_mode passthrough -f null - 2>&1");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("average:([0-9.]+|inf)"))) return 0;
  return m[1] == "inf" ? 100.0 : std::atof(m[1].str().c_str());
}

// A seek through the seek listener while an on-demand job runs in real time: the answer is 200,
// and what follows in the segments is the source from the seek position (frame 200 at 8 s) on.
TEST(Engine, SeekThroughTheListener) {
  TempDir dir;
  const std::string source = Source();
  const fs::path folder = dir.path / "segments";
  fs::create_directories(folder);
  const int client_port = FreePort(SOCK_STREAM);
  std::string answer;
  const JobRun run =
      RunJob(Document(FileSource(source), {VideoProfile(320, 180, 600) + AudioProfile() + OnDemandOutput(folder)}),
             dir.path, {"-clientport", std::to_string(client_port)}, [&](const vxl::testing::JobServer& server) {
               // The listener is up once the job loop has sent its first status.
               if (server.WaitFor("JOBSTATUS", 1))
                 answer = vxl::testing::SendToSeekListener(static_cast<uint16_t>(client_port),
                                                           vxl::testing::BuildSeekRequest(8000));
             });
  // The job is not held back while the seek is on its way: one that is already close to 8 s
  // goes back to the key frame at or before it, and its progress falls once.
  ExpectWholeJob(run, 1);
  EXPECT_EQ(answer.rfind("ZPF/1.0 200 OK", 0), 0u) << answer << run.log;
  std::string concat = "concat:";
  for (const fs::path& file : SegmentFiles(folder)) concat += (concat.size() > 7 ? "|" : "") + file.string();
  const std::string input = "'" + concat + "'";
  EXPECT_EQ(DecodeErrors(input), "");
  const int frames = static_cast<int>(FrameHashes(input, "-fps_mode passthrough").size());
  ASSERT_GE(frames, 100);
  EXPECT_LT(frames, 300) << "the frames before 8 s not yet written are skipped";
  // The last 100 frames are the source's frames 200 to 299, and not one frame off.
  EXPECT_GE(PsnrFromFrame(input, frames - 100, source, 200), 30.0);
  EXPECT_LT(PsnrFromFrame(input, frames - 100, source, 199), 30.0);
}

// Six seconds with a key frame a second; the audio's amplitude is 0.1 in the first second, 0.2 in
// the second and so on, so that a stretch of decoded audio tells where in the source it is from.
std::string SteppedSource() {
  return vxl::testing::CachedMedia(
      "-f lavfi -i testsrc2=size=320x180:rate=25:duration=6 -f lavfi -i "
      "aevalsrc=exprs='0.1*(1+floor(t))*sin(2*PI*440*t)':s=48000:d=6 -ac 2 -c:v libx264 -profile:v main "
      "-pix_fmt yuv420p -g 25 -b:v 500k -c:a aac -b:a 128k",
      ".mp4");
}

// The decoded audio of `input` (mono, 48 kHz) as samples in [-1, 1].
std::vector<double> DecodedAudio(const std::string& input) {
  const std::string raw = Shell("ffmpeg -nostdin -v error -i " + input + " -map 0:a:0 -ac 1 -ar 48000 -f s16le -");
  std::vector<double> samples(raw.size() / 2);
  for (size_t k = 0; k < samples.size(); ++k)
    samples[k] =
        static_cast<int16_t>(static_cast<uint8_t>(raw[2 * k]) | static_cast<uint8_t>(raw[2 * k + 1]) << 8) / 32768.0;
  return samples;
}

// The amplitude of a sine over [from, to) seconds counted back from the end of `samples`.
double AmplitudeBeforeEnd(const std::vector<double>& samples, double from, double to) {
  const size_t first = static_cast<size_t>(std::max(0.0, static_cast<double>(samples.size()) - from * 48000));
  const size_t last = static_cast<size_t>(std::max(0.0, static_cast<double>(samples.size()) - to * 48000));
  double sum = 0;
  for (size_t k = first; k < last; ++k) sum += samples[k] * samples[k];
  return last > first ? std::sqrt(2 * sum / static_cast<double>(last - first)) : 0.0;
}

// The files a segment output wrote, in number order: "seg_00000001.ts" from the on-demand
// segmenter, "1.ts" from the TS writer's on-demand sink.
std::string SegmentsInOrder(const fs::path& folder) {
  std::vector<std::pair<long, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".ts") continue;
    if (name.rfind("seg_", 0) == 0) name = name.substr(4);
    files.emplace_back(std::atol(name.c_str()), entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::string concat = "concat:";
  for (const auto& file : files) concat += (concat.size() > 7 ? "|" : "") + file.second;
  return "'" + concat + "'";
}

// Seeks through the seek listener while each kind of job runs in real time: audio only, video
// only, both; to a TS file, to the on-demand segmenter's files and to the TS writer's on-demand
// files. Each answer is 200, the job ends, and its output ends with the source from the target
// (4 s) on: a TS file holds only that, segments may hold what was written before the seek.
TEST(Engine, SeekEveryKindOfJobThroughTheListener) {
  const std::string source = SteppedSource();
  struct Streams {
    const char* name;
    std::string profile;
    bool audio, video;
  } streams[] = {{"audio", AudioProfile(), true, false},
                 {"video", VideoProfile(320, 180, 600), false, true},
                 {"audio and video", VideoProfile(320, 180, 600) + AudioProfile(), true, true}};
  enum class Output { kTs, kSegmenter, kTsWriterSegments };
  for (const Output output : {Output::kTs, Output::kSegmenter, Output::kTsWriterSegments}) {
    for (const Streams& s : streams) {
      const char* kind = output == Output::kTs          ? "TS"
                         : output == Output::kSegmenter ? "segmenter"
                                                        : "TS writer segments";
      SCOPED_TRACE(std::string(s.name) + " to " + kind);
      TempDir dir;
      const fs::path ts = dir.path / "out.ts", folder = dir.path / "segments";
      fs::create_directories(folder);
      std::string format;
      if (output == Output::kTs) {
        format = FileOutput("ts", ts);
      } else if (output == Output::kSegmenter) {
        format = "<format muxer=\"ts_segment_vod\"><segment_duration>2</segment_duration><segment_directory>" +
                 folder.string() + "</segment_directory></format>";
      } else {
        format = "<format muxer=\"ts_segment\"><segment_duration>2</segment_duration><index><path>" +
                 (folder / "index.m3u8").string() + "</path></index></format><output sink=\"pc_orbelune_segment\"/>";
      }
      const int client_port = FreePort(SOCK_STREAM);
      std::string answer;
      const JobRun run =
          RunJob(Document(FileSource(source), {s.profile + format}), dir.path,
                 {"-clientport", std::to_string(client_port)}, [&](const vxl::testing::JobServer& server) {
                   if (server.WaitFor("JOBSTATUS", 1))
                     answer = vxl::testing::SendToSeekListener(static_cast<uint16_t>(client_port),
                                                               vxl::testing::BuildSeekRequest(4000));
                 });
      EXPECT_EQ(answer.rfind("ZPF/1.0 200 OK", 0), 0u) << answer << run.log;
      ExpectWholeJob(run, 1);
      const std::string input = output == Output::kTs ? Quote(ts) : SegmentsInOrder(folder);
      EXPECT_EQ(DecodeErrors(input), "");
      const double duration = ProbeNumber(input.substr(1, input.size() - 2), "", "duration");
      if (output == Output::kTs) {
        // The audio's priming and coded tail add a few tens of milliseconds.
        EXPECT_NEAR(duration, 2.0, 0.25) << "from 4 s to the end of 6 s";
      } else {
        EXPECT_GE(duration, 1.9);
        EXPECT_LT(duration, 5.0) << "what came before 4 s and was not yet written is skipped";
      }
      if (s.video) {
        const int frames = static_cast<int>(FrameHashes(input, "-fps_mode passthrough").size());
        ASSERT_GE(frames, 50);
        // The last 50 pictures are the source's from frame 100 on, and not one frame off.
        const double at = PsnrFromFrame(input, frames - 50, source, 100);
        EXPECT_GE(at, 25.0);
        EXPECT_GT(at, PsnrFromFrame(input, frames - 50, source, 99) + 3.0);
      }
      if (s.audio) {
        // 1.5 s to 1.1 s before the end is from 4.5 s to 4.9 s of the source (the coded tail
        // adds a few tens of milliseconds), where the amplitude is 0.5, 3 dB less after ffmpeg
        // made the source's one channel two.
        EXPECT_NEAR(AmplitudeBeforeEnd(DecodedAudio(input), 1.5, 1.1), 0.5 * M_SQRT1_2, 0.03);
      }
    }
  }
}

// Where a flash and a tone that start together in the source come out: the time of the first
// bright picture and of the tone's onset, in ffmpeg's time of one decoding of `input`.
struct Onsets {
  double picture = -1, sound = -1;
};

Onsets FindOnsets(const std::string& input, int rate, const fs::path& dir) {
  const fs::path stats = dir / "luma.txt", pcm = dir / "sound.pcm";
  // The audio is padded or trimmed so that its first sample is at time 0: sample n is heard at
  // n / rate, also when the stream starts before or after the picture.
  Shell("ffmpeg -nostdin -v error -y -i " + input +
        " -map 0:v:0 -vf 'signalstats,metadata=mode=print:key=" + "lavfi.signalstats.YAVG:file=" + stats.string() +
        "' -f null - -map 0:a:0 -af " + "aresample=async=1:first_pts=0 -ac 1 -f s16le " + Quote(pcm));
  Onsets found;
  std::ifstream luma(stats);
  double time = 0;
  for (std::string line; std::getline(luma, line) && found.picture < 0;) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("pts_time:(-?[0-9.]+)"))) time = std::atof(m[1].str().c_str());
    if (std::regex_search(line, m, std::regex("YAVG=([0-9.]+)")) && std::atof(m[1].str().c_str()) > 128)
      found.picture = time;
  }
  std::ifstream in(pcm, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> x(raw.size() / 2);
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * k]) | static_cast<uint8_t>(raw[2 * k + 1]) << 8);
  // Power in windows of a millisecond; the onset is the first window at a quarter of the tone's
  // steady power (half its amplitude), well above the coder's pre-echo.
  const size_t window = static_cast<size_t>(rate / 1000);
  auto power = [&](size_t from) {
    double sum = 0;
    for (size_t k = from; k < from + window && k < x.size(); ++k) sum += x[k] * x[k];
    return sum / static_cast<double>(window);
  };
  double steady = 0;
  const size_t from = static_cast<size_t>(1.8 * rate), to = static_cast<size_t>(2.4 * rate);
  for (size_t k = from; k + window <= to && k + window <= x.size(); k += window) steady += power(k);
  steady /= static_cast<double>((to - from) / window);
  for (size_t k = 0; k + window <= x.size() && steady > 0; ++k) {
    if (power(k) >= steady / 4) {
      found.sound = (static_cast<double>(k) + window / 2.0) / rate;
      break;
    }
  }
  return found;
}

// A flash and a tone at 1 s of the source: decoded by ffmpeg, the tone starts within 5 ms of the
// bright picture for each AAC profile, in TS, MP4 and HLS, with and without the resampler.
TEST(Engine, ToneStartsWithTheFlash) {
  const std::string source = vxl::testing::CachedMedia(
      "-f lavfi -i color=c=black:s=320x180:r=25:d=3 -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=3 "
      "-vf \"drawbox=c=white:t=fill:enable='gte(t,1)'\" -af \"volume=0:enable='lt(t,1)'\" -ac 2 -c:v libx264 "
      "-pix_fmt yuv420p -g 25 -c:a pcm_s16le",
      ".mkv");
  struct Codec {
    const char* name;
    int kbps;
  } codecs[] = {{"aac-lc", 128}, {"he-aac", 48}, {"he-aacv2", 32}};
  for (const bool resampled : {false, true}) {
    for (const Codec& codec : codecs) {
      SCOPED_TRACE(std::string(codec.name) + (resampled ? " resampled" : ""));
      TempDir dir;
      const int rate = resampled ? 44100 : 48000;
      const std::string audio =
          "<audio>" +
          std::string(resampled ? "<capture><samplerate>44100</samplerate><channel>2</channel></capture>" : "") +
          "<encode codec=\"" + codec.name + "\"><rc><kbps>" + std::to_string(codec.kbps) +
          "</kbps></rc></encode></audio>";
      const std::string video = VideoProfile(320, 180, 600);
      const fs::path ts = dir.path / "out.ts", mp4 = dir.path / "out.mp4", index = dir.path / "hls" / "index.m3u8";
      fs::create_directories(index.parent_path());
      const std::string hls = "<format muxer=\"ts_segment\"><segment_duration>2</segment_duration><index><path>" +
                              index.string() + "</path><max_item_count>10</max_item_count></index></format>" +
                              "<output sink=\"segment\"/>";
      const JobRun run = RunJob(
          Document(FileSource(source, kFast),
                   {video + audio + FileOutput("ts", ts), video + audio + FileOutput("mp4", mp4), video + audio + hls}),
          dir.path);
      ExpectWholeJob(run);
      for (const fs::path& out : {ts, mp4, index}) {
        SCOPED_TRACE(out.filename().string());
        const Onsets onsets = FindOnsets(Quote(out), rate, dir.path);
        ASSERT_GT(onsets.picture, 0);
        ASSERT_GT(onsets.sound, 0);
        std::printf("%s%s %s: picture %.4f s, sound %.4f s\n", codec.name, resampled ? " resampled" : "",
                    out.filename().string().c_str(), onsets.picture, onsets.sound);
        EXPECT_NEAR(onsets.sound, onsets.picture, 0.005);
      }
    }
  }
}

// ffmpeg receiving while a job runs. It waits for the first packet as long as the program takes
// to start sending (many seconds on a loaded machine), and the test ends it once the job has
// ended: an interrupt makes ffmpeg close its output properly.
class Receiver {
 public:
  Receiver(const std::string& arguments, const fs::path& dir) : m_pid_file(dir / "receiver.pid") {
    m_pipe = ::popen(("echo $$ > " + Quote(m_pid_file) + "; exec timeout --foreground 300 ffmpeg -nostdin -v error " +
                      arguments + " 2>&1")
                         .c_str(),
                     "r");
  }
  ~Receiver() { Stop(); }
  bool Started() const { return m_pipe != nullptr; }
  // Waits until ffmpeg has bound the UDP port (it is listed in /proc/net/udp), so that the job
  // starts sending only to a receiver that is there; false after a minute.
  bool WaitBound(int port) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in("/proc/net/udp");
      for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, local;
        if (fields >> slot >> local && (local + " ").find(hex) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls a condition, with a bound
    }
    return false;
  }
  // Interrupts ffmpeg (timeout passes the signal on) and returns what it said.
  std::string Stop() {
    std::string said;
    if (!m_pipe) return said;
    std::ifstream in(m_pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGINT);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, m_pipe)) > 0;) said.append(chunk, n);
    ::pclose(m_pipe);
    m_pipe = nullptr;
    return said;
  }

 private:
  fs::path m_pid_file;
  FILE* m_pipe = nullptr;
};

// TS over RTP in real time, received by ffmpeg.
TEST(Engine, RtpReceivedByFfmpeg) {
  TempDir dir;
  const std::string source = Source();
  const int port = FreePort(SOCK_DGRAM);
  const fs::path received = dir.path / "received.ts";
  Receiver receiver(
      "-i 'rtp://127.0.0.1:" + std::to_string(port) + "?timeout=120000000' -c copy -f mpegts " + Quote(received),
      dir.path);
  ASSERT_TRUE(receiver.Started());
  ASSERT_TRUE(receiver.WaitBound(port));
  const std::string output =
      "<format muxer=\"tsrtp\"><max_packet_size>1316</max_packet_size></format><output><url>"
      "127.0.0.1:" +
      std::to_string(port) + "</url></output>";
  const JobRun run =
      RunJob(Document(FileSource(source), {VideoProfile(320, 180, 600) + AudioProfile() + output}), dir.path);
  receiver.Stop();
  ExpectWholeJob(run);
  const auto probed = ProbeAll(received);
  EXPECT_EQ(probed.Get("v:0", "codec_name"), "h264");
  EXPECT_EQ(probed.Get("a:0", "codec_name"), "aac");
  EXPECT_GT(probed.Number("", "duration"), 10.0);  // all but what came before ffmpeg read
}

// Four free loopback UDP ports in a row: RTP and RTCP of the video and of the audio.
int FreeUdpPortRun() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = FreePort(SOCK_DGRAM);
    if (base % 2 != 0 || base > 65532) continue;
    std::vector<int> sockets;
    bool free = true;
    for (int port = base; port < base + 4 && free; ++port) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      sockets.push_back(s);
    }
    for (int s : sockets) ::close(s);
    if (free) return base;
  }
  return 0;
}

std::string Base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The first SPS and PPS of a file's H.264 stream, as an SDP's sprop-parameter-sets (RFC 6184
// 8.2.1): base64, separated by a comma.
std::string ParameterSets(const fs::path& file) {
  const std::string stream =
      Shell("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:v -c copy -frames:v 1 -f h264 -");
  std::string sps, pps;
  for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
    const size_t begin = at + 3;
    at = stream.find(std::string("\0\0\1", 3), begin);
    std::string unit = stream.substr(begin, (at == std::string::npos ? stream.size() : at) - begin);
    while (!unit.empty() && unit.back() == '\0') unit.pop_back();  // a four-byte start code's zero
    if (unit.empty()) continue;
    const int type = unit[0] & 0x1F;
    if (type == 7 && sps.empty()) sps = unit;
    if (type == 8 && pps.empty()) pps = unit;
  }
  return sps.empty() || pps.empty() ? "" : Base64(sps) + "," + Base64(pps);
}

// Writes the SDP of the program's RTP sessions into `dir` as the RTSP side gives it: H.264 (RFC
// 6184) on `port`, with the parameter sets `sets` when not empty, and AAC-LC (RFC 3640, 48 kHz
// stereo: AudioSpecificConfig 0x1190) two ports above. Returns ffmpeg's arguments to receive the
// sessions into `received`. An interrupt does not end ffmpeg's wait for session packets: the
// wait ends it, 20 s after the last packet, which also covers the program's start on a loaded
// machine.
std::string SessionReceiverArguments(const fs::path& dir, int port, const std::string& sets, const fs::path& received) {
  const fs::path sdp = dir / "session.sdp";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Velmora\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=video " << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                     << "a=fmtp:96 packetization-mode=1" << (sets.empty() ? "" : ";sprop-parameter-sets=" + sets)
                     << "\r\n"
                     << "m=audio " << port + 2 << " RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                     << "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
                        "config=1190\r\n";
  return "-protocol_whitelist file,udp,rtp -listen_timeout 20 -buffer_size 4194304 -i " + Quote(sdp) +
         " -c copy -f mpegts " + Quote(received);
}

std::string RtpOutput(int port) {
  return "<format muxer=\"rtp\"/><output><url>rtp://127.0.0.1:" + std::to_string(port) + "</url></output>";
}

// RTP, one session per stream, in real time, received by ffmpeg from a session description with
// the encoder's parameter sets. The program hands out no SDP of its own, so the parameter sets
// are read from a TS job with the same video settings (the encoder writes the same SPS and PPS
// for the same settings).
TEST(Engine, RtpSessionsReceivedByFfmpegFromTheSdp) {
  TempDir dir;
  const std::string source = Source();
  const std::string video = VideoProfile(320, 180, 600);
  const fs::path ts = dir.path / "same.ts";
  ExpectWholeJob(RunJob(Document(FileSource(source, kFast), {video + FileOutput("ts", ts)}), dir.path));
  const std::string sets = ParameterSets(ts);
  ASSERT_NE(sets, "");

  const int port = FreeUdpPortRun();
  ASSERT_NE(port, 0);
  const fs::path received = dir.path / "received.ts";
  Receiver receiver(SessionReceiverArguments(dir.path, port, sets, received), dir.path);
  ASSERT_TRUE(receiver.Started());
  ASSERT_TRUE(receiver.WaitBound(port) && receiver.WaitBound(port + 2));
  const JobRun run = RunJob(Document(FileSource(source), {video + AudioProfile() + RtpOutput(port)}), dir.path);
  const std::string said = receiver.Stop();
  ExpectWholeJob(run);
  const auto probed = ProbeAll(received);
  EXPECT_EQ(probed.Get("v:0", "codec_name"), "h264") << said;
  EXPECT_EQ(probed.Get("v:0", "width"), "320");
  EXPECT_EQ(probed.Get("a:0", "codec_name"), "aac");
  EXPECT_EQ(probed.Get("a:0", "sample_rate"), "48000");
  EXPECT_GT(probed.Number("", "duration"), 10.0);        // all but what came before ffmpeg read
  EXPECT_GE(FrameHashes(Quote(received)).size(), 250u);  // pictures that decode
}

// RTP sessions as a receiver gets them that has only the transport: an SDP the test writes,
// without the parameter sets. The pictures decode from the sets in band, coded by the job or
// passed through from an MP4 (whose sets are only in its header), and the sender reports put
// the tone on the flash as a transport stream of the same job does.
TEST(Engine, RtpSessionsDecodeFromTheirOwnParameterSetsInSync) {
  const std::string flash =
      "-f lavfi -i color=c=black:s=320x180:r=25:d=3 -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=3 "
      "-vf \"drawbox=c=white:t=fill:enable='gte(t,1)'\" -af \"volume=0:enable='lt(t,1)'\" -ac 2 -c:v libx264 "
      "-pix_fmt yuv420p -g 25 ";
  const std::string bypassed =
      "<video bypass_mode=\"1\"><capture><fps>25</fps><resize><width>320</width><height>180</height></resize>"
      "</capture><encode codec=\"h.264\" module=\"qviv4\"><profile>main</profile><rc><kbps>0</kbps></rc></encode>"
      "</video>";
  const struct {
    const char* what;
    std::string source, video;
  } cases[] = {
      {"coded", vxl::testing::CachedMedia(flash + "-c:a pcm_s16le", ".mkv"), VideoProfile(320, 180, 600)},
      // Without B-pictures: ffmpeg copying RTP into a file needs decoding times, which RTP has not.
      {"passed through", vxl::testing::CachedMedia(flash + "-profile:v main -bf 0 -c:a aac", ".mp4"), bypassed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const int port = FreeUdpPortRun();
    ASSERT_NE(port, 0);
    const fs::path received = dir.path / "received.ts";
    Receiver receiver(SessionReceiverArguments(dir.path, port, "", received), dir.path);
    ASSERT_TRUE(receiver.Started());
    ASSERT_TRUE(receiver.WaitBound(port) && receiver.WaitBound(port + 2));
    const JobRun run = RunJob(Document(FileSource(c.source), {c.video + AudioProfile() + RtpOutput(port)}), dir.path);
    const std::string said = receiver.Stop();
    ExpectWholeJob(run);
    EXPECT_GE(FrameHashes(Quote(received)).size(), 60u) << said;  // 75 sent, less what ffmpeg missed
    const Onsets onsets = FindOnsets(Quote(received), 48000, dir.path);
    ASSERT_GT(onsets.picture, 0) << said;
    ASSERT_GT(onsets.sound, 0) << said;
    std::printf("rtp %s: picture %.4f s, sound %.4f s\n", c.what, onsets.picture, onsets.sound);
    EXPECT_NEAR(onsets.sound, onsets.picture, 0.005);
  }
}

// Progress at the end of a job is exactly 100, also when the length is not whole seconds (the
// position counts whole seconds): in service version 1.5 the job reports on after its end.
TEST(Engine, ProgressIsExactly100AtTheEnd) {
  TempDir dir;
  const std::string source = vxl::testing::CachedMedia(
      "-f lavfi -i testsrc2=size=320x180:rate=25:duration=6.5 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000:duration=6.5 -ac 2 -c:v libx264 -g 25 -c:a aac",
      ".mp4");
  const JobRun run = RunJob(Document(FileSource(source, kFast), {VideoProfile(320, 180, 600) + AudioProfile() +
                                                                 FileOutput("ts", dir.path / "out.ts")}),
                            dir.path, {"-serviceversion", "15", "-playtime", "4"});
  ExpectWholeJob(run);
  const std::vector<int> progress = run.Progress();
  EXPECT_EQ(progress.back(), 100) << run.program.out;
}

}  // namespace
