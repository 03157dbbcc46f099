// A file's analysis opens it once: a video's probe serves the frame grab of its thumbnail, a
// picture's first bytes give its size and EXIF data, the rest is read only for its thumbnail.
// A picture's first bytes go into a buffer no larger than the picture.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "Analyse.h"
#include "Probe.h"
#include "Scaled.h"
#include "Thumbs.h"
#include "vxl/testing/media.h"
#include "vxl/testing/probed.h"

using namespace arlenth;

namespace {

// A folder of the test's own under /tmp, removed with what it holds when the test ends.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const char* name) {
    std::string t = std::string("/tmp/") + name + "-XXXXXX";
    if (mkdtemp(t.data()) != nullptr)
      path = t;
    else
      ADD_FAILURE() << "no scratch folder: " << std::strerror(errno);
  }
  ~ScratchDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

}  // namespace

TEST(ArlenthProbe, VideoIsOpenedOnceForItsRecordAndThumbnail) {
  const ScratchDir scratch("arlenth-probe");
  const std::string& d = scratch.path;
  const std::string clip = d + "/clip.mp4";
  ASSERT_TRUE(vxl::testing::CopyCachedMedia(
      "-f lavfi -i testsrc=size=320x240:rate=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 -pix_fmt yuv420p -c:a aac "
      "-shortest",
      clip));
  struct stat st {};
  ASSERT_EQ(stat(clip.c_str(), &st), 0);
  const FileIdentity id{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
  for (int round = 0; round < 2; ++round) {  // the second: nothing kept from the first misleads it
    Analysis a;
    const long before = MediaOpens(), decoded = FramesDecoded(), parsed = GrabsParsed();
    ASSERT_TRUE(AnalyseFile(clip, TypeOfPath(clip), id, d, 160, &a));
    EXPECT_EQ(MediaOpens() - before, 1) << "round " << round;
    // Its packets are whole frames, flagged from its sample table: no parser reads them again.
    EXPECT_EQ(GrabsParsed() - parsed, 0) << "round " << round;
    // The key frame alone, not those after it that the decoder holds back B-frames for.
    EXPECT_EQ(FramesDecoded() - decoded, 1) << "round " << round;
    ASSERT_EQ(a.thumbs.size(), 1u);  // the thumbnail was made from that one opening
    EXPECT_EQ(a.thumbs[0].width, 160);
    EXPECT_EQ(a.thumbs[0].height, 120);
  }
}

namespace {

// Opens of `path` by anyone in this process while `run` runs, as the kernel reports them (closes
// are watched too: the kernel merges an event into an identical one still unread).
int OpensDuring(const std::string& path, const std::function<void()>& run) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(fd);
    return -1;
  }
  run();
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
  close(fd);
  return opens;
}

}  // namespace

TEST(ArlenthProbe, PictureIsOpenedOnceForItsRecordThumbnailAndColour) {
  const ScratchDir scratch("arlenth-picture");
  const std::string& d = scratch.path;
  struct Case {
    const char* name;
    const char* args;
    const char* colour;
  } cases[] = {{"green.jpg", "-f lavfi -i color=c=green:s=640x480 -frames:v 1", "2"},
               {"blue.png", "-f lavfi -i color=c=blue:s=200x100 -frames:v 1", "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pic = d + "/" + c.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(c.args, pic));
    struct stat st {};
    ASSERT_EQ(stat(pic.c_str(), &st), 0);
    const FileIdentity id{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                          static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
    Analysis a;
    bool ok = false;
    const long head = PictureHeadBytes();
    EXPECT_EQ(OpensDuring(pic, [&] { ok = AnalyseFile(pic, TypeOfPath(pic), id, d, 160, &a, true); }), 1);
    ASSERT_TRUE(ok);
    // Its head was read into a buffer of its size, not one of the largest head looked at.
    EXPECT_EQ(PictureHeadBytes() - head, st.st_size + 1);
    ASSERT_EQ(a.thumbs.size(), 1u);
    std::map<std::string, std::string> cols(a.cols.begin(), a.cols.end());
    EXPECT_EQ(cols["color"], c.colour);
    EXPECT_EQ(cols["analysed"], "1");
    // The same as the thumbnail file tells.
    int colour = -1, composition = -1;
    ASSERT_TRUE(AnalyseFile(a.thumbs[0].file, &colour, &composition));
    EXPECT_EQ(std::to_string(colour), cols["color"]);
    EXPECT_EQ(std::to_string(composition), cols["composition"]);
  }
}

namespace {

// FFmpeg's own probes of a file, as it reports them (debug level: "Format mp3 probed with size=...";
// a warning where the score is low).
std::atomic<int> g_ffmpegProbes{0};
void CountProbes(void*, int, const char* fmt, va_list) {
  const std::string f = fmt;
  if (f.find("probed with size") != std::string::npos || f.find("detected only with low score") != std::string::npos)
    ++g_ffmpegProbes;
}

std::string Sh(const std::string& cmd) { return vxl::testing::CommandOutput(cmd); }

// A song's record says what ffprobe says of the file, in ffprobe's order: codec, rate, channels,
// format, duration, with `scored` its bit rate and probe score, and its title.
void ExpectSongAsFfprobeReadsIt(const std::string& file, AvInfo& av, bool scored) {
  const std::string want = Sh(std::string("ffprobe -v error -show_entries format=format_name,duration") +
                              (scored ? ",bit_rate,probe_score" : "") +
                              ":format_tags=title:stream=codec_name,sample_rate,channels -select_streams a:0 -of "
                              "default=nw=1:nk=1 '" +
                              file + "'");
  char duration[32];
  snprintf(duration, sizeof duration, "%.6f", av.durationSec);
  std::string got = av.acodec + "\n" + std::to_string(av.sampleRate) + "\n" + std::to_string(av.channels) + "\n" +
                    av.container + "\n" + duration + "\n";
  if (scored) got += std::to_string(av.bitRate) + "\n" + std::to_string(av.probeScore) + "\n";
  if (av.tags.count("title")) got += av.tags["title"] + "\n";
  EXPECT_EQ(got, want) << file;
}

}  // namespace

// A song whose ID3v2 tag holds large cover art is opened without FFmpeg probing its way through the
// tag, and reads as ffprobe reads it: the same demuxer (also for AAC in a file named .mp3), the
// same streams and tags. A small tag is left to FFmpeg's probe.
TEST(ArlenthProbe, SongPastItsTagReadsAsFfprobeReadsIt) {
  const ScratchDir scratch("arlenth-id3");
  const std::string& d = scratch.path;
  const std::string cover =
      vxl::testing::CachedMedia("-f lavfi -i 'nullsrc=s=700x700,geq=random(1)*255:128:128' -frames:v 1 -q:v 1", ".jpg");
  ASSERT_FALSE(cover.empty());
  const std::string withCover = "-f lavfi -i sine=d=2 -i '" + cover +
                                "' -map 0:a -map 1:v -c:v copy -disposition:v attached_pic -id3v2_version 3 "
                                "-metadata title=Tagged ";
  struct Case {
    const char* name;
    std::string args;
    bool pastTag;
    bool probed;  // FFmpeg's format probe chose the demuxer (a small tag, not an MP3's frames after it)
  } cases[] = {{"cover.mp3", withCover + "-c:a libmp3lame", true, false},
               {"adts.mp3", "-f lavfi -i sine=d=2 -c:a aac -f adts -write_id3v2 1 -metadata title=Tagged", false, true},
               {"adts-notes.mp3",
                "-f lavfi -i sine=d=2 -c:a aac -f adts -write_id3v2 1 -metadata title=Tagged -metadata comment=" +
                    std::string(6000, 'n'),
                true, false},
               {"small.mp3", "-f lavfi -i sine=d=2 -c:a libmp3lame -metadata title=Tagged", false, false}};
  av_log_set_callback(CountProbes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d + "/" + c.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(c.args, file));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const long skipped = ProbesPastId3();
    g_ffmpegProbes = 0;
    AvInfo av;
    ASSERT_TRUE(ProbeMedia(file, &av));
    ForgetKeptProbe();
    EXPECT_EQ(ProbesPastId3() - skipped, c.pastTag ? 1 : 0);
    EXPECT_EQ(g_ffmpegProbes.load(), c.probed ? 1 : 0);
    ExpectSongAsFfprobeReadsIt(file, av, false);
    if (c.args.find("attached_pic") != std::string::npos) {
      EXPECT_GT(av.attachedPicture.size(), 16384u);
    }
  }
  av_log_set_callback(av_log_default_callback);
}

// A song that starts (past a small ID3v2 tag) with a run of MPEG audio Layer III frames is opened
// as MP3 without FFmpeg's format probe, and one with a Xing, Info or VBRI header is read without
// its stream probe; each reads as ffprobe reads it, for every kind of MP3: CBR, VBR with and
// without its Xing header, MPEG-2 and 2.5, mono, joint stereo, tag-heavy, untagged, cut short.
// A tag that fills the probe's first step is looked past as the probe's next step does; what is not
// such a run (AAC or Layer II named .mp3, a file cut before seven frames) is left to the probe.
TEST(ArlenthProbe, SongKnownFromItsFramesReadsAsFfprobeReadsIt) {
  const ScratchDir scratch("arlenth-mp3");
  const std::string& d = scratch.path;
  const std::string sine = "-f lavfi -i sine=d=3 -metadata title=Tagged -c:a libmp3lame ";
  struct Case {
    const char* name;
    std::string args;
    bool known;    // opened as MP3 without FFmpeg's probe
    bool header;   // its record read from the headers: the stream probe decodes no frame
    long cut = 0;  // bytes kept of the file
  } cases[] = {
      {"cbr.mp3", sine + "-b:a 128k", true, true},
      {"vbr.mp3", sine + "-q:a 4", true, true},
      {"vbr-noxing.mp3", sine + "-q:a 4 -write_xing 0", true, false},
      {"cbr-noxing.mp3", sine + "-b:a 128k -write_xing 0", true, false},
      {"mpeg2.mp3", sine + "-ar 22050 -b:a 32k", true, true},
      {"mpeg25.mp3", sine + "-ar 8000 -b:a 16k", true, true},
      {"mono.mp3", sine + "-ac 1 -ar 32000 -b:a 64k", true, true},
      {"stereo.mp3", "-f lavfi -i sine=d=3 -ac 2 -c:a libmp3lame -b:a 192k -metadata title=Tagged", true, true},
      {"joint.mp3", "-f lavfi -i sine=d=3 -ac 2 -c:a libmp3lame -q:a 2 -joint_stereo 1", true, true},
      {"untagged.mp3", "-f lavfi -i sine=d=3 -c:a libmp3lame -id3v2_version 0 -write_id3v1 0", true, true},
      {"v1only.mp3", sine + "-id3v2_version 0 -write_id3v1 1", true, true},
      {"tags.mp3",
       sine +
           "-metadata artist=Someone -metadata album=Something -metadata genre=Rock -metadata track=3/12 "
           "-metadata date=2001 -metadata comment=" +
           std::string(600, 'c'),
       true, true},
      {"cut.mp3", sine + "-b:a 128k", true, true, 20000},
      {"short.mp3", sine + "-b:a 128k", false, false, 1500},
      {"bigtag.mp3", sine + "-metadata comment=" + std::string(1900, 'c'), true, true},
      {"adts.mp3", "-f lavfi -i sine=d=3 -c:a aac -f adts", false, false},
      {"layer2.mp3", "-f lavfi -i sine=d=3 -c:a mp2 -f mp2", false, false},
  };
  av_log_set_callback(CountProbes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d + "/" + c.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(c.args, file));
    if (c.cut > 0) {
      ASSERT_EQ(truncate(file.c_str(), c.cut), 0);
    }
    const long known = ProbesFromMpegAudio(), fromHeader = ProbesFromHeader();
    g_ffmpegProbes = 0;
    AvInfo av;
    ASSERT_TRUE(ProbeMedia(file, &av));
    ForgetKeptProbe();
    EXPECT_EQ(ProbesFromMpegAudio() - known, c.known ? 1 : 0);
    EXPECT_EQ(ProbesFromHeader() - fromHeader, c.header ? 1 : 0);
    EXPECT_EQ(g_ffmpegProbes.load(), c.known ? 0 : 1);
    ExpectSongAsFfprobeReadsIt(file, av, true);
  }
  av_log_set_callback(av_log_default_callback);
}

// A video's H.264 configuration is taken from the header the probe opened, as ffprobe names its
// profile and level; a stream whose header names none (MPEG-TS) or another codec gives none.
TEST(ArlenthProbe, VideoCarriesTheHeadersAvcConfiguration) {
  const ScratchDir scratch("arlenth-avc");
  const std::string& d = scratch.path;
  const std::string src = "-f lavfi -i testsrc=size=352x288:rate=15:d=1 ";
  struct Case {
    const char* name;
    std::string args;
    bool named;  // the header holds an AVCDecoderConfigurationRecord
  } cases[] = {{"high.mp4", src + "-c:v libx264 -profile:v high -level 3.1 -pix_fmt yuv420p", true},
               {"base.mp4", src + "-c:v libx264 -profile:v baseline -level 1.2 -pix_fmt yuv420p", true},
               {"main.mkv", src + "-c:v libx264 -profile:v main -pix_fmt yuv420p", true},
               {"main.ts", src + "-c:v libx264 -profile:v main -pix_fmt yuv420p", false},
               {"part2.mp4", src + "-c:v mpeg4", false}};
  const std::map<std::string, int> idc = {{"Constrained Baseline", 66}, {"Baseline", 66}, {"Main", 77}, {"High", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d + "/" + c.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(c.args, file));
    AvInfo av;
    ASSERT_TRUE(ProbeMedia(file, &av, false));
    ForgetKeptProbe();
    EXPECT_TRUE(av.avcKnown);
    if (!c.named) {
      EXPECT_EQ(av.avcConfig, "");
      continue;
    }
    std::string profile =
                    Sh("ffprobe -v error -select_streams v:0 -show_entries stream=profile -of default=nw=1:nk=1 '" +
                       file + "'"),
                level = Sh("ffprobe -v error -select_streams v:0 -show_entries stream=level -of default=nw=1:nk=1 '" +
                           file + "'");
    while (!profile.empty() && profile.back() == '\n') profile.pop_back();
    ASSERT_EQ(idc.count(profile), 1u) << profile;
    char want[16];
    snprintf(want, sizeof want, "%02X", idc.at(profile));
    char wantLevel[16];
    snprintf(wantLevel, sizeof wantLevel, "%02X", atoi(level.c_str()));
    ASSERT_EQ(av.avcConfig.size(), 11u) << av.avcConfig;
    EXPECT_EQ(av.avcConfig.substr(0, 7), std::string("avc1.") + want);
    EXPECT_EQ(av.avcConfig.substr(9), wantLevel);
    // Constrained Baseline is what DLNA's BL profiles ask for (constraint_set1_flag).
    if (profile == "Constrained Baseline") {
      EXPECT_NE(strtol(av.avcConfig.substr(7, 2).c_str(), nullptr, 16) & 0x40, 0);
    }
  }
}

namespace {

// Packets FFmpeg's stream probe read (and decoded until it knew the streams' formats) for the last
// file, and the times its format probe ran, as it reports them.
std::atomic<int> g_probeFrames{-1};
void CountProbeFrames(void* avcl, int level, const char* fmt, va_list vl) {
  CountProbes(avcl, level, fmt, vl);
  if (std::string(fmt).find("After avformat_find_stream_info()") == std::string::npos) return;
  char line[256];
  va_list copy;
  va_copy(copy, vl);
  vsnprintf(line, sizeof line, fmt, copy);
  va_end(copy);
  const char* frames = strstr(line, "frames:");
  if (frames) g_probeFrames = atoi(frames + 7);
}

}  // namespace

// A video's record is what ffprobe reads from it, for every container and kind of clip; a
// container whose header already tells all the record takes is not decoded frame by frame, and a
// file whose File Type box names its demuxer is not put through FFmpeg's format probe.
TEST(ArlenthProbe, VideoRecordReadsAsFfprobeReadsIt) {
  const ScratchDir scratch("arlenth-video");
  const std::string& d = scratch.path;
  const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25:d=2 -f lavfi -i sine=d=2 ";
  const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest ";
  struct Case {
    const char* name;
    std::string args;
    bool header;          // read from the header alone: the stream probe reads no packet
    bool probed = false;  // FFmpeg's format probe chose the demuxer
  } cases[] = {
      {"bframes.mp4", src + h264, true},
      {"baseline.mp4", src + h264 + "-profile:v baseline", true},
      {"rotated.mp4", src + h264 + "-metadata:s:v:0 rotate=90", true},
      {"anamorphic.mp4", src + h264 + "-vf setsar=16/11", true},
      {"vfr.mp4", src + h264 + "-vf setpts='N/25/TB+if(gt(N\\,20)\\,0.5/TB\\,0)' -vsync vfr", true},
      {"ntsc.mov", "-f lavfi -i testsrc=size=320x240:rate=30000/1001:d=2 -f lavfi -i sine=d=2 " + h264, true},
      {"hevc.mp4", src + "-c:v libx265 -x265-params log-level=none -tag:v hvc1 -pix_fmt yuv420p -c:a aac -shortest",
       true},
      {"ac3.mp4", src + "-c:v libx264 -pix_fmt yuv420p -c:a ac3 -ac 6 -shortest", true},
      {"silent.mp4", "-f lavfi -i testsrc=size=176x144:rate=15:d=1 -c:v libx264 -pix_fmt yuv420p", true},
      {"song.m4a", "-f lavfi -i sine=d=2 -c:a aac -metadata title=Tagged", true},
      {"clip.3gp", src + h264 + "-ar 48000", true},
      // Left to FFmpeg's stream probe: AAC whose decoder may double the header's rate, MP3 whose
      // header's channels are not its frames', MPEG-4 Part 2 (no size in its header), a
      // fragmented file (no duration in its header), and containers whose headers do not tell
      // the frame rate.
      {"aac22k.mp4", src + h264 + "-ar 22050", false},
      {"mp3.mp4", src + "-c:v libx264 -pix_fmt yuv420p -c:a libmp3lame -shortest", false},
      {"part2.mp4", src + "-c:v mpeg4 -c:a aac -shortest", false},
      {"fragmented.mp4", src + h264 + "-movflags frag_keyframe+empty_moov", false},
      {"clip.ts", src + h264, false, true},
      {"clip.mkv", src + h264, false, true},
  };
  av_log_set_callback(CountProbeFrames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d + "/" + c.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(c.args, file));
    g_probeFrames = 0;
    g_ffmpegProbes = 0;
    const long fromHeader = ProbesFromHeader(), fromFileType = ProbesFromFileType();
    AvInfo av;
    ASSERT_TRUE(ProbeMedia(file, &av, false));
    ForgetKeptProbe();
    EXPECT_EQ(ProbesFromHeader() - fromHeader, c.header ? 1 : 0);
    EXPECT_EQ(g_ffmpegProbes.load(), c.probed ? 1 : 0);
    EXPECT_EQ(ProbesFromFileType() - fromFileType, c.probed ? 0 : 1);
    if (c.header)
      EXPECT_EQ(g_probeFrames.load(), 0);
    else
      EXPECT_GT(g_probeFrames.load(), 0);
    const std::string fmt =
        Sh("ffprobe -v error -show_entries format=format_name,duration,bit_rate -of "
           "default=nw=1:nk=1 '" +
           file + "'");
    std::string video =
        Sh("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,"
           "avg_frame_rate,r_frame_rate -of default=nw=1 '" +
           file + "'");
    std::string audio =
        Sh("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,"
           "channels -of default=nw=1:nk=1 '" +
           file + "'");
    const std::string rotation =
        Sh("ffprobe -v error -select_streams v:0 -show_entries side_data=rotation -of "
           "default=nw=1:nk=1 '" +
           file + "'");
    // A transport stream lists its streams again under its program.
    for (size_t at = 0, lines = 0; at < audio.size(); at = audio.find('\n', at) + 1)
      if (++lines > 3) {
        audio.resize(at);
        break;
      }
    std::map<std::string, std::string> v;
    for (size_t at = 0; at < video.size();) {
      const size_t eol = video.find('\n', at), eq = video.find('=', at);
      if (eol == std::string::npos || eq > eol) break;
      v[video.substr(at, eq - at)] = video.substr(eq + 1, eol - eq - 1);
      at = eol + 1;
    }
    const std::string rate = v["avg_frame_rate"] != "0/0" ? v["avg_frame_rate"] : v["r_frame_rate"];
    const int turns = rotation.empty() ? 0 : ((-atoi(rotation.c_str()) / 90) % 4 + 4) % 4;
    char duration[32];
    snprintf(duration, sizeof duration, "%.6f", av.durationSec);
    std::string want = fmt, got = av.container + "\n" + duration + "\n" + std::to_string(av.bitRate) + "\n";
    if (!v["codec_name"].empty())
      want += v["codec_name"] + " " + v["width"] + "x" + v["height"] + " " + rate + " " + std::to_string(turns) + "\n";
    if (!av.vcodec.empty())
      got += av.vcodec + " " + std::to_string(av.width) + "x" + std::to_string(av.height) + " " + av.frameRate + " " +
             std::to_string(av.quarterTurns) + "\n";
    want += audio;
    if (!av.acodec.empty())
      got += av.acodec + "\n" + std::to_string(av.sampleRate) + "\n" + std::to_string(av.channels) + "\n";
    EXPECT_EQ(got, want);
  }
  av_log_set_callback(av_log_default_callback);
}

// A frame grab reuses a decoder only for a file of the same encoding, and a scaler only for a
// picture of the same shape, and the picture is the one a fresh decoder and scaler give; a decoder
// that took parameter sets from the frames, or of a picture larger than SD, is not kept.
TEST(ArlenthProbe, GrabsReuseADecoderOnlyForTheSameEncoding) {
  const ScratchDir scratch("arlenth-decoder");
  const std::string& d = scratch.path;
  const std::string x264 = " -c:v libx264 -pix_fmt yuv420p";
  const std::string a = "-f lavfi -i testsrc=size=208x160:rate=25:d=2" + x264,
                    b = "-f lavfi -i testsrc=size=224x160:rate=25:d=2" + x264,
                    inband = "-f lavfi -i testsrc=size=240x160:rate=25:d=2" + x264 + " -flags:v -global_header",
                    hd = "-f lavfi -i testsrc=size=1280x720:rate=25:d=1" + x264;
  struct Step {
    const char* name;
    std::string args;
    long opens;  // decoders this grab opens
    const char* sameAs;
    long scalers = 0;  // scalers this grab builds (one per picture shape: it too is kept)
  } steps[] = {{"a1.mp4", a, 1, nullptr, 1},
               {"a2.mp4", a, 0, "a1.mp4"},
               {"b.mp4", b, 1, nullptr, 1},
               {"a3.mp4", a, 0, "a1.mp4"},
               {"inband1.mp4", inband, 1, nullptr, 1},
               {"inband2.mp4", inband, 1, "inband1.mp4"},
               {"hd1.mp4", hd, 1, nullptr, 1},
               {"hd2.mp4", hd, 1, "hd1.mp4"}};
  std::map<std::string, std::vector<uint8_t>> pictures;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string file = d + "/" + s.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(s.args, file));
    const long before = DecoderOpens(), scalers = ScalersBuilt();
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(GrabVideoFrame(file, 160, &rgb, &w, &h));
    EXPECT_EQ(DecoderOpens() - before, s.opens);
    EXPECT_EQ(ScalersBuilt() - scalers, s.scalers);
    ASSERT_EQ(rgb.size(), size_t(w) * h * 3);
    if (s.sameAs) {
      EXPECT_TRUE(rgb == pictures.at(s.sameAs));
    }
    pictures[s.name] = rgb;
  }
}

// A grab decodes its one key frame without the in-loop filters (no later frame refers to it), and
// the thumbnail stays what ffmpeg's full decode of the same frame gives, scaled to the same size:
// clips of several kinds, each frame decoded once and never filtered.
TEST(ArlenthProbe, GrabbedKeyFrameIsDecodedUnfilteredAndStaysTrue) {
  const ScratchDir scratch("arlenth-unfiltered");
  const std::string& d = scratch.path;
  const std::string src = "-f lavfi -i testsrc2=size=320x240:rate=25:d=2 ";
  const std::string x264 = "-c:v libx264 -pix_fmt yuv420p ";
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"bframes.mp4", src + x264},
      {"baseline.mp4", src + x264 + "-profile:v baseline"},
      {"rotated.mp4", src + x264 + "-metadata:s:v:0 rotate=90"},
      {"anamorphic.mp4", src + x264 + "-vf setsar=16/11"},
      {"ntsc.mov", "-f lavfi -i testsrc2=size=320x240:rate=30000/1001:d=2 " + x264},
      {"hd.mp4", "-f lavfi -i testsrc2=size=1280x720:rate=25:d=1 " + x264},
      {"highqp.mp4", src + x264 + "-qp 40"},
      {"10bit.mp4", src + "-c:v libx264 -pix_fmt yuv420p10le"},
      {"444.mp4", src + "-c:v libx264 -pix_fmt yuv444p"},
      {"interlaced.mp4", src + x264 + "-flags +ildct+ilme -x264-params tff=1"},
      {"hevc.mp4", src + "-c:v libx265 -x265-params log-level=none -tag:v hvc1 -pix_fmt yuv420p"},
      {"hevc10.mp4", src + "-c:v libx265 -x265-params log-level=none -tag:v hvc1 -pix_fmt yuv420p10le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d + "/" + c.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(c.args, file));
    const long decoded = FramesDecoded(), filtered = LoopFilteredDecodes();
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(GrabVideoFrame(file, 160, &rgb, &w, &h));
    EXPECT_EQ(FramesDecoded() - decoded, 1);
    EXPECT_EQ(LoopFilteredDecodes() - filtered, 0);
    // The clips' first key frame is where the grab lands (a tenth in, back to a key frame), the
    // first frame ffmpeg shows; as stored (not turned) and stretched to the shown aspect.
    const std::string raw = d + "/ref.rgb";
    Sh("ffmpeg -v error -y -noautorotate -i '" + file + "' -frames:v 1 -vf scale=" + std::to_string(w) + ":" +
       std::to_string(h) + ":flags=bilinear -pix_fmt rgb24 -f rawvideo '" + raw + "'");
    std::vector<uint8_t> want;
    ASSERT_TRUE(ReadWholeFile(raw, &want, size_t(1) << 20));
    ASSERT_EQ(want.size(), rgb.size());
    double squares = 0;
    int most = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
      squares += double(rgb[i] - want[i]) * double(rgb[i] - want[i]);
      most = std::max(most, std::abs(rgb[i] - want[i]));
    }
    const double psnr = squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(rgb.size()) / squares);
    EXPECT_GT(psnr, 32.0);
    EXPECT_LE(most, 24);  // a tenth of the range at most, at any pixel
    std::printf("%s: %dx%d, against ffmpeg's decode PSNR %.1f dB, largest difference %d\n", c.name, w, h, psnr, most);
  }
}
