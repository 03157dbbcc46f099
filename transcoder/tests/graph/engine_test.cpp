// The engine itself over ffmpeg-made clips: its states, events, writers per job and the partial
// statuses of a build that goes on.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "compat/sync.h"
#include "graph_fixture.h"
#include "media.h"
#include "StatusCode.h"
#include "vxl/testing/probed.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

using Engine = GraphTest;

struct EngineFolder {
  EngineFolder() {
    char pattern[] = "/tmp/velmora-engine-unit-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~EngineFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

int ThreadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

std::string Document(const std::string& source_path, const std::vector<std::string>& jobs) {
  std::string xml =
      "<profile version=\"0\"><source capture=\"url\" playback_rate=\"2\"><url>" + source_path + "</url></source>";
  for (size_t i = 0; i < jobs.size(); ++i) xml += "<job id=\"j" + std::to_string(i) + "\">" + jobs[i] + "</job>";
  return xml + "</profile>";
}

const std::string kVideo =
    "<video><capture><fps>25</fps></capture><encode codec=\"h.264\" module=\"qviv2\"><profile>baseline</profile>"
    "<rc><kbps>300</kbps></rc></encode></video>";
const std::string kAudio = "<audio><encode codec=\"aac-lc\"><rc><kbps>64</kbps></rc></encode></audio>";

std::string TsOutput(const fs::path& file) {
  return "<format muxer=\"ts\"/><output><url>" + file.string() + "</url></output>";
}

void LoadProfile(CDSTranscoder& t, const std::string& xml) {
  ASSERT_EQ(t.SetProfile(xml.data(), static_cast<int32_t>(xml.size())), Ok);
}

TEST_F(Engine, BeforeInitialize) {
  CDSTranscoder t;
  EXPECT_EQ(t.Stop(), Ok);
  EXPECT_EQ(t.Run(), NotInitialized);
  EXPECT_EQ(t.Pause(), NotInitialized);
  EXPECT_EQ(t.Resume(), NotInitialized);
  EXPECT_EQ(t.Seek(1000), NotInitialized);
  EXPECT_EQ(t.Initialize(), OperationNotAllowed);
  EXPECT_EQ(t.PopEvent(), NoEvent);
  int32_t value = 7;
  EXPECT_EQ(t.GetOutputBitrate(0, value), OperationNotAllowed);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(t.GetHlsInfo(), nullptr);
  EXPECT_EQ(t.GetDuration(), 0);
  t.Close();
  t.Close();
}

// An end of stream that comes before anyone waits is still announced; no thread of the engine
// outlives it, after two runs; a second Close does nothing.
TEST_F(Engine, EndOfStreamAndOneEventThread) {
  EngineFolder dir;
  const int threads = ThreadCount();
  {
    CDSTranscoder t;
    LoadProfile(t, Document(Clip(), {kVideo + kAudio + TsOutput(dir.path / "a.ts")}));
    ASSERT_EQ(t.Initialize(), Ok);
    // The play time comes from the source before any writer is in the graph.
    EXPECT_NEAR(static_cast<double>(t.GetInitialPlayTime()), 20000000.0, 500000.0);
    EXPECT_EQ(t.Run(), Ok);
    ASSERT_EQ(compat::WaitForEvent(t.GetEventHandle(), 120000), compat::kWaitObject0);
    EXPECT_EQ(t.PopEvent(), EosEvent);
    EXPECT_EQ(t.PopEvent(), NoEvent);
    // At the end the position is the whole length, its last part second counted.
    EXPECT_EQ(int64_t{t.GetPosition()}, (t.GetDuration() + 9999999) / 10000000);
    int32_t rate = -1;
    EXPECT_EQ(t.GetOutputBitrate(0, rate), Ok);
    EXPECT_EQ(t.Stop(), Ok);
    EXPECT_EQ(t.Run(), Ok);  // the event thread of the first run goes on
    EXPECT_EQ(t.Stop(), Ok);
    t.Close();
    t.Close();
    EXPECT_EQ(t.Run(), NotInitialized);
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(standin_test::ProbeFrameCount((dir.path / "a.ts").string()), 50);
}

// Writers are indexed by job: a job without a writer keeps its place.
TEST_F(Engine, WritersInJobOrder) {
  EngineFolder dir;
  CDSTranscoder t;
  LoadProfile(t, Document(Clip(), {kAudio, kVideo + TsOutput(dir.path / "b.ts")}));
  ASSERT_EQ(t.Initialize(), Ok);
  int32_t rate = -1;
  EXPECT_EQ(t.GetOutputBitrate(0, rate), OperationNotAllowed);
  EXPECT_EQ(t.GetOutputBitrate(1, rate), Ok);
  EXPECT_EQ(t.GetOutputBitrate(2, rate), OperationNotAllowed);
  EXPECT_EQ(t.GetHlsInfo(), nullptr);
}

// A filter that fails while running raises EC_ERRORABORT: the job gets the abort event.
TEST_F(Engine, ErrorAbortBecomesTheAbortEvent) {
  EngineFolder dir;
  const fs::path log = dir.path / "engine.log";
  CDSTranscoder t(std::make_shared<CLogger>(log));
  LoadProfile(t, Document(Clip(), {kVideo + TsOutput(dir.path / "c.ts")}));
  ASSERT_EQ(t.Initialize(), Ok);
  const compat::EventHandle event = t.GetEventHandle();
  ASSERT_EQ(t.Run(), Ok);
  CComPtr<IMediaEventSink> sink;
  ASSERT_EQ(t.Graph()->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)), S_OK);
  ASSERT_EQ(sink->Notify(EC_ERRORABORT, static_cast<LONG_PTR>(0x80004005u), 0), S_OK);
  ASSERT_EQ(compat::WaitForEvent(event, 120000), compat::kWaitObject0);
  EXPECT_EQ(t.PopEvent(), AbortEvent);
  t.Close();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("DirectShow Event= EC_ERRORABORT(0x80004005, 0)"), std::string::npos) << text;
  EXPECT_NE(text.find("param1: 0x80004005\n"), std::string::npos);
  EXPECT_EQ(text.find("param2: 0x"), std::string::npos);
}

// A build that goes on without what the source lacks says so with a partial status.
TEST_F(Engine, PartialStatuses) {
  EngineFolder dir;
  const std::string audio_only = vxl::testing::CachedMedia("-i '" + Clip() + "' -map 0:a -c copy", ".mp4");
  const std::string video_only = vxl::testing::CachedMedia("-i '" + Clip() + "' -map 0:v -c copy", ".mp4");
  struct Case {
    std::string source;
    int32_t status;
  } cases[] = {{audio_only, SourceHasNoVideo}, {video_only, SourceHasNoAudio}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CDSTranscoder t;
    LoadProfile(t, Document(c.source, {kVideo + kAudio + TsOutput(dir.path / "d.ts")}));
    EXPECT_EQ(t.Initialize(), c.status);
  }
}

// Six channels go through the resampler to the two the encoder takes.
TEST_F(Engine, ResamplerForMoreThanTwoChannels) {
  EngineFolder dir;
  const std::string surround = vxl::testing::CachedMedia(
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' "
      "-c:a aac -b:a 192k",
      ".mp4");
  const fs::path out = dir.path / "e.ts";
  CDSTranscoder t;
  LoadProfile(t, Document(surround, {kAudio + TsOutput(out)}));
  ASSERT_EQ(t.Initialize(), Ok);
  CComPtr<IBaseFilter> resampler;
  EXPECT_EQ(t.Graph()->FindFilterByName(u"pcm resampler", &resampler), S_OK);
  ASSERT_EQ(t.Run(), Ok);
  ASSERT_EQ(compat::WaitForEvent(t.GetEventHandle(), 120000), compat::kWaitObject0);
  EXPECT_EQ(t.PopEvent(), EosEvent);
  t.Close();
  EXPECT_EQ(vxl::testing::Probed(out.string(), "stream=channels").Get("a:0", "channels"), "2");
}

// Seek alone on a running graph, without a pause first, for every kind of job: the seek is
// done, the job reaches its end from the new position, and the output holds what follows the
// target (the TS file starts again; the segments are numbered from the target's).
TEST_F(Engine, SeekAloneWhileRunning) {
  // Four seconds with a key frame a second; no playback rate: paced by the clock, so that the
  // seek comes long before the end.
  const std::string clip = vxl::testing::CachedMedia(
      "-f lavfi -i testsrc=size=320x180:rate=25:duration=4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
      "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -b:v 300k -c:a aac -b:a 64k",
      ".mp4");
  const std::string source = "<source capture=\"url\"><url>" + clip + "</url></source>";
  struct Streams {
    const char* name;
    std::string profile;
    bool video;
  } streams[] = {{"audio", kAudio, false}, {"video", kVideo, true}, {"audio and video", kVideo + kAudio, true}};
  for (const bool segments : {false, true}) {
    for (const Streams& s : streams) {
      SCOPED_TRACE(std::string(s.name) + (segments ? " to segments" : " to TS"));
      EngineFolder dir;
      const fs::path ts = dir.path / "f.ts", folder = dir.path / "segments";
      fs::create_directories(folder);
      const std::string output =
          segments ? "<format muxer=\"ts_segment_vod\"><segment_duration>2</segment_duration><segment_directory>" +
                         folder.string() + "</segment_directory></format>"
                   : TsOutput(ts);
      const std::string xml =
          "<profile version=\"0\">" + source + "<job id=\"j\">" + s.profile + output + "</job></profile>";
      CDSTranscoder t;
      LoadProfile(t, xml);
      ASSERT_EQ(t.Initialize(), Ok);
      const compat::EventHandle event = t.GetEventHandle();
      ASSERT_EQ(t.Run(), Ok);
      EXPECT_EQ(t.Seek(2000), Ok);
      ASSERT_EQ(compat::WaitForEvent(event, 120000), compat::kWaitObject0);
      EXPECT_EQ(t.PopEvent(), EosEvent);
      t.Close();
      // What was written: the TS file, or the segments in number order (from the target's).
      std::string input = ts.string();
      if (segments) {
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        ASSERT_FALSE(files.empty());
        input = "concat:";
        for (const std::string& file : files) input += (input.size() > 7 ? "|" : "") + file;
      }
      const vxl::testing::Probed probed(input, "format=duration");
      EXPECT_NEAR(probed.Number("", "duration"), 2.0, 0.2) << "from 2 s to the end of 4 s";
      if (s.video) {
        EXPECT_EQ(standin_test::ProbeFrameCount(input), 50);
      }
    }
  }
}

// A filter without pins whose Run fails once armed: a graph that will not start again.
class RefusingFilter : public CBaseFilter {
 public:
  RefusingFilter() : CBaseFilter("refusing filter", nullptr, &m_lock, ::GUID_NULL) {}
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  STDMETHODIMP Run(REFERENCE_TIME start) override { return refuse ? E_FAIL : CBaseFilter::Run(start); }
  bool refuse = false;

 private:
  CCritSec m_lock;
};

// A seek that was done counts, even when the graph then refuses to run again: the position is
// counted from the seek's target, and the failure is the answer.
TEST_F(Engine, SeekThatRunFailsAfterStillMovesThePosition) {
  EngineFolder dir;
  CDSTranscoder t;
  LoadProfile(t, Document(Clip(), {kVideo + TsOutput(dir.path / "g.ts")}));
  ASSERT_EQ(t.Initialize(), Ok);
  auto* refusal = new RefusingFilter;
  CComPtr<IBaseFilter> refusing(refusal);
  ASSERT_EQ(t.Graph()->AddFilter(refusing, u"refusing"), S_OK);
  // Paced by no clock and two seconds long: held paused, so that it cannot end before the seek.
  ASSERT_EQ(t.Run(), Ok);
  ASSERT_EQ(t.Pause(), Ok);
  CComPtr<IMediaControl> control;
  ASSERT_EQ(t.Graph()->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
  refusal->refuse = true;
  ASSERT_EQ(control->Run(), E_FAIL);  // running, but one filter said no
  EXPECT_EQ(t.Seek(1500), OperationNotAllowed);
  EXPECT_EQ(t.GetPosition(), 1);  // from 1.5 s on, in whole seconds
  refusal->refuse = false;
  t.Close();
}

}  // namespace
}  // namespace qvt::test
