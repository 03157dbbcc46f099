// The H.264 encoder filter in real graphs: stand-in source and decoder of an ffmpeg-made MP4,
// our filter, and the TS writer's file (or a sink that holds deliveries back). ffprobe and ffmpeg
// read what comes out; the picture quality must equal the encoder core's alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "filter_harness.h"
#include "h264enc/H264Encoder.h"
#include "peer_checks.h"
#include "standin_graph.h"
#include "tswriter/tovalen.h"

using namespace tswriter_test;
using encoder_peer::Graph;

namespace {

// These must agree with the size, rate and duration spelled out in kClip: 25 frames/s for 2 s
// gives the 50 frames. CoreAlone and PsnrY cut raw files into pictures by this size.
constexpr int kWidth = 320, kHeight = 240, kFrames = 50;
constexpr int kBitrate = 800000;
const char kClip[] = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p -g 25 -an";

// A file that cannot be opened reads as an empty vector, which then shows up in PsnrY as a size
// mismatch.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// PSNR of the luma over all frames of two raw 4:2:0 files of the same frame count.
double PsnrY(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int height) {
  // One 4:2:0 picture is the luma plane plus two quarter-size chroma planes: for 320x240, 76800
  // luma bytes out of 115200. The outer loop steps by whole pictures and the inner one stops
  // before the chroma.
  const size_t frame = static_cast<size_t>(width * height * 3 / 2), luma = static_cast<size_t>(width * height);
  EXPECT_EQ(a.size(), b.size());
  double sse = 0;
  size_t n = 0;
  // The shorter file sets the end, so unequal sizes fail the check above without reading past
  // either buffer.
  for (size_t f = 0; f + frame <= std::min(a.size(), b.size()); f += frame) {
    for (size_t k = 0; k < luma; ++k) {
      const double d = static_cast<double>(a[f + k]) - b[f + k];
      sse += d * d;
    }
    n += luma;
  }
  // No whole picture to compare gives 0 dB, which fails the caller's lower bound.
  if (n == 0) return 0;
  const double mse = sse / static_cast<double>(n);
  // Identical pictures would divide by zero, so they get a fixed 99 dB. Otherwise a mean squared
  // error of 65.025, for example, gives 10 * log10(65025 / 65.025) = 30 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns what ffmpeg printed, not its exit status: stderr is folded into the output, so an empty
// string means it reported no error.
std::string Decode(const std::string& in, const std::string& out) {
  return Shell("ffmpeg -hide_banner -v error -y -i '" + in + "' -f rawvideo -pix_fmt yuv420p '" + out + "' 2>&1").out;
}

// Our encoder core alone on the reference frames, at the settings the filter gives it.
std::vector<uint8_t> CoreAlone(const std::vector<uint8_t>& frames) {
  using namespace marvolt;
  // The callback is a plain function pointer and its lambda can capture nothing, so the collected
  // pictures are reached through the user pointer passed with each encode call.
  struct Collect {
    std::vector<std::vector<uint8_t>> pictures;
  } collect;
  brolH264Param p{};
  p.cbr_flag = 1;
  p.num_ref_frames = 1;
  p.start_code = 1;
  p.fps = 25.0;
  p.width = kWidth;
  p.height = kHeight;
  p.idr_interval = 25;
  p.bps = kBitrate;
  p.num_of_thread = 1;
  p.csp = H264_CSP_I420;
  p.callback = [](brolH264Output* out, void* user) {
    // Copies the bytes, so the collected picture does not depend on the encoder's buffer
    // afterwards.
    static_cast<Collect*>(user)->pictures.emplace_back(out->buf, out->buf + out->size);
  };
  EXPECT_EQ(brolH264EncodeInit(&p), H264_ENCODE_OK);
  std::vector<uint8_t> stream(4096);
  p.out_buf = stream.data();
  brolH264EncodeSeqPara(&p);
  std::vector<uint8_t> pps(4096);
  // The SPS length is saved here because writing the PPS sets out_len anew. The stream is then cut
  // to that length and the PPS appended, so both sets stand before the first picture.
  size_t length = p.out_len;
  p.out_buf = pps.data();
  brolH264EncodePicPara(&p);
  stream.resize(length);
  stream.insert(stream.end(), pps.begin(), pps.begin() + p.out_len);
  const size_t frame = static_cast<size_t>(kWidth * kHeight * 3 / 2);
  // One output buffer per picture, all alive until the encoder is closed, so no picture is written
  // over another that the callback has yet to hand out.
  std::vector<std::vector<uint8_t>> buffers(frames.size() / frame, std::vector<uint8_t>(frame));
  for (size_t i = 0; i < buffers.size(); ++i) {
    p.input = const_cast<uint8_t*>(frames.data() + i * frame);
    p.out_buf = buffers[i].data();
    p.out_size = static_cast<unsigned>(frame);
    // Times are in 100 ns units: 400000 is 40 ms, one frame at 25 frames/s, so the last of 50
    // pictures is at 19600000, or 1.96 s.
    p.pts = static_cast<int64_t>(i) * 400000;
    p.frame_flag = 1;
    EXPECT_EQ(brolH264Encode(&p, i % 25 == 0, &collect), H264_ENCODE_OK);
  }
  // Drains the encoder before it closes; the pictures are read only after both calls, when the
  // callback has delivered them.
  brolH264EncodeLast(&p);
  brolH264EncodeClose(&p);
  for (const auto& picture : collect.pictures) stream.insert(stream.end(), picture.begin(), picture.end());
  return stream;
}

// Times are in seconds, in the order ffprobe lists the frames; both stay 0 when count is 0.
struct FrameInfo {
  int count = 0;
  double first = 0, last = 0;
};

FrameInfo ProbeFrames(const std::string& path) {
  FrameInfo info;
  const ShellResult r =
      Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + path + "'");
  // One line per frame. The last line may lack its newline, and blank lines are not counted. A
  // time that is not a number becomes 0 but its frame still counts, so the count holds for raw
  // streams without timestamps.
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? r.out.size() : end + 1;
    if (line.empty()) continue;
    const double t = std::atof(line.c_str());
    if (info.count == 0) info.first = t;
    info.last = t;
    ++info.count;
  }
  return info;
}

// Decodes the whole file and discards the pictures; an empty result means ffmpeg printed nothing
// at warning level or above.
std::string Warnings(const std::string& path) {
  return Shell("ffmpeg -hide_banner -v warning -xerror -i '" + path + "' -f null - 2>&1").out;
}

// The name becomes the test's suffix, so it may hold only letters, digits and underscores.
struct InputCase {
  const char* name;
  const GUID* subtype;
};
const InputCase kInputs[] = {{"yv12", &MEDIASUBTYPE_YV12}, {"yuy2", &MEDIASUBTYPE_YUY2}};

class MarvoltToTs : public ::testing::TestWithParam<InputCase> {};

TEST_P(MarvoltToTs, PeersReadEveryFrameAtTheCoreQuality) {
  TempDir dir;
  const std::string in = dir.path + "/in.mp4", out = dir.path + "/out.ts";
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y " + std::string(kClip) + " '" + in + "' 2>&1").status, 0);
  ASSERT_EQ(Marvolt_DllRegisterServer(), S_OK);
  {
    // The graph lives in its own block: its destructor stops it and removes the filters, which
    // closes the writer's file before ffprobe reads it. The filter pointers are declared after it
    // and so are released first.
    Graph g;
    CComPtr<IBaseFilter> source = g.AddSource(in);
    CComPtr<IBaseFilter> decoder = g.Add(CLSID_FfdshowVideoDecoder, u"decoder");
    CComPtr<IBaseFilter> encoder = g.Add(CLSID_Marvolt, u"encoder");
    CComPtr<IBaseFilter> writer = g.AddTsWriter(out);
    CComPtr<IMarvolt> settings;
    ASSERT_EQ(encoder.QueryInterface(&settings), S_OK);
    // Has to come before the encoder's input is connected: connecting opens the encoder, and the
    // bitrate is refused from then on.
    ASSERT_EQ(settings->SetBitrate(kBitrate), S_OK);
    ASSERT_EQ(g.Connect(source, u"Video", decoder, u"In"), S_OK);
    // Only the major type and subtype are set. That forces the decoder to the input format under
    // test and leaves size and rate for the pins to settle.
    CMediaType partial;
    partial.InitMediaType();
    partial.SetType(&MEDIATYPE_Video);
    partial.SetSubtype(GetParam().subtype);
    ASSERT_EQ(g.Connect(decoder, u"Out", encoder, u"In", &partial), S_OK);
    ASSERT_EQ(g.Connect(encoder, u"Out", writer, u"In 0"), S_OK);
    ASSERT_TRUE(Graph::InitializeTsWriter(writer));
    ASSERT_TRUE(g.RunToCompletion());
  }
  const FrameInfo frames = ProbeFrames(out);
  EXPECT_EQ(frames.count, kFrames);
  // From first to last frame there are 49 steps of 40 ms, 1.96 s. Taking the difference leaves out
  // any start offset in the transport stream.
  EXPECT_NEAR(frames.last - frames.first, (kFrames - 1) / 25.0, 0.002);
  EXPECT_EQ(Warnings(out), "");

  const std::string ref = dir.path + "/ref.yuv", ours = dir.path + "/ours.yuv", core = dir.path + "/core.yuv";
  // The reference is the decoded clip, the same pictures the filter is fed, so the loss from
  // making the clip does not count against either encoder.
  ASSERT_EQ(Decode(in, ref), "");
  ASSERT_EQ(Decode(out, ours), "");
  const std::vector<uint8_t> reference = ReadAll(ref);
  WriteAll(dir.path + "/core.h264", CoreAlone(reference));
  ASSERT_EQ(Decode(dir.path + "/core.h264", core), "");
  const double psnrFilter = PsnrY(reference, ReadAll(ours), kWidth, kHeight);
  const double psnrCore = PsnrY(reference, ReadAll(core), kWidth, kHeight);
  std::printf("QUALITY %s PSNR-Y filter %.3f dB core %.3f dB\n", GetParam().name, psnrFilter, psnrCore);
  // The floor catches a result that is bad in both paths; the comparison below catches loss added
  // by the filter, such as wrong planes or a wrong setting.
  EXPECT_GT(psnrFilter, 30.0);
  EXPECT_NEAR(psnrFilter, psnrCore, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Inputs, MarvoltToTs, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

// A seek while the encoder's output waits on a full downstream: the graph's flush must get
// through, and the stream after it must start with an IDR picture and decode whole.
TEST(MarvoltSeek, SeekInTheMiddleOfARun) {
  TempDir dir;
  const std::string in = dir.path + "/in.mp4";
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v "
                  "libx264 -pix_fmt yuv420p -g 25 -an '" +
                  in + "' 2>&1")
                .status,
            0);
  ASSERT_EQ(Marvolt_DllRegisterServer(), S_OK);
  auto* sinkFilter = new marvolt_test::SinkFilter();
  std::vector<uint8_t> stream;
  {
    Graph g;
    CComPtr<IBaseFilter> source = g.AddSource(in);
    CComPtr<IBaseFilter> decoder = g.Add(CLSID_FfdshowVideoDecoder, u"decoder");
    CComPtr<IBaseFilter> encoder = g.Add(CLSID_Marvolt, u"encoder");
    ASSERT_EQ(g.graph->AddFilter(sinkFilter, u"sink"), S_OK);
    g.filters.push_back(CComPtr<IBaseFilter>(sinkFilter));
    ASSERT_EQ(g.Connect(source, u"Video", decoder, u"In"), S_OK);
    ASSERT_EQ(g.Connect(decoder, u"Out", encoder, u"In"), S_OK);
    ASSERT_EQ(g.Connect(encoder, u"Out", sinkFilter, u"In"), S_OK);
    marvolt_test::SinkPin& pin = sinkFilter->pin;
    // Held before the run starts, so the very first delivery blocks and the seek cannot arrive
    // while the output is flowing.
    pin.Hold(true);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(pin.WaitUntil([](marvolt_test::SinkPin& p) { return p.Waiting() == 1; }));
    // 2 s in 100 ns units, half of the 4 s clip: 50 of its 100 frames lie from there to the end.
    LONGLONG target = 20000000;
    // Called while the sink still holds the delivery. The hold is lifted only afterwards, so it is
    // the flush that has to free the encoder's output thread.
    ASSERT_EQ(g.seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    pin.Hold(false);
    LONG code = 0;
    // Waits at most two minutes, so a stream that stalls after the seek fails the test instead of
    // hanging it.
    ASSERT_EQ(g.events->WaitForCompletion(120000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    g.control->Stop();

    const std::vector<marvolt_test::Received> got = pin.Take();
    // From the key frame at or before 2 s to the end: 50 frames and at most one GOP more.
    EXPECT_GE(got.size(), 50u);
    EXPECT_LE(got.size(), 75u);
    ASSERT_FALSE(got.empty());
    // The first NAL unit is the IDR slice itself, with no parameter sets before it; they are
    // therefore taken from the output type below to make a decodable file.
    EXPECT_EQ(marvolt_test::NalTypes(got[0].data)[0], 5);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].start, got[i - 1].start) << i;
    // Parameter sets of the output type, then the pictures.
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(Graph::Pin(encoder, u"Out")->ConnectionMediaType(&mt), S_OK);
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
    // Points into the format block of mt, so mt may be freed only after the loop has copied the
    // sets.
    const BYTE* seq = reinterpret_cast<const BYTE*>(info->dwSequenceHeader);
    for (size_t at = 0; at + 2 < info->cbSequenceHeader;) {
      // Each set has a two-byte big-endian length in front, which is swapped for a start code.
      // With bytes 0 and 10, n is 10 and the next set begins 12 bytes on.
      const size_t n = static_cast<size_t>(seq[at] << 8 | seq[at + 1]);
      stream.insert(stream.end(), {0, 0, 0, 1});
      stream.insert(stream.end(), seq + at + 2, seq + at + 2 + n);
      at += 2 + n;
    }
    FreeMediaType(mt);
    for (const auto& r : got) stream.insert(stream.end(), r.data.begin(), r.data.end());
    // The lambda writes the file before probing it, and the check after the block reads the same
    // file. Equal counts mean each delivered sample decoded to one frame.
    EXPECT_EQ(static_cast<int>(got.size()), [&] {
      WriteAll(dir.path + "/after_seek.h264", stream);
      return ProbeFrames(dir.path + "/after_seek.h264").count;
    }());
  }
  // The test's own reference goes last, after the graph has removed the sink and dropped its
  // references; pin is part of the filter and is gone with it.
  sinkFilter->NonDelegatingRelease();
  EXPECT_EQ(Warnings(dir.path + "/after_seek.h264"), "");
}

}  // namespace
