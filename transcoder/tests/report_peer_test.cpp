// Whole jobs whose outcome the final report must tell as it was: sources the job cannot use in
// full, writes that fail, sources that end early. The program runs with the graph engine, fed by
// the test job server; every output is checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobserver/JobServer.h"
#include "vxl/testing/netns.h"
#include "run_job.h"
#include "vxl/testing/media.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora_test;  // the job helpers

// The codec of every stream, in order ("h264,aac"); a TS lists its streams under its program too.
std::string Codecs(const fs::path& file) {
  std::istringstream lines(Shell("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 " + Quote(file)));
  std::map<int, std::string> by_index;
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos) by_index[std::atoi(line.c_str())] = line.substr(comma + 1);
  }
  std::string text;
  for (const auto& [index, codec] : by_index) text += (text.empty() ? "" : ",") + codec;
  return text;
}

// Video frames ffmpeg decodes from the file; -1 when the decode stops at an error.
int DecodedFrames(const fs::path& file) {
  bool ok = false;
  Shell("ffmpeg -nostdin -v error -xerror -i " + Quote(file) + " -f null - 2>&1", &ok);
  if (!ok) return -1;
  return std::atoi(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                         "-of csv=p=0 " +
                         Quote(file))
                       .c_str());
}

double Duration(const fs::path& file) {
  return std::atof(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(file)).c_str());
}

// A folder on a tmpfs of its own, `kib` KiB large, read-only when asked: a full or read-only disk
// for the writers. Mounting needs root (as CI runs); without it the test is skipped.
struct SmallDisk {
  SmallDisk(size_t kib, bool read_only) {
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (mounted && read_only)
      mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                        options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  TempDir dir;
  bool mounted = false;
};

// Eight seconds of 320 x 180 at 25 fps and stereo AAC; `video` and `audio` are the encoders'
// arguments, empty to leave the stream out.
std::string Media(const std::string& video, const std::string& audio, const std::string& ext = ".mp4") {
  std::string args;
  if (!video.empty()) args += "-f lavfi -i testsrc2=size=320x180:rate=25:duration=8 ";
  if (!audio.empty()) args += "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 ";
  if (!video.empty()) args += video + " -pix_fmt yuv420p ";
  if (!audio.empty()) args += "-ac 2 " + audio + " ";
  return vxl::testing::CachedMedia(args, ext);
}

const std::string kH264 = "-c:v libx264 -g 25";
const std::string kAac = "-c:a aac -b:a 96k";

// Matroska whose video codec id names no codec libavformat knows: ffprobe sees a video stream
// of codec "unknown" beside the AAC.
std::string UnknownVideoCodec(const fs::path& dir) {
  const std::string known = Media(kH264, kAac, ".mkv");
  std::ifstream in(known, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = bytes.find("V_MPEG4/ISO/AVC");
  if (at == std::string::npos) return "";
  bytes.replace(at, 15, "V_QUUXQ/ISO/AVC");
  const fs::path path = dir / "unknown-video-codec.mkv";
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

const std::string kVideo =
    "<video><capture><fps>25</fps><resize><width>320</width><height>180</height></resize></capture>"
    "<encode codec=\"h.264\" module=\"qviv2\"><profile>baseline</profile><rc><kbps>400</kbps></rc>"
    "<gop><size>25</size></gop></encode></video>";
const std::string kAudio = "<audio><encode codec=\"aac-lc\"><rc><kbps>96</kbps></rc></encode></audio>";

// Live segments of four seconds and their playlist, closed at the end.
std::string LiveOutput(const fs::path& index) {
  return "<format muxer=\"ts_segment\"><segment_duration>4</segment_duration><index><path>" + index.string() +
         "</path><max_item_count>10</max_item_count></index></format><output sink=\"segment\"/>";
}

// Whatever a job's report says, the program says goodbye to its server and exits with 0.
JobRun RunJob(const std::string& profile, const fs::path& dir, const std::vector<std::string>& extra_args = {},
              const std::function<void(const vxl::testing::JobServer&)>& during = {}) {
  JobRun run = velmora_test::RunJob(profile, dir, extra_args, during);
  EXPECT_TRUE(run.said_goodbye) << "the program said no goodbye";
  EXPECT_EQ(run.program.exit_code, 0) << run.program.err;
  return run;
}

// A source stream the job asks for and the source lacks: the job goes on with what there is,
// and the report says which stream it lacked.
TEST(Report, StreamTheSourceLacksIsReported) {
  TempDir media;
  struct Case {
    const char* name;
    std::string source;
    std::string job;
    int status;
    const char* codecs;
  } cases[] = {
      {"audio only, video asked", Media("", kAac), kVideo + kAudio, 103, "aac"},
      {"video only, audio asked", Media(kH264, ""), kVideo + kAudio, 104, "h264"},
      {"video in a codec nothing here decodes", UnknownVideoCodec(media.path), kVideo + kAudio, 103, "aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path out = dir.path / "out.ts";
    const JobRun run = RunJob(Document(FileSource(c.source, kFast), {c.job + FileOutput("ts", out)}), dir.path);
    EXPECT_TRUE(run.Ended()) << run.program.out;
    EXPECT_EQ(run.Status(), c.status) << run.log;
    EXPECT_EQ(run.Report("error_description"), c.status == 103 ? "SourceHasNoVideo" : "SourceHasNoAudio");
    EXPECT_EQ(Codecs(out), c.codecs);
    EXPECT_NEAR(Duration(out), 8.0, 0.2);
  }
}

// An HEVC source is decoded like any other: the whole picture comes out as H.264.
TEST(Report, HevcSourceIsDecoded) {
  TempDir dir;
  const std::string source = Media("-c:v libx265 -x265-params log-level=none -g 25", kAac);
  ASSERT_FALSE(source.empty());
  const fs::path out = dir.path / "out.ts";
  const JobRun run = RunJob(Document(FileSource(source, kFast), {kVideo + kAudio + FileOutput("ts", out)}), dir.path);
  EXPECT_TRUE(run.Ended()) << run.program.out;
  EXPECT_EQ(run.Status(), 0) << run.log;
  EXPECT_EQ(Codecs(out), "h264,aac");
  EXPECT_EQ(DecodedFrames(out), 200);
}

// Every segment file of the folder with `ext`, in name (and so in number) order, as one stream.
fs::path Joined(const fs::path& folder, const std::string& ext, const fs::path& into) {
  std::vector<fs::path> parts;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ext && entry.path().filename().string()[0] != '.') parts.push_back(entry.path());
  std::sort(parts.begin(), parts.end());
  std::ofstream out(into, std::ios::binary);
  for (const fs::path& part : parts) out << std::ifstream(part, std::ios::binary).rdbuf();
  return into;
}

// A write that fails ends the job with a failure that names it, never with Ok over a cut file;
// a job reported Ok has all of its output. A folder that is read-only before the job starts
// fails the writer's set-up, and the report still says why.
TEST(Report, FailedWriteIsReported) {
  const std::string source = Media(kH264, kAac);
  enum Output { kMp4, kTs, kOnDemand, kLive };
  struct Case {
    const char* name;
    Output output;
    size_t kib;
    bool read_only;
    int status;         // NotWork for a write that fails while the job runs
    const char* cause;  // in the report's description; null for a job that must succeed
  } cases[] = {
      {"mp4 on a full disk", kMp4, 128, false, 212, "space"},
      {"on-demand segments on a full disk", kOnDemand, 128, false, 212, "space"},
      {"on-demand segments in a read-only folder", kOnDemand, 1024, true, 212, "read-only"},
      {"ts on a full disk", kTs, 128, false, 212, "space"},
      {"ts in a read-only folder", kTs, 1024, true, 311, "read-only"},
      {"live segments on a full disk", kLive, 128, false, 212, "space"},
      {"live segments in a read-only folder", kLive, 1024, true, 311, "read-only"},
      {"ts with room", kTs, 4096, false, 0, nullptr},
      {"on-demand segments with room", kOnDemand, 4096, false, 0, nullptr},
      {"live segments with room", kLive, 4096, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(c.kib, c.read_only);
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount without root";
    TempDir dir;
    const fs::path& folder = disk.dir.path;
    std::string output;
    switch (c.output) {
      case kMp4:
        output = FileOutput("mp4", folder / "out.mp4");
        break;
      case kTs:
        output = FileOutput("ts", folder / "out.ts");
        break;
      case kOnDemand:
        output = OnDemandOutput(folder);
        break;
      case kLive:
        output = LiveOutput(folder / "index.m3u8");
        break;
    }
    const JobRun run = RunJob(Document(FileSource(source, kFast), {kVideo + kAudio + output}), dir.path);
    EXPECT_EQ(run.Status(), c.status) << run.log;
    if (c.cause != nullptr) {
      EXPECT_NE(run.Report("error_description").find(c.cause), std::string::npos) << run.Report("error_description");
      continue;
    }
    fs::path written;
    switch (c.output) {
      case kMp4:
        written = folder / "out.mp4";
        break;
      case kTs:
        written = folder / "out.ts";
        break;
      case kOnDemand:
        written = Joined(folder, ".ts", dir.path / "joined.ts");
        break;
      case kLive:
        written = folder / "index.m3u8";
        break;
    }
    EXPECT_EQ(DecodedFrames(written), 200);
  }
}

// RTP output whose packets the network refuses (no route to the receiver: a namespace with only
// its loopback) ends the job with a failure that names the cause, not with Ok over nothing sent.
TEST(Report, RefusedSendIsReported) {
  const std::string source = Media(kH264, kAac);
  struct Case {
    const char* name;
    std::string output;
  } cases[] = {
      {"rtp", "<format muxer=\"rtp\"/><output><url>rtp://192.0.2.1:5004</url></output>"},
      {"ts over rtp",
       "<format muxer=\"tsrtp\"><max_packet_size>1316</max_packet_size></format><output><url>192.0.2.1:5004</url>"
       "</output>"},
  };
  std::unique_ptr<vxl::testing::NetTopology> topology;
  try {
    topology = std::make_unique<vxl::testing::NetTopology>();
  } catch (const vxl::testing::NetnsError& e) {
    GTEST_SKIP() << "no network namespace: " << e.what();
  }
  vxl::testing::Netns& isolated = topology->AddNamespace("rtpsend");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The job server, the program and its sockets all live in the namespace.
    vxl::testing::JoinedNamespace joined;
    ASSERT_TRUE(joined.Join(isolated));
    const JobRun run = RunJob(Document(FileSource(source, kFast), {kVideo + kAudio + c.output}), dir.path);
    joined.Leave();
    EXPECT_EQ(run.Status(), 212) << run.log;
    EXPECT_NE(run.Report("error_description").find("unreachable"), std::string::npos)
        << run.Report("error_description");
  }
}

// A source cut to nothing while the job reads it ends the job early: the report says so.
TEST(Report, SourceThatEndsEarlyIsReported) {
  TempDir dir;
  const fs::path source = dir.path / "source.mp4";
  ASSERT_TRUE(vxl::testing::CopyCachedMedia(
      "-f lavfi -i testsrc2=size=320x180:rate=25:duration=10 -f lavfi -i sine=frequency=440:sample_rate=48000:"
      "duration=10 -ac 2 -pix_fmt yuv420p " +
          kH264 + " " + kAac,
      source.string()));
  const fs::path out = dir.path / "out.ts";
  // In real time; cut once the job has sent its second status.
  const JobRun run = RunJob(Document(FileSource(source.string()), {kVideo + kAudio + FileOutput("ts", out)}), dir.path,
                            {}, [&](const vxl::testing::JobServer& server) {
                              EXPECT_TRUE(server.WaitFor("JOBSTATUS", 2)) << "the job sent no second status";
                              fs::resize_file(source, 0);
                            });
  EXPECT_LT(Duration(out), 9.0);
  EXPECT_GT(run.Status(), 200) << run.log;
  EXPECT_NE(run.Report("error_description").find("ended"), std::string::npos) << run.Report("error_description");
}

}  // namespace
