// Graphs of the stand-in filters, built as the transcoder builds them (CoCreateInstance,
// AddFilter, ConnectDirect), checked against ffmpeg and ffprobe on the same files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "graphs.h"
#include "media.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"
#include "vxl/testing/probed.h"

using standin_test::MakeMedia;
using standin_test::Pin;
using standin_test::ProbeFrameCount;
using standin_test::Run;
using standin_test::Wide;
// REFERENCE_TIME counts in units of 100 ns.
constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;

namespace {

// Keeps what the renderer saw: sample count, the first frames' bytes, every byte of audio.
class Recorder : public CRendererObserver {
 public:
  // With the default of 0 no frame bytes are kept, just the counts and times.
  explicit Recorder(size_t keepFrames = 0) : keep_(keepFrames) {}
  // Called while the graph is streaming, so the fields are guarded by mu_ against the test's own
  // thread.
  void OnSample(IMediaSample* s, const CMediaType&) override {
    std::lock_guard<std::mutex> lock(mu_);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::string bytes(reinterpret_cast<char*>(p), static_cast<size_t>(s->GetActualDataLength()));
    if (frames_.size() < keep_) frames_.push_back(bytes);
    if (keepAll_) all_ += bytes;
    REFERENCE_TIME t0 = 0, t1 = 0;
    // Takes the time of the first sample after each new segment, because OnNewSegment sets count_
    // back to 0. If the sample has no time, firstTime_ keeps its earlier value.
    if (count_++ == 0 && SUCCEEDED(s->GetTime(&t0, &t1))) firstTime_ = t0;
  }
  // Restarts the count, so count_ covers the latest segment alone, while frames_ and all_ go on
  // collecting across segments.
  void OnNewSegment(REFERENCE_TIME start) override {
    std::lock_guard<std::mutex> lock(mu_);
    segment_ = start;
    count_ = 0;
  }
  std::mutex mu_;
  size_t keep_;
  bool keepAll_ = false;
  std::vector<std::string> frames_;
  std::string all_;
  long count_ = 0;
  // -1 stands for no time seen yet, here and in segment_.
  REFERENCE_TIME firstTime_ = -1;
  REFERENCE_TIME segment_ = -1;
};

// For reading the count while the graph may still be delivering; tests that have stopped the graph
// read count_ directly.
long Count(Recorder& rec) {
  std::lock_guard<std::mutex> lock(rec.mu_);
  return rec.count_;
}

// Gives each test an empty graph without a clock, plus helpers to add filters and find pins.
// Filters added through Add are also kept in filters_, and TearDown checks that the whole set-up
// let go of its objects.
class StandInGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the graph exists, so that TearDown can compare against a count without any of
    // the test's objects.
    objects_ = CUnknown::ObjectCount();
    StandInRegisterFilters();
    ASSERT_EQ(S_OK, graph_.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL));
    CComPtr<IMediaFilter> mf;
    ASSERT_EQ(S_OK, graph_.QueryInterface(&mf));
    // Without a clock the renderers do not wait for sample times, so a clip of three seconds runs
    // as fast as it decodes. The clock tests put a ManualClock here instead.
    mf->SetSyncSource(nullptr);
    graph_.QueryInterface(&control_);
    graph_.QueryInterface(&events_);
    graph_.QueryInterface(&seeking_);
  }
  void TearDown() override {
    // Streaming ends before the filters are released. The interface pointers and the graph must go
    // too before the count below, since each one still held would keep its object alive.
    if (control_) control_->Stop();
    for (auto& f : filters_) f.Release();
    control_.Release();
    events_.Release();
    seeking_.Release();
    graph_.Release();
    EXPECT_EQ(objects_, CUnknown::ObjectCount()) << "an object was not released";
  }

  CComPtr<IBaseFilter> Add(REFCLSID clsid, const char16_t* name) {
    CComPtr<IBaseFilter> f;
    EXPECT_EQ(S_OK, f.CoCreateInstance(clsid, nullptr, CLSCTX_ALL));
    if (f) {
      EXPECT_TRUE(SUCCEEDED(graph_->AddFilter(f, name)));
    }
    // Tests rely on this order: right after AddRenderer, filters_.back() is the renderer.
    filters_.push_back(f);
    return f;
  }
  CComPtr<IBaseFilter> AddSource(const std::string& path) {
    auto src = Add(CLSID_LAVSource, u"LAV Source");
    CComPtr<IFileSourceFilter> file;
    EXPECT_EQ(S_OK, src.QueryInterface(&file));
    EXPECT_EQ(S_OK, file->Load(Wide(path).c_str(), nullptr));
    return src;
  }
  // The first output pin offering the major type.
  static CComPtr<IPin> PinOf(IBaseFilter* f, const GUID& major) {
    CComPtr<IEnumPins> e;
    f->EnumPins(&e);
    for (;;) {
      CComPtr<IPin> p;
      ULONG got = 0;
      // The end of the enumeration gives a null pin, which makes the ConnectDirect that follows
      // fail in the test.
      if (e->Next(1, &p, &got) != S_OK) {
        return nullptr;
      }
      CComPtr<IEnumMediaTypes> types;
      p->EnumMediaTypes(&types);
      AM_MEDIA_TYPE* mt = nullptr;
      // Looks at the first type the pin offers and no further, so a pin that lists the wanted
      // major type second is passed over.
      if (types && types->Next(1, &mt, &got) == S_OK) {
        bool match = mt->majortype == major;
        // Frees the structure and its format block, so the comparison is done first and its result
        // kept in match.
        DeleteMediaType(mt);
        if (match) return p;
      }
    }
  }
  CComPtr<IRendererProbe> AddRenderer(Recorder* rec, const char16_t* name = u"Null Renderer") {
    auto r = Add(CLSID_NullRenderer, name);
    CComPtr<IRendererProbe> probe;
    r.QueryInterface(&probe);
    // The renderer calls this recorder for its samples. The probe is returned so that a test can
    // detach the recorder before it goes out of scope.
    probe->SetObserver(rec);
    return probe;
  }
  // Waits up to a minute by default, so a graph that hangs fails the test instead of blocking the
  // run.
  LONG WaitEvent(LONG ms = 60000) { return standin_test::NextEvent(events_, ms); }

  long objects_ = 0;
  CComPtr<IGraphBuilder> graph_;
  CComPtr<IMediaControl> control_;
  CComPtr<IMediaEventEx> events_;
  CComPtr<IMediaSeeking> seeking_;
  std::vector<CComPtr<IBaseFilter>> filters_;
};

// One test clip: the file name, whose extension picks the container, the ffmpeg arguments that
// make it, and which streams it holds.
struct MediaCase {
  const char* name;
  const char* args;
  bool video;
  bool audio;
};

// At 25 pictures a second for 3 seconds this is 75 pictures; the counts in the tests follow from
// it.
const char kVideoIn[] = "-f lavfi -i testsrc=size=320x240:rate=25:duration=3 ";
const char kAudioIn[] = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 ";

// The argument strings are static because MediaCase stores bare pointers into them; as locals they
// would be gone when the vector is returned.
std::vector<MediaCase> Cases() {
  static const std::string mp4 = std::string(kVideoIn) + kAudioIn + "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac";
  static const std::string mkv = std::string(kVideoIn) + kAudioIn + "-c:v mpeg4 -c:a libmp3lame";
  static const std::string ts = std::string(kVideoIn) + kAudioIn + "-c:v mpeg2video -c:a mp2";
  static const std::string mp3 = std::string(kAudioIn) + "-c:a libmp3lame";
  // H.263 allows just a few fixed picture sizes, 176x144 among them, so this case cannot use the
  // 320x240 source.
  static const std::string gp3 =
      "-f lavfi -i testsrc=size=176x144:rate=15:duration=3 " + std::string(kAudioIn) + "-c:v h263 -c:a aac -ar 44100";
  return {{"clip.mp4", mp4.c_str(), true, true},
          {"clip.mkv", mkv.c_str(), true, true},
          {"clip.ts", ts.c_str(), true, true},
          {"clip.mp3", mp3.c_str(), false, true},
          {"clip.3gp", gp3.c_str(), true, true}};
}

TEST_F(StandInGraph, VideoDecodesToEveryFrameFfmpegDecodes) {
  for (const auto& c : Cases()) {
    if (!c.video) continue;
    SCOPED_TRACE(c.name);
    std::string path = MakeMedia(c.name, c.args);
    ASSERT_FALSE(path.empty());
    // Keeps the bytes of ten pictures, the number compared with ffmpeg's below.
    Recorder rec(10);
    auto src = AddSource(path);
    auto dec = Add(CLSID_FfdshowVideoDecoder, u"video decoder");
    auto probe = AddRenderer(&rec);
    ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Video), Pin(dec, u"In"), nullptr));
    // filters_.back() is the renderer that AddRenderer has just added.
    ASSERT_EQ(S_OK, graph_->ConnectDirect(Pin(dec, u"Out"), Pin(filters_.back(), u"In"), nullptr));
    ASSERT_EQ(S_OK, control_->Run());
    ASSERT_EQ(EC_COMPLETE, WaitEvent());
    ASSERT_EQ(S_OK, control_->Stop());
    // The recorder lives for one pass of the loop, while the renderer stays in the graph until the
    // end of the pass.
    probe->SetObserver(nullptr);
    // With -count_frames ffprobe decodes the stream and counts, so the number does not rest on
    // what the container claims.
    const vxl::testing::Probed probed(path, "stream=width,height,nb_read_frames", "-count_frames");
    EXPECT_EQ(probed.Count("v:0", "nb_read_frames"), rec.count_);

    // The first ten pictures equal ffmpeg's, with the chroma planes in YV12 order (V, then U).
    std::string ref = standin_test::Run("ffmpeg -nostdin -v error -i '" + path +
                                        "' -map 0:v:0 -vsync passthrough -frames:v 10 -pix_fmt yuv420p -f rawvideo -");
    std::string w = probed.Get("v:0", "width"), h = probed.Get("v:0", "height");
    // In 4:2:0 each chroma plane has a quarter of the luma samples. For 320x240 that is 76800 + 2
    // * 19200 = 115200 bytes a frame.
    size_t luma = std::stoul(w) * std::stoul(h), chroma = luma / 4, frame = luma + 2 * chroma;
    // Both sizes are checked before the loop, which cuts ten frames out of ref and indexes ten
    // entries of frames_.
    ASSERT_EQ(10 * frame, ref.size());
    ASSERT_EQ(10u, rec.frames_.size());
    for (size_t i = 0; i < 10; ++i) {
      const std::string& ours = rec.frames_[i];
      ASSERT_EQ(frame, ours.size());
      // Swaps the two chroma planes: the one at luma + chroma (U) moves in front of the one at
      // luma (V), which gives ffmpeg's yuv420p order.
      std::string asI420 = ours.substr(0, luma) + ours.substr(luma + chroma, chroma) + ours.substr(luma, chroma);
      EXPECT_TRUE(asI420 == ref.substr(i * frame, frame)) << "frame " << i;
    }
    // The graph is used again for the next clip, so it has to be empty first. Clearing filters_
    // drops the test's own references too.
    for (auto& f : filters_) graph_->RemoveFilter(f);
    filters_.clear();
  }
}

TEST_F(StandInGraph, AudioDecodesToTheSamePcmAsFfmpeg) {
  for (const auto& c : Cases()) {
    if (!c.audio) continue;
    SCOPED_TRACE(c.name);
    std::string path = MakeMedia(c.name, c.args);
    ASSERT_FALSE(path.empty());
    Recorder rec;
    // Sound is compared as one run of bytes, since the decoder's sample sizes need not match the
    // pieces ffmpeg writes.
    rec.keepAll_ = true;
    auto src = AddSource(path);
    auto dec = Add(CLSID_LAVAudioDecoder, u"audio decoder");
    auto probe = AddRenderer(&rec);
    ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Audio), Pin(dec, u"In"), nullptr));
    ASSERT_EQ(S_OK, graph_->ConnectDirect(Pin(dec, u"Out"), Pin(filters_.back(), u"In"), nullptr));
    ASSERT_EQ(S_OK, control_->Run());
    ASSERT_EQ(EC_COMPLETE, WaitEvent());
    ASSERT_EQ(S_OK, control_->Stop());
    probe->SetObserver(nullptr);

    std::string ref = standin_test::Run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f s16le -");
    // Also makes sure that the 4096 bytes searched for below exist.
    ASSERT_GT(ref.size(), 10000u);
    // ffmpeg drops the encoder's priming and padding samples that the container marks; the
    // graph passes every decoded sample on. The rest is the same, byte for byte.
    size_t at = rec.all_.find(ref.substr(0, 4096));
    // The first 4096 bytes of ffmpeg's output serve as the mark that lines the two streams up.
    ASSERT_NE(std::string::npos, at);
    // At most 16384 bytes may come before the match. The tone is mono with 2 bytes a sample, so
    // that is 8192 samples of priming.
    EXPECT_LE(at, 4u * 4096);
    // The graph's output may run on after the match, as trailing padding is allowed; it may not
    // end early.
    ASSERT_GE(rec.all_.size(), at + ref.size());
    EXPECT_TRUE(rec.all_.compare(at, ref.size(), ref) == 0);
    for (auto& f : filters_) graph_->RemoveFilter(f);
    filters_.clear();
  }
}

TEST_F(StandInGraph, SeekingStartsANewSegmentWithinAGop) {
  // A key frame every 25 pictures at 25 a second is one a second, and -sc_threshold 0 keeps scene
  // cuts from adding others. The bounds below depend on that spacing.
  std::string path = MakeMedia("long.mp4",
                               "-f lavfi -i testsrc=size=160x120:rate=25:duration=40 -c:v libx264 -g 25 "
                               "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p");
  ASSERT_FALSE(path.empty());
  Recorder rec;
  auto src = AddSource(path);
  auto dec = Add(CLSID_FfdshowVideoDecoder, u"video decoder");
  AddRenderer(&rec);
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Video), Pin(dec, u"In"), nullptr));
  ASSERT_EQ(S_OK, graph_->ConnectDirect(Pin(dec, u"Out"), Pin(filters_.back(), u"In"), nullptr));
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, seeking_->GetDuration(&duration));
  // The length may differ from 40 s by a tenth of a second.
  EXPECT_NEAR(40 * kUnitsPerSecond, duration, kUnitsPerSecond / 10);
  // The seek is made on a paused graph, where samples from the start of the file may already have
  // reached the renderer. The new segment resets the recorder's count, so these do not add to it.
  ASSERT_EQ(S_OK, control_->Pause());
  LONGLONG target = 30 * kUnitsPerSecond;
  ASSERT_EQ(S_OK, seeking_->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning));
  ASSERT_EQ(S_OK, control_->Run());
  ASSERT_EQ(EC_COMPLETE, WaitEvent());
  {
    std::lock_guard<std::mutex> lock(rec.mu_);
    // The segment starts at the position asked for, not at the key frame from which decoding
    // starts. Sample times count from there, so pictures before the target have negative times.
    EXPECT_EQ(target, rec.segment_);
    // The first frame is from the key frame at or before 30 s: at most one GOP (1 s) early.
    EXPECT_LE(rec.firstTime_, 0);
    EXPECT_GE(rec.firstTime_, -kUnitsPerSecond);
    // From 30 s to 40 s there are 10 * 25 = 250 pictures. Starting from a key frame up to one
    // second earlier adds at most 25, hence 275.
    EXPECT_GE(rec.count_, 250);
    EXPECT_LE(rec.count_, 275);
  }
  LONGLONG current = 0;
  EXPECT_EQ(S_OK, seeking_->GetCurrentPosition(&current));
  // The position is also counted from the segment's start: 40 s less the 30 s target leaves 10 s
  // at the end.
  EXPECT_NEAR(10 * kUnitsPerSecond, current, kUnitsPerSecond / 10);
  ASSERT_EQ(S_OK, control_->Stop());
}

// Checks that outputs appear as they are used, that both branches see the same number of pictures,
// and that the graph reports one completion for its two renderers.
TEST_F(StandInGraph, TeeFeedsTwoRenderersAndCompletesOnce) {
  std::string path = MakeMedia(Cases()[0].name, Cases()[0].args);
  Recorder a, b;
  auto src = AddSource(path);
  auto dec = Add(CLSID_FfdshowVideoDecoder, u"video decoder");
  auto tee = Add(CLSID_InfTee, nullptr);
  AddRenderer(&a, u"one");
  // Taken now, because the next AddRenderer changes what filters_.back() refers to.
  auto r1 = filters_.back();
  AddRenderer(&b, u"two");
  auto r2 = filters_.back();
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Video), Pin(dec, u"In"), nullptr));
  ASSERT_EQ(S_OK, graph_->ConnectDirect(Pin(dec, u"Out"), Pin(tee, u"Input"), nullptr));
  ASSERT_EQ(S_OK, graph_->ConnectDirect(Pin(tee, u"Output1"), Pin(r1, u"In"), nullptr));
  // Connecting the last free output made another one.
  ASSERT_TRUE(Pin(tee, u"Output2"));
  ASSERT_EQ(S_OK, graph_->ConnectDirect(Pin(tee, u"Output2"), Pin(r2, u"In"), nullptr));
  ASSERT_TRUE(Pin(tee, u"Output3"));
  // The second pass shows that the same connected graph can be stopped, sent back to the start and
  // run again.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_EQ(S_OK, control_->Run());
    ASSERT_EQ(EC_COMPLETE, WaitEvent());
    LONG_PTR p1 = 0, p2 = 0;
    LONG code = 0;
    // With a timeout of 0 GetEvent does not wait; E_ABORT means that the queue is empty.
    EXPECT_EQ(E_ABORT, events_->GetEvent(&code, &p1, &p2, 0)) << "a second completion";
    ASSERT_EQ(S_OK, control_->Stop());
    // The clip has 75 pictures. If the second run did not open with a new segment, count_ would go
    // on from 75 to 150 and fail here.
    EXPECT_EQ(ProbeFrameCount(path), a.count_);
    EXPECT_EQ(a.count_, b.count_);
    LONGLONG zero = 0;
    // The first run left the position at the end, so without this the second run would not start
    // from the first picture.
    ASSERT_EQ(S_OK, seeking_->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning));
  }
}

// Tries connections and files that have to be refused, and checks that the pins are as free
// afterwards as before.
TEST_F(StandInGraph, RefusedConnectionsLeavePinsFree) {
  std::string path = MakeMedia(Cases()[0].name, Cases()[0].args);
  auto src = AddSource(path);
  auto vdec = Add(CLSID_FfdshowVideoDecoder, u"video decoder");
  auto adec = Add(CLSID_LAVAudioDecoder, u"audio decoder");
  // Audio offered to a video decoder: no type both take.
  EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Audio), Pin(vdec, u"In"), nullptr));
  // The source's own type with the subtype changed: refused as a type.
  CComPtr<IPin> video = PinOf(src, MEDIATYPE_Video);
  AM_MEDIA_TYPE* offered = nullptr;
  CComPtr<IEnumMediaTypes> types;
  video->EnumMediaTypes(&types);
  ULONG got = 0;
  ASSERT_EQ(S_OK, types->Next(1, &offered, &got));
  // Makes a copy with its own format block, so the enumerated type can be freed at once.
  CMediaType wrong(*offered);
  DeleteMediaType(offered);
  wrong.SetSubtype(&MEDIASUBTYPE_MP4V);
  // With an explicit type the graph tries that one alone, so the error names the type and not the
  // lack of a common one.
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, graph_->ConnectDirect(video, Pin(adec, u"In"), &wrong));
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, graph_->ConnectDirect(video, Pin(vdec, u"In"), &wrong));
  CComPtr<IPin> peer;
  // Both ends must report that they are free; a refused attempt that left one side holding its
  // peer would show here.
  EXPECT_EQ(VFW_E_NOT_CONNECTED, video->ConnectedTo(&peer));
  EXPECT_EQ(VFW_E_NOT_CONNECTED, Pin(vdec, u"In")->ConnectedTo(&peer));
  // The output of an unconnected decoder cannot be typed.
  auto probeRenderer = Add(CLSID_NullRenderer, u"Null Renderer");
  EXPECT_TRUE(FAILED(graph_->ConnectDirect(Pin(vdec, u"Out"), Pin(probeRenderer, u"In"), nullptr)));
  // A file that is not media.
  std::string junk = standin_test::WorkDir() + "/junk.mp4";
  standin_test::Run("head -c 4096 /dev/urandom > '" + junk + "'");
  // Made without Add, so it joins neither the graph nor filters_. Its pointers go at the end of
  // the test body, before TearDown counts the objects.
  CComPtr<IBaseFilter> other;
  ASSERT_EQ(S_OK, other.CoCreateInstance(CLSID_LAVSource, nullptr, CLSCTX_ALL));
  CComPtr<IFileSourceFilter> file;
  other.QueryInterface(&file);
  EXPECT_TRUE(FAILED(file->Load(Wide(junk).c_str(), nullptr)));
  // A path that does not exist must fail in Load as well, not later when the graph runs.
  EXPECT_TRUE(FAILED(file->Load(u"/nonexistent/clip.mp4", nullptr)));
}

TEST_F(StandInGraph, VideoDecoderScalesWhenAsked) {
  std::string path = MakeMedia(Cases()[0].name, Cases()[0].args);
  Recorder rec(1);
  auto src = AddSource(path);
  auto dec = Add(CLSID_FfdshowVideoDecoder, u"video decoder");
  AddRenderer(&rec);
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Video), Pin(dec, u"In"), nullptr));
  CComPtr<IffdshowDecVideoW> dims;
  ASSERT_EQ(S_OK, dec.QueryInterface(&dims));
  unsigned w = 0, h = 0;
  // Before any setting is made the decoder reports the source's own size.
  ASSERT_EQ(S_OK, dims->getOutputDimensions(&w, &h));
  EXPECT_EQ(320u, w);
  EXPECT_EQ(240u, h);
  CComPtr<IffdshowBaseW> params;
  ASSERT_EQ(S_OK, dec.QueryInterface(&params));
  // The settings go in before the output is connected, because the media type agreed there already
  // has to carry the new width.
  for (auto [id, value] : std::vector<std::pair<unsigned, int>>{
           {701, 1}, {728, 0}, {702, 160}, {705, 120}, {766, 120}, {733, 0}, {704, 1}}) {
    EXPECT_EQ(S_OK, params->putParam(id, value));
  }
  ASSERT_EQ(S_OK, graph_->ConnectDirect(Pin(dec, u"Out"), Pin(filters_.back(), u"In"), nullptr));
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(S_OK, Pin(dec, u"Out")->ConnectionMediaType(&mt));
  // The type is read from the connected pin, so it shows what both sides agreed on, not just what
  // the decoder offers.
  EXPECT_EQ(MEDIASUBTYPE_YV12, mt.subtype);
  EXPECT_EQ(160, reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth);
  // mt itself is on the stack, so just the format block it points to is freed.
  FreeMediaType(mt);
  ASSERT_EQ(S_OK, control_->Run());
  ASSERT_EQ(EC_COMPLETE, WaitEvent());
  ASSERT_EQ(1u, rec.frames_.size());
  // YV12 takes one and a half bytes a pixel: 160 * 120 * 3 / 2 = 28800 bytes.
  EXPECT_EQ(160u * 120 * 3 / 2, rec.frames_[0].size());
}

TEST_F(StandInGraph, Mp4WriterOutputReadsBackWithFfprobe) {
  std::string path = MakeMedia("baseline.mp4", std::string(kVideoIn) + kAudioIn +
                                                   "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -c:a aac");
  ASSERT_FALSE(path.empty());
  std::string out = standin_test::WorkDir() + "/written.mp4";
  // No decoder is added: the compressed samples go straight from the source to the writer, so this
  // tests rewrapping without encoding.
  auto src = AddSource(path);
  auto writer = Add(CLSID_UmcMp4Writer, u"UMC MP4 Writer");
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Video), Pin(writer, u"Input 0"), nullptr));
  // "Input 1" comes into being when "Input 0" is connected, so the two connections cannot change
  // places.
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Audio), Pin(writer, u"Input 1"), nullptr));
  CComPtr<IFileSinkFilter> sink;
  ASSERT_EQ(S_OK, writer.QueryInterface(&sink));
  CComPtr<IUmcMp4Muxer> muxer;
  ASSERT_EQ(S_OK, writer.QueryInterface(&muxer));
  EXPECT_EQ(E_UNEXPECTED, muxer->Initialize());  // no file name yet
  ASSERT_EQ(S_OK, sink->SetFileName(Wide(out).c_str(), nullptr));
  ASSERT_EQ(S_OK, muxer->Initialize());
  ASSERT_EQ(S_OK, control_->Run());
  ASSERT_EQ(EC_COMPLETE, WaitEvent());
  // The graph is stopped before the file is read back.
  ASSERT_EQ(S_OK, control_->Stop());
  const vxl::testing::Probed source(path, "stream=codec_name,nb_read_frames", "-count_frames"),
      written(out, "stream=codec_name,nb_read_frames", "-count_frames");
  EXPECT_EQ("h264", written.Get("v:0", "codec_name"));
  EXPECT_EQ("aac", written.Get("a:0", "codec_name"));
  // Both files are decoded and counted by ffprobe, so a sample lost at either end of a stream
  // shows as a difference.
  EXPECT_EQ(source.Count("v:0", "nb_read_frames"), written.Count("v:0", "nb_read_frames"));
  EXPECT_EQ(source.Count("a:0", "nb_read_frames"), written.Count("a:0", "nb_read_frames"));
  // The pictures survive the rewrap unchanged.
  std::string a = standin_test::Run("ffmpeg -nostdin -v error -i '" + path +
                                    "' -map 0:v:0 -f rawvideo -pix_fmt yuv420p - | md5sum");
  std::string b =
      standin_test::Run("ffmpeg -nostdin -v error -i '" + out + "' -map 0:v:0 -f rawvideo -pix_fmt yuv420p - | md5sum");
  // Equal checksums over the decoded pictures show that their content and order are the same; the
  // counts above could not tell.
  EXPECT_EQ(a, b);
}

// Both writers grow an input each time the last one is connected, and answer seeking through
// their first input (the graph asks its renderers, the writers among them).
TEST_F(StandInGraph, WritersGrowInputsAndSeekThroughTheFirst) {
  std::string path = MakeMedia("baseline.mp4", std::string(kVideoIn) + kAudioIn +
                                                   "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -c:a aac");
  ASSERT_FALSE(path.empty());
  auto src = AddSource(path);
  auto mp4 = Add(CLSID_UmcMp4Writer, u"UMC MP4 Writer");
  auto rtp = Add(CLSID_QviRtpWriter, u"QVI RTP Writer");
  const struct {
    IBaseFilter* writer;
    // Each writer takes another stream of the one source, as an output pin can be connected to a
    // single input.
    const GUID& major;
  } cases[] = {{mp4, MEDIATYPE_Video}, {rtp, MEDIATYPE_Audio}};
  for (const auto& c : cases) {
    // One input at the start, a second as soon as the first is in use, and no third while the
    // second is still free.
    EXPECT_EQ(nullptr, Pin(c.writer, u"Input 1").p());
    ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, c.major), Pin(c.writer, u"Input 0"), nullptr));
    EXPECT_NE(nullptr, Pin(c.writer, u"Input 1").p());
    EXPECT_EQ(nullptr, Pin(c.writer, u"Input 2").p());
    CComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(S_OK, c.writer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)));
    LONGLONG duration = 0;
    EXPECT_EQ(S_OK, seeking->GetDuration(&duration));
    // The writer has no length of its own to give while nothing is written; the 3 seconds are the
    // source's, reached through "Input 0".
    EXPECT_NEAR(3 * kUnitsPerSecond, duration, kUnitsPerSecond / 10);
  }
}

// A UDP socket on a loopback port of its own, read without waiting once the sender is done.
class UdpSink {
 public:
  // Binds to port 0, which lets the system choose a free port, and then reads the chosen number
  // back with getsockname. Sinks of one test therefore do not collide with each other.
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Asks for 8 MiB of receive buffer, because a whole run's packets wait in the socket until
    // Drain is called.
    const int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  unsigned port() const { return port_; }
  // Returns what has arrived since the last call, one string for each datagram in order of
  // arrival, and leaves the socket empty.
  std::vector<std::string> Drain() {
    std::vector<std::string> packets;
    char buf[65536];
    // The socket does not block, so recv gives -1 once nothing is waiting and the loop ends. The
    // buffer is larger than any UDP payload, so no packet is cut short.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) >= 0;) packets.emplace_back(buf, static_cast<size_t>(n));
    return packets;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

unsigned Be16(const std::string& p, size_t at) {
  // The bytes are made unsigned before they are joined. Where char is signed, a low byte such as
  // 0x80 would otherwise widen to a negative number and set the upper bits as well.
  return static_cast<unsigned>(static_cast<unsigned char>(p[at])) << 8 | static_cast<unsigned char>(p[at + 1]);
}
uint32_t Be32(const std::string& p, size_t at) { return static_cast<uint32_t>(Be16(p, at)) << 16 | Be16(p, at + 2); }

// Decodes, despite the direction the name leaves open. Each digit adds 6 bits, and whenever 8 or
// more are held the oldest 8 become a byte: "TWFu" gives 19, 22, 5, 46 and so "Man".
std::string Base64(const std::string& text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    const auto v = digits.find(c);
    // Skips characters that are not digits, among them the = padding at the end.
    if (v == std::string::npos) continue;
    bits = bits << 6 | static_cast<unsigned>(v);
    // The condition has already added this digit's 6 bits to count. Taking 8 off gives the shift
    // that brings the oldest byte down; bits used earlier stay above it and are masked away.
    if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8) & 0xFF);
  }
  return out;
}

// H.264 over RTP (RFC 6184: single NAL units, STAP-A, FU-A) back to an Annex B stream.
std::string DepacketiseH264(const std::vector<std::string>& packets) {
  // The length is given because the text starts with zero bytes, where a plain C string would end.
  static const std::string start("\0\0\0\1", 4);
  std::string out;
  for (const auto& p : packets) {
    // Skips the fixed RTP header of 12 bytes. This holds for packets without contributing sources
    // or a header extension.
    const std::string payload = p.substr(12);
    const int type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) {
      out += start + payload;
    } else if (type == 24) {
      // Several NAL units follow the first byte, each behind its 16-bit size. A unit of 5 bytes
      // with its size at 1 puts the next size at 1 + 2 + 5 = 8.
      for (size_t at = 1; at + 2 <= payload.size();) {
        const unsigned size = Be16(payload, at);
        out += start + payload.substr(at + 2, size);
        at += 2 + size;
      }
    } else if (type == 28) {
      // The first fragment, marked by 0x80, has to restore the NAL header that was split up: the
      // top three bits come from byte 0 and the type from byte 1. 0x7C and 0x85 give 0x60 | 0x05 =
      // 0x65.
      if (payload[1] & 0x80) out += start + static_cast<char>((payload[0] & 0xE0) | (payload[1] & 0x1F));
      // Fragments are joined in the order given, so the packets must be complete and in sequence.
      out += payload.substr(2);
    }
  }
  return out;
}

// AAC over RTP (RFC 3640, AAC-hbr: 13-bit sizes and 3-bit indexes): the access units, one after another.
std::string DepacketiseAac(const std::vector<std::string>& packets) {
  std::string out;
  for (const auto& p : packets) {
    const std::string payload = p.substr(12);
    // The first two bytes give the length of the headers in bits, at 16 bits each. A value of 32
    // means two headers, and the data then starts at 2 + 2 * 2 = 6.
    const unsigned headers = Be16(payload, 0) / 16;
    size_t data = 2 + 2 * headers;
    for (unsigned i = 0; i < headers; ++i) {
      // Drops the 3-bit index and leaves the size in bytes: 0x0B98 >> 3 is 371.
      const unsigned size = Be16(payload, 2 + 2 * i) >> 3;
      out += payload.substr(data, size);
      data += size;
    }
  }
  return out;
}

// Returns what follows the key up to a semicolon or the end of the line, or an empty string when
// the key is missing. If nothing ends the value, the length becomes huge and substr stops at the
// end of the text.
std::string Field(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return text.substr(from, text.find_first_of(";\r\n", from) - from);
}

// Three seconds of 25 pictures a second and a tone, in decoding order with no reordering.
std::string BaselineClip() {
  return MakeMedia("baseline.mp4", std::string(kVideoIn) + kAudioIn +
                                       "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -c:a aac");
}

// The RTP writer with a Baseline clip's video on "Input 0" and its audio on "Input 1".
class RtpGraph : public StandInGraph {
 protected:
  // Returns null when the clip cannot be made or a connection fails, so callers check the result
  // before using it. The writer itself stays in filters_, and path keeps the clip's name for later
  // comparison.
  CComPtr<IQviRtpWriter> ConnectedWriter() {
    path = BaselineClip();
    if (path.empty()) return nullptr;
    auto src = AddSource(path);
    auto writer = Add(CLSID_QviRtpWriter, u"QVI RTP Writer");
    CComPtr<IQviRtpWriter> rtp;
    if (graph_->ConnectDirect(PinOf(src, MEDIATYPE_Video), Pin(writer, u"Input 0"), nullptr) != S_OK ||
        graph_->ConnectDirect(PinOf(src, MEDIATYPE_Audio), Pin(writer, u"Input 1"), nullptr) != S_OK)
      return nullptr;
    writer.QueryInterface(&rtp);
    return rtp;
  }
  std::string path;
};

// Follows the writer from its refusals through the SDP to the packets, then rebuilds both streams
// from what arrived and compares them with the source.
TEST_F(RtpGraph, WriterSendsStreamsThatDecodeAsTheSource) {
  CComPtr<IQviRtpWriter> rtp = ConnectedWriter();
  ASSERT_TRUE(rtp != nullptr);
  ULONG length = 0;
  EXPECT_EQ(E_FAIL, rtp->GetSdp(nullptr, &length));  // nothing to describe before Initialize
  EXPECT_EQ(E_FAIL, rtp->GetRtpStartupInfo(0, nullptr, nullptr, nullptr, 0));
  // An address without a port is refused, and so is one whose scheme is not rtp. Neither attempt
  // stops the valid one further down from succeeding.
  EXPECT_EQ(E_INVALIDARG, rtp->Initialize(u"rtp://127.0.0.1"));
  EXPECT_EQ(E_INVALIDARG, rtp->Initialize(u"file:///tmp/x"));
  UdpSink video, videoControl, audio, audioControl;
  // The client ports are set before Initialize; the SDP read afterwards has to name them and not
  // the 5004 of the address.
  ASSERT_EQ(S_OK, rtp->SetClientPort(0, video.port(), videoControl.port()));
  ASSERT_EQ(S_OK, rtp->SetClientPort(1, audio.port(), audioControl.port()));
  ASSERT_EQ(S_OK, rtp->SetMaxPacketSize(1200));
  ASSERT_EQ(S_OK, rtp->Initialize(u"rtp://127.0.0.1:5004"));

  // The first call has no buffer and yields the length needed; the second fills a string of
  // exactly that size.
  ASSERT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, rtp->GetSdp(nullptr, &length));
  std::string sdp(length, '\0');
  ASSERT_EQ(S_OK, rtp->GetSdp(sdp.data(), &length));
  ASSERT_EQ(sdp.size(), length);
  EXPECT_NE(std::string::npos, sdp.find("m=video " + std::to_string(video.port()) + " RTP/AVP 96")) << sdp;
  EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:96 H264/90000")) << sdp;
  EXPECT_NE(std::string::npos, sdp.find("m=audio " + std::to_string(audio.port()) + " RTP/AVP 97")) << sdp;
  EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:97 MPEG4-GENERIC/44100")) << sdp;

  ASSERT_EQ(S_OK, control_->Run());
  ASSERT_EQ(EC_COMPLETE, WaitEvent());
  ASSERT_EQ(S_OK, control_->Stop());
  // Loopback delivers each datagram inside sendto: everything sent is waiting now.
  const auto videoPackets = video.Drain();
  const auto audioPackets = audio.Drain();
  ASSERT_FALSE(videoPackets.empty());
  ASSERT_FALSE(audioPackets.empty());
  EXPECT_FALSE(videoControl.Drain().empty());  // sender reports, on the port above

  WORD sequence = 0;
  int64_t rtpTime = 0;
  DWORD ssrc = 0;
  ASSERT_EQ(S_OK, rtp->GetRtpStartupInfo(0, &sequence, &rtpTime, &ssrc, 0));
  // The startup info has to match the first packet sent, whose header holds the sequence number at
  // byte 2, the time stamp at 4 and the source identifier at 8.
  EXPECT_EQ(Be16(videoPackets[0], 2), sequence);
  EXPECT_EQ(Be32(videoPackets[0], 4), static_cast<uint32_t>(rtpTime));
  EXPECT_EQ(Be32(videoPackets[0], 8), ssrc);
  long frames = 0;
  for (size_t i = 0; i < videoPackets.size(); ++i) {
    const auto& p = videoPackets[i];
    // The limit given to SetMaxPacketSize covers the RTP header too, as p is the whole datagram.
    ASSERT_LE(p.size(), 1200u);
    // The low seven bits are the payload type that the SDP announced; the top bit of the same byte
    // is the marker counted below.
    EXPECT_EQ(96, p[1] & 0x7F);
    EXPECT_EQ(ssrc, Be32(p, 8));
    // Sequence numbers have 16 bits and wrap: starting from 65534, the packet with i = 3 carries
    // 65537 & 0xFFFF = 1.
    EXPECT_EQ((sequence + i) & 0xFFFF, Be16(p, 2));  // none lost, none out of order
    frames += (p[1] & 0x80) != 0;                    // the marker ends each picture
  }
  EXPECT_EQ(ProbeFrameCount(path, "v:0"), frames);

  // The pictures decode exactly as the source's, with the parameter sets the SDP carries.
  std::string annexB;
  const std::string sets = Field(sdp, "sprop-parameter-sets=");
  // Walks a list separated by commas, where min turns a missing comma into the end of the text.
  // For "AA,BB" the pieces start at 0 and 3, and at = 6 ends the loop.
  for (size_t at = 0; at <= sets.size();) {
    const auto comma = std::min(sets.find(',', at), sets.size());
    annexB += std::string("\0\0\0\1", 4) + Base64(sets.substr(at, comma - at));
    at = comma + 1;
  }
  // The parameter sets go first, since a decoder needs them before the first picture.
  annexB += DepacketiseH264(videoPackets);
  const std::string h264 = standin_test::WorkDir() + "/rtp.h264";
  // The temporary stream closes at the end of the statement, so the file is complete before ffmpeg
  // opens it.
  std::ofstream(h264, std::ios::binary) << annexB;
  const std::string a = standin_test::Run("ffmpeg -nostdin -v error -i '" + path +
                                          "' -map 0:v:0 -f rawvideo -pix_fmt yuv420p - | md5sum");
  const std::string b =
      standin_test::Run("ffmpeg -nostdin -v error -f h264 -i '" + h264 + "' -f rawvideo -pix_fmt yuv420p - | md5sum");
  EXPECT_EQ(a, b);
  // The audio access units are the source's, byte for byte.
  const std::string aac = standin_test::WorkDir() + "/rtp.aac";
  std::ofstream(aac, std::ios::binary) << DepacketiseAac(audioPackets);
  // Copies the packets out of the container without decoding or added framing, which is the form
  // DepacketiseAac returns.
  EXPECT_EQ(standin_test::Run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -c copy -f data - | md5sum"),
            standin_test::Run("md5sum < '" + aac + "'"));
}

// A reference clock the test moves: an advise fires once the time is set past it.
class ManualClock : public CUnknown, public IReferenceClock {
 public:
  ManualClock() : CUnknown("manual clock", nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetTime(REFERENCE_TIME* time) override {
    std::lock_guard<std::mutex> lock(mu_);
    *time = now_;
    return S_OK;
  }
  // Notes the event under its due time, base + stream, and returns at once; the caller then waits
  // on the event. Cookies start at 1.
  STDMETHODIMP AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT event, DWORD_PTR* cookie) override {
    std::lock_guard<std::mutex> lock(mu_);
    *cookie = ++next_;
    advises_[*cookie] = {base + stream, event};
    // A time that has already come fires here and is erased under the same lock, so WaitForWaiters
    // does not count it as a waiter.
    FireLocked();
    changed_.notify_all();
    return S_OK;
  }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP Unadvise(DWORD_PTR cookie) override {
    std::lock_guard<std::mutex> lock(mu_);
    // S_FALSE tells the caller that the advise has already fired or was never there.
    return advises_.erase(cookie) ? S_OK : S_FALSE;
  }
  // Fires what has come due before it returns. It has no need to notify changed_, because it can
  // only lower the number of waiters.
  void Set(REFERENCE_TIME time) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = time;
    FireLocked();
  }
  // Waits until every one of `streams` samples waits for a time later than now.
  bool WaitForWaiters(size_t streams) {
    std::unique_lock<std::mutex> lock(mu_);
    // Advises that have fired are gone from the map, so its size is the number still waiting for a
    // later time. Gives false after 60 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return advises_.size() >= streams; });
  }

 private:
  // The caller holds mu_. A due time equal to now_ counts as reached.
  void FireLocked() {
    for (auto it = advises_.begin(); it != advises_.end();) {
      if (it->second.first > now_) {
        ++it;
        continue;
      }
      CAMEvent::FromHandle(it->second.second)->Set();
      // erase returns the next entry, as the iterator to the removed one is no longer valid.
      it = advises_.erase(it);
    }
  }
  std::mutex mu_;
  std::condition_variable changed_;
  REFERENCE_TIME now_ = 0;
  DWORD_PTR next_ = 0;
  std::map<DWORD_PTR, std::pair<REFERENCE_TIME, HEVENT>> advises_;
};

// A ManualClock standing at 50 s, made the graph's clock (the graph holds it); null on failure.
ManualClock* SetManualClock(CComPtr<IGraphBuilder>& graph) {
  auto* clock = new ManualClock;
  // Takes the first reference to the new object. It ends with this function, after which the
  // graph's reference from SetSyncSource keeps the returned pointer valid.
  CComPtr<IReferenceClock> held(clock);
  CComPtr<IMediaFilter> mf;
  if (graph.QueryInterface(&mf) != S_OK || mf->SetSyncSource(held) != S_OK) return nullptr;
  // A graph run now has its stream time 0 at about 50 s, so a sample stamped 1 s falls due at
  // about 51 s.
  clock->Set(50 * kUnitsPerSecond);
  return clock;
}

// Pictures whose last packet (the marker) went out, by their RTP time stamps in seconds from
// the first packet's.
std::vector<double> SentPictureTimes(const std::vector<std::string>& packets, uint32_t first) {
  // The stamps tick 90000 times a second, and the unsigned subtraction stays right when they wrap:
  // 0x00000E00 less 0xFFFFFFF0 is 3600 ticks, or 0.04 s, one picture at 25 a second.
  std::vector<double> times;
  for (const auto& p : packets)
    if ((p[1] & 0x80) != 0) times.push_back(static_cast<double>(Be32(p, 4) - first) / 90000.0);
  return times;
}

// On a clock, the RTP writer sends each sample at its stream time: with the clock held at the
// run's start, nothing goes out; moved one second on, exactly the pictures of that second
// follow. Stop releases the samples that wait, unsent.
TEST_F(RtpGraph, WriterSendsInRealTimeOnTheClock) {
  CComPtr<IQviRtpWriter> rtp = ConnectedWriter();
  ASSERT_TRUE(rtp != nullptr);
  UdpSink video, videoControl, audio, audioControl;
  ASSERT_EQ(S_OK, rtp->SetClientPort(0, video.port(), videoControl.port()));
  ASSERT_EQ(S_OK, rtp->SetClientPort(1, audio.port(), audioControl.port()));
  ASSERT_EQ(S_OK, rtp->Initialize(u"rtp://127.0.0.1:5004"));
  // Replaces the missing clock from SetUp, and has to do so before Run for the writer to wait for
  // sample times.
  ManualClock* clock = SetManualClock(graph_);
  ASSERT_NE(clock, nullptr);

  ASSERT_EQ(S_OK, control_->Run());  // starts a little after 50 s (less than a picture)
  // Each stream waits with one sample at a time, so two waiters mean that both have stopped and
  // nothing more is on its way. The empty sockets below are then a sure result and not a matter of
  // timing.
  ASSERT_TRUE(clock->WaitForWaiters(2));
  EXPECT_TRUE(video.Drain().empty());
  EXPECT_TRUE(audio.Drain().empty());

  // Picture 25 is due at 51.00 s plus the small delay of the start, and picture 26 is due 40 ms
  // after it. 51.02 s lies half a picture further on, between the two.
  clock->Set(51 * kUnitsPerSecond + kUnitsPerSecond / 50);
  // Set has already removed the two advises that were due, so this cannot be met by the old
  // waiters.
  ASSERT_TRUE(clock->WaitForWaiters(2));  // both streams hold the first sample past that
  const auto sent = video.Drain();
  ASSERT_FALSE(sent.empty());
  const std::vector<double> times = SentPictureTimes(sent, Be32(sent[0], 4));
  ASSERT_EQ(times.size(), 26u);  // pictures 0 to 25: one second at 25 per second, both ends
  // Picture 25 is stamped 25 * 3600 = 90000 ticks after the first, which is 1.0 s.
  EXPECT_NEAR(times.back(), 1.0, 0.001);
  EXPECT_FALSE(audio.Drain().empty());

  ASSERT_EQ(S_OK, control_->Stop());
  // The samples that were waiting when Stop came must not have gone out as packets.
  EXPECT_TRUE(video.Drain().empty());
}

// The null renderer presents on the clock as the writer sends: nothing while the clock stands at
// the run's start, one second's pictures once it has moved a second on, and Stop releases the
// sample that waits.
TEST_F(StandInGraph, RendererPresentsOnTheClock) {
  const std::string path = BaselineClip();
  ASSERT_FALSE(path.empty());
  Recorder rec;
  auto src = AddSource(path);
  AddRenderer(&rec);
  // The renderer takes the compressed pictures straight from the source. One sample is one picture
  // and none are reordered, so the count below can be read as picture numbers.
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(src, MEDIATYPE_Video), Pin(filters_.back(), u"In"), nullptr));
  ManualClock* clock = SetManualClock(graph_);
  ASSERT_NE(clock, nullptr);

  ASSERT_EQ(S_OK, control_->Run());
  // A single stream is connected, so one waiter means that the renderer holds picture 0.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(0, Count(rec));

  clock->Set(51 * kUnitsPerSecond + kUnitsPerSecond / 50);
  // The renderer now waits with picture 26, so those before it have been recorded.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(26, Count(rec));  // pictures 0 to 25
  ASSERT_EQ(S_OK, control_->Stop());
  // The same count as before Stop shows that picture 26 was let go without being presented.
  EXPECT_EQ(26, Count(rec));
}

}  // namespace
