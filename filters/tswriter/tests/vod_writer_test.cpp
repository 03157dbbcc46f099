// The TS writer's on-demand output: the playlist and its seek index, GOPs filling numbered
// segments close to the grid (file and socket sinks), the seek to a segment, audio-only
// programmes, numbering after a failed publish, and the interface's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph_harness.h"
#include "live_test_util.h"
#include "media_types.h"
#include "synthetic_stream.h"
#include "tovalen_filter.h"
#include "ts_reader.h"
#include "vod_segment_writer.h"

using namespace tswriter_test;

namespace vod_writer_test {

// Checks the on-demand writer at three depths: the playlist calculation alone, the whole filter
// fed by a source the tests drive, and the writer behind a muxer with a substitute sink. Writer
// holds the filter and its interfaces; Feed wraps it with a graph and connected pins, and pushes
// samples from the test's own thread. A sink has to be set before streaming starts, and the feed
// is destroyed before the tests read what was written. FileSegments and SocketSegments bring both
// outputs into one form, which SegmentSpan parses and measures. Times are in units of 100 ns, so
// one second is 10,000,000.
constexpr REFERENCE_TIME kSecond = 10000000;

struct PlaylistCase {
  const char* name;
  int32_t initialSeconds, initialCount, segmentSeconds;
  REFERENCE_TIME playTime;
  std::vector<std::string> durations;  // EXTINF values, numbers 0, 1, ...
  std::vector<int64_t> starts;         // seek index, seconds
};

// In "initial", three entries of 2 s cover 0 to 6 s; the remaining 54 s make five entries of 10 s
// up to 56 s and one of 4 s. "short_fraction" is 4.5 s long and shows that a fraction is printed
// with three decimals, while whole seconds have none.
const PlaylistCase kPlaylists[] = {
    {"remainder", 0, 0, 10, 35 * kSecond, {"10", "10", "10", "5"}, {0, 10, 20, 30}},
    {"short", 0, 0, 10, 4 * kSecond, {"4"}, {0}},
    {"short_fraction", 0, 0, 10, 45 * kSecond / 10, {"4.500"}, {0}},
    {"initial",
     2,
     3,
     10,
     60 * kSecond,
     {"2", "2", "2", "10", "10", "10", "10", "10", "4"},
     {0, 2, 4, 6, 16, 26, 36, 46, 56}},
};

class Playlist : public ::testing::TestWithParam<PlaylistCase> {};

// Holds one reference on the filter and one on its segmenter interface, and gives both back in the
// destructor. The vod pointer is borrowed from the filter, so it must not be used after this
// object is gone; it is null if the filter's writer is of another type, which the playlist test
// checks first.
struct Writer {
  Writer() {
    HRESULT hr = S_OK;
    filter = static_cast<CTovalen*>(CTovalen::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    filter->NonDelegatingQueryInterface(IID_IVodTsSegmenter, reinterpret_cast<void**>(&segmenter));
    vod = UMC::DynamicCast<CVodTsSegmentWriter>(filter->Writer());
  }
  ~Writer() {
    if (segmenter != nullptr) segmenter->Release();
    filter->NonDelegatingRelease();
  }
  CTovalen* filter = nullptr;
  IVodTsSegmenter* segmenter = nullptr;
  CVodTsSegmentWriter* vod = nullptr;
};

TEST_P(Playlist, EntriesAndSeekIndex) {
  const PlaylistCase& c = GetParam();
  Writer w;
  ASSERT_NE(w.vod, nullptr);
  ASSERT_EQ(w.segmenter->SetBestEffort(c.initialSeconds, c.initialCount), S_OK);
  std::string text;
  std::map<int64_t, uint32_t> index;
  ASSERT_EQ(w.vod->MakePlaylist(c.segmentSeconds, c.playTime, &text, &index), S_OK);
  // The target duration is the configured segment length, even when the only entry is shorter:
  // "short" has one entry of 4 s under a target of 10. The names in braces are expected literally
  // in the text.
  std::string expected = "#EXTM3U\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:" + std::to_string(c.segmentSeconds) +
                         "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (size_t i = 0; i < c.durations.size(); ++i)
    expected += "#EXTINF:" + c.durations[i] + ",\nhttp://{TDSIP}/{URI}/" + std::to_string(i) + ".ts?{ARGUMENT}\n";
  expected += "#EXT-X-ENDLIST\n";
  EXPECT_EQ(text, expected);
  std::map<int64_t, uint32_t> expectedIndex;
  // The index maps a start time to a segment number: in "initial", 6 s gives the key 60,000,000
  // with the value 3.
  for (size_t i = 0; i < c.starts.size(); ++i) expectedIndex[c.starts[i] * kSecond] = static_cast<uint32_t>(i);
  EXPECT_EQ(index, expectedIndex);
}

INSTANTIATE_TEST_SUITE_P(VodTsSegmentWriter, Playlist, ::testing::ValuesIn(kPlaylists),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VodTsSegmentWriter, RefusedSettings) {
  Writer w;
  std::string text;
  std::map<int64_t, uint32_t> index;
  EXPECT_EQ(w.vod->MakePlaylist(0, kSecond, &text, &index), E_INVALIDARG);
  EXPECT_EQ(w.vod->MakePlaylist(4, 0, &text, &index), E_INVALIDARG);
  // This stays set for the two checks below, where segments of 3 s would be shorter than the
  // initial ones of 4 s.
  ASSERT_EQ(w.segmenter->SetBestEffort(4, 2), S_OK);
  EXPECT_EQ(w.vod->MakePlaylist(3, 60 * kSecond, &text, &index), E_INVALIDARG);  // shorter than the initial ones
  EXPECT_EQ(w.segmenter->SetFileSink(3, u"/tmp", 60 * kSecond), E_INVALIDARG);
  // No sink: no playlist, and no wait.
  ULONG size = 5;
  EXPECT_EQ(w.segmenter->GetPlaylist(nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(w.segmenter->GetPlaylist(nullptr, &size, 0), E_POINTER);
  auto* block = static_cast<IBlockSeek*>(w.vod);
  EXPECT_EQ(block->WaitSeek(0), E_FAIL);
  // Without inputs the filter cannot be initialised.
  EXPECT_TRUE(FAILED(w.segmenter->SetSocketSink(4, "127.0.0.1", 1, 60 * kSecond)));
  EXPECT_EQ(w.segmenter->ResetSink(0), E_FAIL);  // no socket sink
  // TCP ports end at 65535, so this is a bad argument, reported as such although the filter still
  // has no inputs.
  EXPECT_EQ(w.segmenter->SetSocketSink(4, "127.0.0.1", 70000, 60 * kSecond), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------
// Through the filter

struct Segment {
  // Taken from the file name, or from the order of arrival on a socket.
  uint32_t number = 0;
  // Stays 0 for segments read from files.
  uint32_t seconds = 0;       // the socket message's field
  std::vector<uint8_t> data;  // PAT, PMT, packets
};

// Tries each number from 0 to 99 and skips the gaps, so a run that starts at segment 3 is found
// and keeps its real numbers.
std::vector<Segment> FileSegments(const std::string& dir) {
  std::vector<Segment> out;
  for (uint32_t i = 0; i < 100; ++i) {
    const std::string path = dir + "/" + std::to_string(i) + ".ts";
    if (std::filesystem::exists(path)) out.push_back({i, 0, FileBytes(path)});
  }
  return out;
}

// Each message is a 32-bit little-endian length, a 32-bit count of seconds and the segment's
// bytes. The length covers the seconds field but not itself: 380 means 376 bytes of data, with the
// next message 384 bytes further on.
std::vector<Segment> SocketSegments(const std::vector<uint8_t>& bytes) {
  std::vector<Segment> out;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint32_t length = ReadLe32(bytes, at);
    if (at + 4 + length > bytes.size()) {
      ADD_FAILURE() << "a message is cut short";
      break;
    }
    out.push_back({static_cast<uint32_t>(out.size()), ReadLe32(bytes, at + 4),
                   std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 4 + length)});
    at += 4 + length;
  }
  return out;
}

// First and last PES start of the key stream (seconds, 90 kHz PTS), checking that the segment
// opens with PAT, PMT and (for video) an IDR.
std::pair<double, double> SegmentSpan(const Segment& s, uint8_t keyStreamId) {
  EXPECT_GT(s.data.size(), 376u);
  // EXPECT_GT does not end the function, so this return keeps the header checks below from reading
  // past two packets of 188 bytes.
  if (s.data.size() <= 376) return {-1, -1};
  // A PID is 13 bits: the low five of a packet's second byte, then its third byte. The PAT has PID
  // 0; the second packet starts at byte 188 and must carry the PMT on 0x10.
  EXPECT_EQ(((s.data[1] & 0x1F) << 8) | s.data[2], 0);
  EXPECT_EQ(((s.data[189] & 0x1F) << 8) | s.data[190], 0x10);
  const TsReport r = ReadTransportStream(s.data.data(), s.data.size());
  EXPECT_EQ(r.error, "") << s.number;
  double first = -1, last = -1;
  for (const PesPacket& pes : r.pes) {
    // The low four bits number the stream, so the mask accepts any video (0xE0 to 0xEF) or any
    // audio (0xC0 to 0xDF would need a wider mask; here it is 0xC0 to 0xCF).
    if ((pes.streamId & 0xF0) != keyStreamId) continue;
    if (first < 0) {
      if (keyStreamId == 0xE0) {
        EXPECT_TRUE(pes.randomAccess) << s.number;
      }
      first = pes.pts / 90000.0;
    }
    // This is where the last PES starts, not where it ends; callers that need the end must add a
    // frame's duration.
    last = pes.pts / 90000.0;
  }
  return {first, last};
}

class Feed {
 public:
  explicit Feed(bool video = true, bool audio = false) {
    graph = new EventGraph();
    w.filter->JoinFilterGraph(graph, u"Tovalen");
    source = new SourceFilter();
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
    // The parameters hide the members of the same name, hence this->. The last steps of a second
    // are tenths: kSecond / 10 is the frame duration for 10 fps.
    if (video) this->video = source->AddPin(AvcType(320, 240, 66, 4, sps, pps, kSecond / 10, true), 4096);
    if (audio) this->audio = source->AddPin(AacType(2, 44100, {0x12, 0x10}), 2048);
    for (size_t i = 0; i < source->pins.size(); ++i)
      EXPECT_EQ(source->pins[i]->Connect(w.filter->GetPin(static_cast<int>(i)), nullptr), S_OK);
  }
  ~Feed() { Destroy(); }
  // Tests call this before reading the output, and the destructor calls it again; the null source
  // makes the second call do nothing. Streaming stops before the pins are disconnected on both
  // sides, and the filter leaves the graph before the graph is released. The filter itself lives
  // on in w, which is destroyed after the destructor's body.
  void Destroy() {
    if (source == nullptr) return;
    w.filter->Stop();
    source->Stop();
    for (size_t i = 0; i < source->pins.size(); ++i) {
      source->pins[i]->Disconnect();
      w.filter->GetPin(static_cast<int>(i))->Disconnect();
    }
    w.filter->JoinFilterGraph(nullptr, nullptr);
    source->NonDelegatingRelease();
    graph->NonDelegatingRelease();
    source = nullptr;
  }
  // A failed ASSERT here leaves only this helper, not the test that called it. The source is only
  // paused, never run, because the tests push the samples themselves.
  void Start() {
    ASSERT_EQ(source->Pause(), S_OK);
    ASSERT_EQ(w.filter->Pause(), S_OK);
    ASSERT_EQ(w.filter->Run(0), S_OK);
  }
  // 10 fps video from `from` to `end` seconds, an IDR every `gop` frames.
  void SendVideo(double from, double end, int gop) {
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    const std::vector<uint8_t> p = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    // Adding 0.5 rounds to the nearest frame, so a product such as 10.5 * 10 cannot lose a frame
    // to floating-point error. Frames are counted from time 0, so the IDR positions depend on the
    // absolute frame number and not on the start of the call.
    for (int f = static_cast<int>(from * 10 + 0.5); f < static_cast<int>(end * 10 + 0.5); ++f) {
      const auto& data = f % gop == 0 ? idr : p;
      ASSERT_EQ(video->Send(data.data(), data.size(), f * kSecond / 10, f % gop == 0), S_OK) << f;
    }
  }
  void End() {
    // Every pin gets its end of stream before the wait, since completion depends on all connected
    // inputs having ended.
    for (SourcePin* pin : source->pins) ASSERT_EQ(pin->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(graph->WaitFor(EC_COMPLETE));
  }

  Writer w;
  EventGraph* graph = nullptr;
  SourceFilter* source = nullptr;
  SourcePin* video = nullptr;
  SourcePin* audio = nullptr;
};

struct FillCase {
  const char* name;
  int gopFrames;  // at 10 fps
  int32_t segmentSeconds;
  // Programme length in seconds; it may end in the middle of a segment.
  double length;
  size_t segments;
};

// With GOPs of 1.5 s a cut can fall at 3 or 4.5 s but never at 4 s; either is within the one GOP
// that the test allows.
const FillCase kFills[] = {
    {"gop_1s", 10, 4, 10, 3},     // 4, 4, 2
    {"gop_1_5s", 15, 4, 12, 3},   // 4, 4, 4 from GOPs of 1.5 s
    {"gop_0_7s", 7, 3, 10.5, 4},  // 3, 3, 3, 1.5
};

// The bool picks the sink: true for the socket, false for files.
class Fill : public ::testing::TestWithParam<std::tuple<FillCase, bool>> {};

// Whole GOPs fill the segments: each within one GOP of its entry, together the whole programme,
// each opening with PAT, PMT and an IDR, numbered as the playlist names them.
TEST_P(Fill, SegmentsStayOnTheGrid) {
  const FillCase& c = std::get<0>(GetParam());
  const bool socket = std::get<1>(GetParam());
  TestFolder dir;
  std::optional<TcpPeer> peer;
  if (socket) peer.emplace();
  std::string playlist;
  {
    // The inner block destroys the filter before the output is read, so the sink is finished with
    // its files or its connection.
    Feed feed;
    const REFERENCE_TIME playTime = static_cast<REFERENCE_TIME>(c.length * kSecond);
    if (socket) {
      ASSERT_EQ(feed.w.segmenter->SetSocketSink(c.segmentSeconds, "127.0.0.1", peer->Port(), playTime), S_OK);
    } else {
      ASSERT_EQ(feed.w.segmenter->SetFileSink(c.segmentSeconds, dir.Wide("vod/a").c_str(), playTime), S_OK);
    }
    ULONG size = 0;
    // A null buffer asks for the size only; the refusal fills in size, which then serves as the
    // capacity for the real call.
    ASSERT_EQ(feed.w.segmenter->GetPlaylist(nullptr, &size, 0), STRSAFE_E_INSUFFICIENT_BUFFER);
    playlist.assign(size, '\0');
    feed.Start();
    feed.SendVideo(0, c.length, c.gopFrames);
    // The wait flag waits for the first segment.
    ASSERT_EQ(feed.w.segmenter->GetPlaylist(playlist.data(), &size, 1), S_OK);
    feed.End();
    feed.Destroy();
  }
  const std::vector<Segment> segments = socket ? SocketSegments(peer->Received()) : FileSegments(dir.path + "/vod/a");
  ASSERT_EQ(segments.size(), c.segments);
  std::vector<double> entries;
  // The 8 skips the length of "#EXTINF:", and stod stops at the comma after the number.
  for (size_t at = playlist.find("#EXTINF:"); at != std::string::npos; at = playlist.find("#EXTINF:", at + 1))
    entries.push_back(std::stod(playlist.substr(at + 8)));
  ASSERT_EQ(entries.size(), segments.size());
  const double gop = c.gopFrames / 10.0;
  // The first picture is expected at a PTS of 0.3 s, so 0.3 is taken off wherever stream times are
  // compared with playlist times.
  double expectedStart = 10.0 * 0 + 0.3;
  double gridStart = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].number, i);
    const auto [first, last] = SegmentSpan(segments[i], 0xE0);
    EXPECT_NEAR(first, expectedStart, 1e-3) << i;  // no frame lost or repeated between segments
    // A segment ends where the next one begins; the last has no successor, so one frame of 0.1 s
    // is added to its last start.
    const double end = i + 1 < segments.size() ? SegmentSpan(segments[i + 1], 0xE0).first : last + 0.1;
    const double length = end - first;
    EXPECT_LE(std::abs(length - entries[i]), gop + 1e-6) << i;
    EXPECT_LE(std::abs(first - 0.3 - gridStart), gop + 1e-6) << i;
    if (socket) {
      // The message carries the length rounded to whole seconds, so 1.5 s is sent as 2. The tiny
      // extra term keeps a measured 1.4999999 from rounding down.
      EXPECT_EQ(segments[i].seconds, static_cast<uint32_t>(length + 0.5 + 1e-6)) << i;
    }
    // Two clocks run side by side: gridStart adds up the playlist's durations, expectedStart
    // follows the measured cuts. Checking each start against the grid shows that deviations do not
    // pile up, and both must end at the programme's length.
    gridStart += entries[i];
    expectedStart = end;
  }
  EXPECT_NEAR(gridStart, c.length, 1e-6);
  EXPECT_NEAR(expectedStart - 0.3, c.length, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(VodTsSegmentWriter, Fill, ::testing::Combine(::testing::ValuesIn(kFills), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_socket" : "_file");
                         });

// A seek to the start of segment k (the filter's SetPositions, then the flush): WaitSeek answers
// once segment k is out, and the segments are numbered from k. A stopped filter starts there.
TEST(VodTsSegmentWriter, SeekPublishesFromTheSegment) {
  for (const bool running : {true, false}) {
    TestFolder dir;
    Feed feed;
    ASSERT_EQ(feed.w.segmenter->SetFileSink(2, dir.Wide().c_str(), 10 * kSecond), S_OK);
    auto* block = static_cast<IBlockSeek*>(feed.w.vod);
    EXPECT_EQ(block->WaitSeek(0), MakeHresult(0x80070102u));  // nothing published yet
    LONGLONG position = 3 * kSecond;                          // not a segment's start
    EXPECT_EQ(feed.w.filter->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_INVALIDARG);
    // With segments of 2 s the starts are 0, 2, 4 and 6 s, so this is segment 3.
    position = 6 * kSecond;
    if (running) {
      feed.Start();
      ASSERT_EQ(feed.w.filter->Pause(), S_OK);
      ASSERT_EQ(feed.w.filter->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
      ASSERT_EQ(feed.video->DeliverBeginFlush(), S_OK);
      ASSERT_EQ(feed.video->DeliverEndFlush(), S_OK);
      // The seek listener's reset after the seek: the file sink stays, and cannot move.
      EXPECT_EQ(feed.w.segmenter->ResetSink(0), S_OK);
      EXPECT_EQ(feed.w.segmenter->ResetSink(9000), E_FAIL);
      ASSERT_EQ(feed.w.filter->Run(0), S_OK);
    } else {
      ASSERT_EQ(feed.w.filter->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
      feed.Start();
    }
    // Four seconds fill two segments, numbers 3 and 4, which are the last two of the five in the
    // playlist.
    feed.SendVideo(0, 4, 10);  // the source restarts its times at the new position
    EXPECT_EQ(block->WaitSeek(60000), S_OK);
    feed.End();
    feed.Destroy();
    const std::vector<Segment> segments = FileSegments(dir.path);
    ASSERT_EQ(segments.size(), 2u) << running;
    EXPECT_EQ(segments[0].number, 3u);
    EXPECT_EQ(segments[1].number, 4u);
    // The PTS begins at 0.3 s again instead of 6.3 s: only the numbering reflects the seek, not
    // the timestamps.
    EXPECT_NEAR(SegmentSpan(segments[0], 0xE0).first, 0.3, 1e-3);
  }
}

// Without video the audio stream's access units cut the segments.
TEST(VodTsSegmentWriter, AudioOnlyProgramme) {
  TestFolder dir;
  constexpr int kFrames = 300;  // 6.97 s
  {
    Feed feed(false, true);
    // The LL suffix matters: 300 * 1024 * 10,000,000 is about 3 * 10^12, far beyond 32 bits.
    ASSERT_EQ(feed.w.segmenter->SetFileSink(2, dir.Wide().c_str(), kFrames * 1024LL * kSecond / 44100), S_OK);
    feed.Start();
    const std::vector<uint8_t> frame(200, 0x21);
    for (int i = 0; i < kFrames; ++i)
      ASSERT_EQ(feed.audio->Send(frame.data(), frame.size(), i * 1024LL * kSecond / 44100, true), S_OK);
    feed.End();
    feed.Destroy();
  }
  const std::vector<Segment> segments = FileSegments(dir.path);
  ASSERT_EQ(segments.size(), 4u);  // 2, 2, 2 and 0.97 s
  size_t frames = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].number, i);
    const auto [first, last] = SegmentSpan(segments[i], 0xC0);
    if (i < 3) {
      // The span stops at the start of the last access unit, so it falls short of the segment's
      // length; 0.05 s leaves room for two units of about 23 ms.
      EXPECT_NEAR(last - first, 2.0, 0.05) << i;
    }
    const TsReport r = ReadTransportStream(segments[i].data.data(), segments[i].data.size());
    // Each access unit has its own PES packet, so the total over all segments shows that none was
    // lost or doubled at a cut.
    for (const PesPacket& pes : r.pes) frames += (pes.streamId & 0xF0) == 0xC0;
  }
  EXPECT_EQ(frames, static_cast<size_t>(kFrames));
}

// A sink that fails its second publish: the segments after it keep the playlist's numbers.
class FailingSink : public CBaseTsSegment {
 public:
  bool WritePackets(const uint8_t*, size_t count) override {
    held += count;
    return true;
  }
  int32_t Reset() override {
    held = 0;
    m_duration = 0;
    return 0;
  }
  uint64_t GetSize() override { return held * 188; }
  // The number is recorded before the result is chosen, so the failing second call still leaves
  // its 1 in the list.
  HRESULT Publish() override {
    numbers.push_back(m_sequence);
    return numbers.size() == 2 ? E_FAIL : S_OK;
  }
  size_t held = 0;
  std::vector<uint32_t> numbers;
};

TEST(VodTsSegmentWriter, NumbersStayInStepAfterAFailedPublish) {
  TestFolder dir;
  Feed feed;  // a connected video input gives the writer its key stream
  // This sets up the 1 s grid; the file sink it creates is replaced below.
  ASSERT_EQ(feed.w.segmenter->SetFileSink(1, dir.Wide().c_str(), 8 * kSecond), S_OK);
  auto sink = std::make_shared<FailingSink>();
  feed.w.vod->ReplaceSink(sink);
  SyntheticStream s;
  s.fps = 10;
  // Five GOPs of 10 frames at 10 fps give five segments of 1 s, numbers 0 to 4.
  s.gopFrames = {10, 10, 10, 10, 10};
  s.audio = false;
  // The muxer hears of the failure; the stream goes on.
  struct Forward : UMC::DataWriter {
    UMC::Status Init(UMC::DataWriterParams*) override { return UMC::UMC_OK; }
    UMC::Status Close() override { return UMC::UMC_OK; }
    UMC::Status Reset() override { return UMC::UMC_OK; }
    // Keeps the writer's status for the test but reports success, so the muxer does not see the
    // error and delivers the remaining GOPs.
    UMC::Status PutData(const void* data, int32_t& length) override {
      const UMC::Status status = to->PutData(data, length);
      if (status != UMC::UMC_OK) failures.push_back(status);
      return UMC::UMC_OK;
    }
    CVodTsSegmentWriter* to = nullptr;
    std::vector<UMC::Status> failures;
  } forward;
  forward.to = feed.w.vod;
  ASSERT_TRUE(MuxSynthetic(s, &forward));
  // Forward does not pass Close on, so the writer has to be told here that no more data will come
  // and the last segment can go out.
  feed.w.vod->Finish();
  EXPECT_EQ(forward.failures, std::vector<UMC::Status>{UMC::UMC_ERR_FAILED});
  EXPECT_EQ(sink->numbers, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Five publishes were tried and one failed; only the successful ones count.
  EXPECT_EQ(feed.w.vod->PublishedCount(), 4);
}

}  // namespace vod_writer_test
