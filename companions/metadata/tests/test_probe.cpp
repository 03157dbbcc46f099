// A file's analysis opens it once: a video's probe serves the frame grab of its thumbnail, a
// picture's first bytes give its size and EXIF data, the rest is read only for its thumbnail.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "Analyse.h"
#include "Probe.h"
#include "Thumbs.h"
#include "vxl/testing/media.h"

using namespace arlenth;

TEST(ArlenthProbe, VideoIsOpenedOnceForItsRecordAndThumbnail) {
  char dir[] = "/tmp/arlenth-probe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, clip = d + "/clip.mp4";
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
    const long before = MediaOpens(), decoded = FramesDecoded();
    ASSERT_TRUE(AnalyseFile(clip, TypeOfPath(clip), id, d, 160, &a));
    EXPECT_EQ(MediaOpens() - before, 1) << "round " << round;
    // The key frame alone, not those after it that the decoder holds back B-frames for.
    EXPECT_EQ(FramesDecoded() - decoded, 1) << "round " << round;
    ASSERT_EQ(a.thumbs.size(), 1u);  // the thumbnail was made from that one opening
    EXPECT_EQ(a.thumbs[0].width, 160);
    EXPECT_EQ(a.thumbs[0].height, 120);
  }
  std::system(("rm -rf '" + d + "'").c_str());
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
  char dir[] = "/tmp/arlenth-picture-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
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
    EXPECT_EQ(OpensDuring(pic, [&] { ok = AnalyseFile(pic, TypeOfPath(pic), id, d, 160, &a, true); }), 1);
    ASSERT_TRUE(ok);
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
  std::system(("rm -rf '" + d + "'").c_str());
}

namespace {

// FFmpeg's own probes of a file, as it reports them (debug level: "Format mp3 probed with size=...").
std::atomic<int> g_ffmpegProbes{0};
void CountProbes(void*, int, const char* fmt, va_list) {
  if (std::string(fmt).find("probed with size") != std::string::npos) ++g_ffmpegProbes;
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// A song whose ID3v2 tag holds large cover art is opened without FFmpeg probing its way through the
// tag, and reads as ffprobe reads it: the same demuxer (also for AAC in a file named .mp3), the
// same streams and tags. A small tag is left to FFmpeg's probe.
TEST(ArlenthProbe, SongPastItsTagReadsAsFfprobeReadsIt) {
  char dir[] = "/tmp/arlenth-id3-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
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
  } cases[] = {{"cover.mp3", withCover + "-c:a libmp3lame", true},
               {"adts.mp3", "-f lavfi -i sine=d=2 -c:a aac -f adts -write_id3v2 1 -metadata title=Tagged", false},
               {"adts-notes.mp3",
                "-f lavfi -i sine=d=2 -c:a aac -f adts -write_id3v2 1 -metadata title=Tagged -metadata comment=" +
                    std::string(6000, 'n'),
                true},
               {"small.mp3", "-f lavfi -i sine=d=2 -c:a libmp3lame -metadata title=Tagged", false}};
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
    EXPECT_EQ(g_ffmpegProbes.load(), c.pastTag ? 0 : 1);
    const std::string want =
        Sh("ffprobe -v error -show_entries format=format_name,duration:format_tags=title:stream=codec_name,"
           "sample_rate,channels -select_streams a:0 -of default=nw=1:nk=1 '" +
           file + "'");
    char duration[32];
    snprintf(duration, sizeof duration, "%.6f", av.durationSec);
    const std::string got = av.acodec + "\n" + std::to_string(av.sampleRate) + "\n" + std::to_string(av.channels) +
                            "\n" + av.container + "\n" + duration + "\n" + av.tags["title"] + "\n";
    EXPECT_EQ(got, want);
    if (c.args.find("attached_pic") != std::string::npos) {
      EXPECT_GT(av.attachedPicture.size(), 16384u);
    }
  }
  av_log_set_callback(av_log_default_callback);
  std::system(("rm -rf '" + d + "'").c_str());
}

// A video's H.264 configuration is taken from the header the probe opened, as ffprobe names its
// profile and level; a stream whose header names none (MPEG-TS) or another codec gives none.
TEST(ArlenthProbe, VideoCarriesTheHeadersAvcConfiguration) {
  char dir[] = "/tmp/arlenth-avc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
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
  std::system(("rm -rf '" + d + "'").c_str());
}
