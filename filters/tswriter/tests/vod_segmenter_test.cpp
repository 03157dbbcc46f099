// The on-demand segmenter filter fed by test sources: the segment grid (regular and initial
// segments) with the file and the socket front ends, every segment opening with PAT, PMT and an
// IDR, audio-only streams, the flush keeping the file numbers, and its interfaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph_harness.h"
#include "live_test_util.h"
#include "media_types.h"
#include "ts_reader.h"
#include "vod_segmenter.h"

using namespace tswriter_test;

namespace vod_segmenter_test {

constexpr REFERENCE_TIME kSecond = 10000000;

struct Segment {
  uint32_t seconds = 0;       // the message's duration field (socket front end)
  std::vector<uint8_t> data;  // PAT, PMT, packets
};

// Splits the segment messages a TCP peer received: length, duration, PAT, PMT, packets.
std::vector<Segment> SplitMessages(const std::vector<uint8_t>& bytes) {
  std::vector<Segment> segments;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint32_t length = ReadLe32(bytes, at);
    EXPECT_EQ((length - 380) % 188, 0u);
    if (at + 4 + length > bytes.size()) {
      ADD_FAILURE() << "a message is cut short";
      break;
    }
    segments.push_back(
        {ReadLe32(bytes, at + 4), std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 4 + length)});
    at += 4 + length;
  }
  return segments;
}

std::vector<Segment> ReadFiles(const std::string& dir) {
  std::vector<Segment> segments;
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/seg_%08d.ts", i);
    if (!std::filesystem::exists(dir + name)) break;
    segments.push_back({0, FileBytes(dir + name)});
  }
  return segments;
}

// The first video PES of the segment's media: its PTS in seconds; the segment must open with
// PAT and PMT, and that PES must be an IDR with its random access flag.
double CheckSegmentStart(const Segment& s) {
  EXPECT_GT(s.data.size(), 376u);
  if (s.data.size() <= 376) return -1;
  EXPECT_EQ(s.data[0], 0x47);
  EXPECT_EQ(((s.data[1] & 0x1F) << 8) | s.data[2], 0);                 // PAT
  EXPECT_EQ(((s.data[188 + 1] & 0x1F) << 8) | s.data[188 + 2], 0x10);  // PMT
  const TsReport r = ReadTransportStream(s.data.data() + 376, s.data.size() - 376);
  EXPECT_EQ(r.error, "");
  for (const PesPacket& pes : r.pes) {
    if (pes.streamId < 0xE0) continue;
    EXPECT_TRUE(pes.randomAccess);
    // Delimiter, SPS and PPS, then the IDR slice (nal_unit_type 5).
    bool idr = false;
    for (size_t i = 0; i + 4 < pes.payload.size(); ++i)
      if (pes.payload[i] == 0 && pes.payload[i + 1] == 0 && pes.payload[i + 2] == 1 && (pes.payload[i + 3] & 0x1F) == 5)
        idr = true;
    EXPECT_TRUE(idr);
    return pes.pts / 90000.0;
  }
  ADD_FAILURE() << "no video in the segment";
  return -1;
}

size_t CountPes(const Segment& s, uint8_t firstStreamId) {
  const TsReport r = ReadTransportStream(s.data.data() + 376, s.data.size() - 376);
  size_t n = 0;
  for (const PesPacket& pes : r.pes) n += (pes.streamId & 0xF0) == firstStreamId;
  return n;
}

class SegmenterRun {
 public:
  SegmenterRun() {
    HRESULT hr = S_OK;
    filter = static_cast<CVodTsSegmenter*>(CVodTsSegmenter::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    graph = new EventGraph();
    filter->JoinFilterGraph(graph, u"Segmenter");
    source = new SourceFilter();
  }
  ~SegmenterRun() { Destroy(); }
  void Destroy() {
    if (filter == nullptr) return;
    filter->Stop();
    source->Stop();
    for (size_t i = 0; i < source->pins.size(); ++i) {
      source->pins[i]->Disconnect();
      filter->GetPin(static_cast<int>(i))->Disconnect();
    }
    filter->JoinFilterGraph(nullptr, nullptr);
    filter->NonDelegatingRelease();
    filter = nullptr;
    source->NonDelegatingRelease();
    graph->NonDelegatingRelease();
  }
  SourcePin* AddVideo() {
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
    SourcePin* pin = source->AddPin(AvcType(320, 240, 66, 4, sps, pps, kSecond / 10, true), 4096);
    EXPECT_EQ(pin->Connect(filter->GetPin(static_cast<int>(source->pins.size() - 1)), nullptr), S_OK);
    return pin;
  }
  SourcePin* AddAudio() {
    SourcePin* pin = source->AddPin(AacType(2, 44100, {0x12, 0x10}), 2048);
    EXPECT_EQ(pin->Connect(filter->GetPin(static_cast<int>(source->pins.size() - 1)), nullptr), S_OK);
    return pin;
  }
  void Start() {
    ASSERT_EQ(source->Pause(), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    ASSERT_EQ(filter->Run(0), S_OK);
  }
  // What the graph does around a seek: pause, flush, run again.
  void Seek(SourcePin* pin) {
    ASSERT_EQ(filter->Pause(), S_OK);
    ASSERT_EQ(pin->DeliverBeginFlush(), S_OK);
    ASSERT_EQ(pin->DeliverEndFlush(), S_OK);
    ASSERT_EQ(filter->Run(0), S_OK);
  }
  IVodTsSegmenter* Segmenter() { return static_cast<IVodTsSegmenter*>(filter); }

  CVodTsSegmenter* filter = nullptr;
  EventGraph* graph = nullptr;
  SourceFilter* source = nullptr;
};

// 10 fps Annex B pictures from `from` (seconds) up to `end`, IDR at the listed times.
// With `extended`, the pictures also carry 90 kHz times that the sample times do not match:
// those are the ones that count.
void SendVideo(SourcePin* pin, double from, double end, const std::set<int>& keyFrames, bool extended = false) {
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const std::vector<uint8_t> p = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
  for (int frame = static_cast<int>(from * 10 + 0.5); frame < static_cast<int>(end * 10 + 0.5); ++frame) {
    const bool key = keyFrames.count(frame) != 0;
    const auto& data = key ? idr : p;
    const REFERENCE_TIME start = frame * kSecond / 10;
    if (extended) {
      const int64_t pts = 900000 + frame * 9000LL;
      ASSERT_EQ(pin->Send(data.data(), data.size(), start + 77777777, key, pts, pts, 90000), S_OK) << frame;
    } else {
      ASSERT_EQ(pin->Send(data.data(), data.size(), start, key), S_OK) << frame;
    }
  }
}

struct GridCase {
  const char* name;
  int32_t initialSeconds, initialCount, segmentSeconds;
  double length;                  // seconds of video
  std::set<int> keyFrames;        // frame numbers at 10 fps
  std::vector<double> starts;     // expected segment starts (seconds of stream time)
  std::vector<uint32_t> seconds;  // expected duration fields
  int32_t windowMs;               // muxed without pacing
  bool extended = false;          // 90 kHz sample times besides the 100 ns ones
};

const GridCase kGrid[] = {
    // Boundaries from 9.8, 19.8 and 29.8 s: the key frame at 9.7 s is early, the one at 9.9 s ends
    // the first segment (sent as 10: 9.9 + 0.5 truncated); the last runs to the end.
    {"regular", 0, 0, 10, 35, {0, 50, 97, 99, 150, 199, 250, 299, 340}, {0, 9.9, 19.9, 29.9}, {10, 10, 10, 5}, 0},
    // The same with extended times: the grid and the muxer use one time base.
    {"extended",
     0,
     0,
     10,
     35,
     {0, 50, 97, 99, 150, 199, 250, 299, 340},
     {0, 9.9, 19.9, 29.9},
     {10, 10, 10, 5},
     0,
     true},
    // Initial segments (2 s, 3): boundaries from 1.8, 3.8, 5.8, 7.8, then 17.8 and 27.8 s.
    {"initial",
     2,
     3,
     10,
     30,
     {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 150, 180, 200, 280, 290},
     {0, 2, 4, 6, 8, 18, 28},
     {2, 2, 2, 2, 10, 10, 2},
     6000},
};

class Grid : public ::testing::TestWithParam<std::tuple<GridCase, bool>> {};

TEST_P(Grid, SegmentsFollowTheGrid) {
  const GridCase& c = std::get<0>(GetParam());
  const bool socket = std::get<1>(GetParam());
  TestFolder dir;
  std::optional<TcpPeer> peer;  // only the socket case connects to one
  if (socket) peer.emplace();
  std::vector<Segment> segments;
  {
    SegmenterRun run;
    SourcePin* video = run.AddVideo();
    ASSERT_EQ(run.Segmenter()->SetBestEffort(c.initialSeconds, c.initialCount), S_OK);
    if (socket) {
      ASSERT_EQ(run.Segmenter()->SetSocketSink(c.segmentSeconds, "127.0.0.1", peer->Port(), 0), S_OK);
    } else {
      ASSERT_EQ(run.Segmenter()->SetFileSink(c.segmentSeconds, dir.Wide().c_str(), 0), S_OK);
    }
    EXPECT_DOUBLE_EQ(run.filter->NextSegmentPts(), (c.initialSeconds > 0 ? c.initialSeconds : c.segmentSeconds) - 0.2);
    EXPECT_EQ(run.filter->BestEffortMilliseconds(), c.windowMs);
    run.Start();
    SendVideo(video, 0, c.length, c.keyFrames, c.extended);
    ASSERT_EQ(video->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(run.graph->WaitFor(EC_COMPLETE));
    run.Destroy();  // closes the connection
  }
  segments = socket ? SplitMessages(peer->Received()) : ReadFiles(dir.path);
  ASSERT_EQ(segments.size(), c.starts.size());
  size_t frames = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_NEAR(CheckSegmentStart(segments[i]), 10.0 + c.starts[i], 1e-3) << i;
    if (socket) {
      EXPECT_EQ(segments[i].seconds, c.seconds[i]) << i;
    }
    frames += CountPes(segments[i], 0xE0);
  }
  EXPECT_EQ(frames, static_cast<size_t>(c.length * 10 + 0.5));
}

INSTANTIATE_TEST_SUITE_P(VodTsSegmenter, Grid, ::testing::Combine(::testing::ValuesIn(kGrid), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_socket" : "_file");
                         });

// Without video the audio input's samples end the segments; every frame arrives once.
TEST(VodTsSegmenter, AudioOnlySegmentsOnAudioTime) {
  TcpPeer peer;
  constexpr int kFrames = 300;  // 6.97 s at 44.1 kHz
  {
    SegmenterRun run;
    SourcePin* audio = run.AddAudio();
    ASSERT_EQ(run.Segmenter()->SetSocketSink(2, "", peer.Port(), 0), S_OK);
    run.Start();
    const std::vector<uint8_t> frame(200, 0x21);
    for (int i = 0; i < kFrames; ++i)
      ASSERT_EQ(audio->Send(frame.data(), frame.size(), i * 1024LL * kSecond / 44100, true), S_OK);
    ASSERT_EQ(audio->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(run.graph->WaitFor(EC_COMPLETE));
    run.Destroy();
  }
  const std::vector<Segment> segments = SplitMessages(peer.Received());
  ASSERT_EQ(segments.size(), 4u);
  size_t frames = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].seconds, i < 3 ? 2u : 1u) << i;
    frames += CountPes(segments[i], 0xC0);
  }
  EXPECT_EQ(frames, static_cast<size_t>(kFrames));
}

// A seek's flush starts the time base and the grid again, and the files go on numbering instead
// of overwriting the first one.
TEST(VodTsSegmenter, FlushKeepsTheFileNumbers) {
  TestFolder dir;
  SegmenterRun run;
  SourcePin* video = run.AddVideo();
  ASSERT_EQ(run.Segmenter()->SetFileSink(2, dir.Wide().c_str(), 0), S_OK);
  run.Start();
  const std::set<int> keys = {0, 20, 40, 60};
  SendVideo(video, 0, 4.1, keys);  // [0, 2) and [2, 4) published; the IDR at 4.0 s collected
  // Each publish wakes a wait; the second file is written before its wake-up.
  while (!std::filesystem::exists(dir.path + "/seg_00000001.ts"))
    ASSERT_EQ(static_cast<IBlockSeek*>(run.filter)->WaitSeek(60000), S_OK);
  ASSERT_EQ(run.Segmenter()->ResetSink(0), S_OK);  // port 0 changes nothing
  run.Seek(video);
  EXPECT_DOUBLE_EQ(run.filter->NextSegmentPts(), 1.8);
  SendVideo(video, 0, 4.5, keys);
  ASSERT_EQ(video->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(run.graph->WaitFor(EC_COMPLETE));
  run.Destroy();
  const std::vector<Segment> segments = ReadFiles(dir.path);
  ASSERT_EQ(segments.size(), 5u);
  const double starts[] = {0, 2, 0, 2, 4};
  for (size_t i = 0; i < segments.size(); ++i) EXPECT_NEAR(CheckSegmentStart(segments[i]), 10.0 + starts[i], 1e-3) << i;
}

TEST(VodTsSegmenter, InterfacesAndFailures) {
  SegmenterRun run;
  run.AddVideo();
  IVodTsSegmenter* seg = run.Segmenter();
  auto* block = static_cast<IBlockSeek*>(run.filter);
  EXPECT_EQ(block->WaitSeek(0), E_FAIL);  // no sink yet
  EXPECT_EQ(seg->SetIndexFilePath(u"/tmp/x.m3u8"), E_NOTIMPL);
  ULONG size = 0;
  EXPECT_EQ(seg->GetPlaylist(nullptr, &size, 0), E_NOTIMPL);
  EXPECT_EQ(seg->SetFileSink(0, u"/tmp", 0), E_INVALIDARG);
  EXPECT_EQ(seg->SetFileSink(4, u"/nonexistent/folder", 0), E_FAIL);
  EXPECT_EQ(seg->SetSocketSink(4, "127.0.0.1", 70000, 0), E_INVALIDARG);
  EXPECT_EQ(seg->SetSocketSink(4, "not an address", 1, 0), E_FAIL);  // raised, caught, reported
  // (0, 5) leaves no initial segments: the grid starts at the regular length.
  EXPECT_EQ(seg->SetBestEffort(0, 5), S_OK);
  TestFolder dir;
  ASSERT_EQ(seg->SetFileSink(4, dir.Wide().c_str(), 0), S_OK);
  EXPECT_DOUBLE_EQ(run.filter->NextSegmentPts(), 3.8);
  EXPECT_EQ(seg->ResetSink(1234), E_FAIL);  // a file sink has no port
  EXPECT_EQ(block->WaitSeek(0), E_FAIL);    // nothing published
  LONG rate = -1;
  EXPECT_EQ(run.filter->GetStreamingInfo(&rate), S_OK);
  EXPECT_EQ(rate, 0);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(run.filter->NonDelegatingQueryInterface(IID_IStreamingInfo, reinterpret_cast<void**>(&unknown)), S_OK);
  unknown->Release();
}

// A socket sink moves to another receiver (as the transcoder does around a seek); the segments
// after the move go there.
TEST(VodTsSegmenter, ResetSinkMovesTheSocket) {
  TcpPeer first, second;
  {
    SegmenterRun run;
    SourcePin* video = run.AddVideo();
    ASSERT_EQ(run.Segmenter()->SetSocketSink(2, "127.0.0.1", first.Port(), 0), S_OK);
    run.Start();
    const std::set<int> keys = {0, 20, 40, 60};
    SendVideo(video, 0, 2.1, keys);
    EXPECT_EQ(static_cast<IBlockSeek*>(run.filter)->WaitSeek(60000), S_OK);
    ASSERT_EQ(run.Segmenter()->ResetSink(second.Port()), S_OK);
    run.Seek(video);
    SendVideo(video, 0, 5, keys);
    ASSERT_EQ(video->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(run.graph->WaitFor(EC_COMPLETE));
    run.Destroy();
  }
  const std::vector<Segment> before = SplitMessages(first.Received());
  const std::vector<Segment> after = SplitMessages(second.Received());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 3u);
  const double starts[] = {0, 2, 4};
  const uint32_t seconds[] = {2, 2, 1};
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_NEAR(CheckSegmentStart(after[i]), 10.0 + starts[i], 1e-3) << i;
    EXPECT_EQ(after[i].seconds, seconds[i]) << i;
  }
}

}  // namespace vod_segmenter_test
