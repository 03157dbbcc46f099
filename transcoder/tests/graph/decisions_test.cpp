// The pure decisions of the graph's loaders over tables: bypass deciders on built format blocks
// (short blocks included), container sniffing, the decoder's resize and the subtitle answer head.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Profile.h"
#include "dshow/uuids.h"
#include "graph/DSTranscoder.h"
#include "graph/SingleSourceLoader.h"
#include "graph/SkipDecider.h"
#include "graph/SubtitleResponse.h"
#include "velmora/ExceptInfo.h"

namespace qvt {
namespace {

using qvi::xcoder::imp::CAudioSkipDecider;
using qvi::xcoder::imp::CVideoSkipDecider;

// Wraps one job fragment in the smallest profile used here, a single url source and a single job,
// so the tests reach their job with GetJob(0).
std::unique_ptr<CProfile> Job(const std::string& job) {
  const std::string xml = "<profile version=\"0\"><source capture=\"url\"><url>/a.mp4</url></source><job id=\"j\">" +
                          job + "</job></profile>";
  return std::make_unique<CProfile>(xml.data(), static_cast<int32_t>(xml.size()), nullptr);
}

// An H.264 type in an MPEG-2 video block (or a shorter block, to test the size checks).
CMediaType H264Type(uint32_t bitrate, double fps, int32_t w, int32_t h, uint32_t profile,
                    GUID subtype = MEDIASUBTYPE_AVC1, ULONG cut = 0) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  MPEG2VIDEOINFO info{};
  info.hdr.dwBitRate = bitrate;
  // The frame time is in 100 ns units, rounded to the nearest: 29.97 fps gives 333667 and 30 fps
  // gives 333333. An fps of 0 is stored as 0 instead of being divided by.
  info.hdr.AvgTimePerFrame = fps > 0 ? static_cast<REFERENCE_TIME>(10000000.0 / fps + 0.5) : 0;
  info.hdr.bmiHeader.biWidth = w;
  info.hdr.bmiHeader.biHeight = h;
  info.dwProfile = profile;
  info.cbSequenceHeader = 4;
  // The buffer holds the fixed part plus the 4 sequence header bytes declared in cbSequenceHeader.
  // Only the fixed part is copied in, so those 4 bytes stay zero.
  std::vector<uint8_t> block(kMpeg2VideoInfoFixed + 4);
  std::memcpy(block.data(), &info, kMpeg2VideoInfoFixed);
  // The declared header length stays 4 whatever the cut. A cut of 1 leaves 3 of the 4 header
  // bytes, while a cut of 40 drops all of them and the last 36 bytes of the fixed part.
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size() - cut));
  return mt;
}

// avg_bytes is bytes per second, so 16000 means 128000 bits, or 125 in units of 1024, the figure
// the audio case names use. The default size of 18 is a full WAVEFORMATEX, and a size of up to 20
// stays inside the local buffer.
CMediaType AacType(uint32_t avg_bytes, uint16_t channels, uint32_t rate, uint16_t tag = 0xFF, ULONG size = 18) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wf{};
  wf.wFormatTag = tag;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.nAvgBytesPerSec = avg_bytes;
  uint8_t bytes[20] = {};
  std::memcpy(bytes, &wf, sizeof wf);
  mt.SetFormat(bytes, size);
  return mt;
}

// The encoding profile is a variant, so std::visit picks the decider's overload by encoder type.
// That is why the same source can give true, false or an exception depending on the job's module.
bool SkipVideo(const CMediaType& mt, const CVideoProfile& v) {
  return std::visit(CVideoSkipDecider(mt, v, nullptr), v.GetEncodingProfile());
}
bool SkipAudio(const CMediaType& mt, const CAudioProfile& a) {
  return std::visit(CAudioSkipDecider(mt, a, nullptr), a.GetEncodingProfile());
}

std::string VideoJob(const std::string& fps, int w, int h, const std::string& profile, const std::string& kbps,
                     const std::string& module = "qviv4", const std::string& mode = "1") {
  std::string encode = "<encode codec=\"h.264\" module=\"" + module + "\"><profile>" + profile +
                       "</profile><rc><kbps>" + kbps + "</kbps></rc></encode>";
  // A width of 0 leaves the whole resize element out, which is how the "no box" case gets a job
  // without a size limit.
  std::string resize =
      w > 0 ? "<resize><width>" + std::to_string(w) + "</width><height>" + std::to_string(h) + "</height></resize>"
            : "";
  return "<video bypass_mode=\"" + mode + "\"><capture><fps>" + fps + "</fps>" + resize + "</capture>" + encode +
         "</video>";
}

// Many rows use a source bit rate of 1 because 0 means unknown and is refused even when the target
// is 0, that is, unlimited. With 1, the row's result depends on the limit it names. The bit rate
// has to be below the target: 4000000 passes for 8000 kbps but not for 4000. A missing resize box
// refuses the bypass instead of lifting the size limit.
TEST(VideoSkipDecider, Limits) {
  struct Case {
    const char* what;
    std::string job;
    CMediaType mt;
    bool skip;
  } cases[] = {
      {"within every limit", VideoJob("30", 1920, 1080, "main", "8000"), H264Type(4000000, 30, 1920, 1080, 77), true},
      {"high source, main target", VideoJob("30", 1920, 1080, "main", "8000"), H264Type(4000000, 30, 1920, 1080, 100),
       false},
      {"high source, high target", VideoJob("30", 1920, 1080, "high", "8000"), H264Type(4000000, 30, 1920, 1080, 100),
       true},
      {"equal bit rate", VideoJob("30", 1920, 1080, "main", "4000"), H264Type(4000000, 30, 1920, 1080, 66), false},
      {"target bit rate 0", VideoJob("30", 1920, 1080, "main", "0"), H264Type(90000000, 30, 1920, 1080, 66), true},
      {"no source bit rate", VideoJob("30", 1920, 1080, "main", "0"), H264Type(0, 30, 1920, 1080, 66), false},
      {"29.97 into 30", VideoJob("30", 1920, 1080, "main", "0"), H264Type(1, 29.97, 1920, 1080, 66), true},
      {"30.2 into 30", VideoJob("30", 1920, 1080, "main", "0"), H264Type(1, 30.2, 1920, 1080, 66), false},
      {"box too small", VideoJob("30", 1280, 720, "main", "0"), H264Type(1, 30, 1920, 1080, 66), false},
      {"no box", VideoJob("30", 0, 0, "main", "0"), H264Type(1, 30, 320, 240, 66), false},
      {"bypass mode 0", VideoJob("30", 1920, 1080, "main", "0", "qviv4", "0"), H264Type(1, 30, 320, 240, 66), false},
      {"H264 subtype", VideoJob("30", 1920, 1080, "main", "0"), H264Type(1, 30, 320, 240, 66, MEDIASUBTYPE_H264), true},
      {"not H.264", VideoJob("30", 1920, 1080, "main", "0"), H264Type(1, 30, 320, 240, 66, MEDIASUBTYPE_YV12), false},
      {"own encoder answers false", VideoJob("30", 1920, 1080, "main", "0", "qviv2"), H264Type(1, 30, 320, 240, 66),
       false},
      // A block cut inside its declared sequence header is not read.
      {"short block", VideoJob("30", 1920, 1080, "main", "0"), H264Type(1, 30, 320, 240, 66, MEDIASUBTYPE_AVC1, 1),
       false},
      {"block without header", VideoJob("30", 1920, 1080, "main", "0"),
       H264Type(1, 30, 320, 240, 66, MEDIASUBTYPE_AVC1, 40), false},
  };
  for (const auto& c : cases) {
    // The profile stays in a local so that it outlives the video profile reached through it during
    // the call.
    auto p = Job(c.job);
    EXPECT_EQ(SkipVideo(c.mt, *p->GetJob(0).GetVideoProfile()), c.skip) << c.what;
  }
  // 29.97 (the marker 1000) never passes through.
  auto marker =
      Job("<video bypass_mode=\"1\"><capture><fps>29.97</fps><resize><width>640</width><height>480</height>"
          "</resize></capture>" +
          std::string("<encode codec=\"h.264\" module=\"qviv4\"/></video>"));
  // The check applies only when the parser stores this rate as the marker 1000. The 320x240 source
  // fits the 640x480 box, so the size is no reason for the refusal.
  if (marker->GetJob(0).GetVideoProfile()->GetFrameRate() == 1000) {
    EXPECT_FALSE(SkipVideo(H264Type(1, 29.97, 320, 240, 66), *marker->GetJob(0).GetVideoProfile()));
  }
}

// Asking for bypass with this encoder is an error, not a quiet refusal. Mode 0 must still return
// false for the same encoder, so the mode has to be considered before the encoder is rejected.
TEST(VideoSkipDecider, OtherEncodersWithBypassThrow) {
  auto ipp = Job(VideoJob("30", 1920, 1080, "main", "0", "ipp"));
  EXPECT_THROW(SkipVideo(H264Type(1, 30, 320, 240, 66), *ipp->GetJob(0).GetVideoProfile()), CExceptInfo);
  auto off = Job(VideoJob("30", 1920, 1080, "main", "0", "ipp", "0"));
  EXPECT_FALSE(SkipVideo(H264Type(1, 30, 320, 240, 66), *off->GetJob(0).GetVideoProfile()));
}

// A sample rate or channel count of 0 in the job means no limit, but a source that reports a rate
// of 0 is still refused. The format tag must be 0xFF for the default module, while ipp accepts
// 0x1610 as well. A block of 17 bytes is one short of the wave format and is refused.
TEST(AudioSkipDecider, Limits) {
  auto job = [](const std::string& capture, const std::string& kbps, const std::string& module = "qvi") {
    return Job("<audio bypass_mode=\"1\"><capture>" + capture + "</capture><encode codec=\"aac-lc\" module=\"" +
               module + "\"><rc><kbps>" + kbps + "</kbps></rc></encode></audio>");
  };
  const std::string both = "<samplerate>48000</samplerate><channel>2</channel>";
  struct Case {
    const char* what;
    std::unique_ptr<CProfile> p;
    CMediaType mt;
    bool skip;
  } cases[] = {
      {"125 into 128", job(both, "128"), AacType(16000, 2, 48000), true},
      {"125 into 96", job(both, "96"), AacType(16000, 2, 48000), false},
      {"stereo into mono", job("<samplerate>48000</samplerate><channel>1</channel>", "128"), AacType(16000, 2, 48000),
       false},
      {"no limits", job("<samplerate>0</samplerate><channel>0</channel>", "128"), AacType(16000, 2, 48000), true},
      {"no rate info", job("<samplerate>0</samplerate><channel>0</channel>", "128"), AacType(16000, 2, 0), false},
      {"not raw AAC tag", job(both, "128"), AacType(16000, 2, 48000, 0x1610), false},
      {"ipp skips the tag test", job(both, "128", "ipp"), AacType(16000, 2, 48000, 0x1610), true},
      {"short wave format", job(both, "128"), AacType(16000, 2, 48000, 0xFF, 17), false},
  };
  for (auto& c : cases) EXPECT_EQ(SkipAudio(c.mt, *c.p->GetJob(0).GetAudioProfile()), c.skip) << c.what;
}

TEST(SourceSniffing, Signatures) {
  // Pads the signature with zeros to 256 bytes, so that a row tests the signature and not the
  // buffer length. The head must not be longer than size, as the copy has no bounds check.
  auto bytes = [](std::initializer_list<int> head, size_t size = 256) {
    std::vector<uint8_t> b(size);
    size_t i = 0;
    for (int v : head) b[i++] = static_cast<uint8_t>(v);
    return b;
  };
  // Writes the box size big-endian, then the type, then the brands. The size comes from the caller
  // and is not computed, so a row can declare a box that ends before its brands: with a size of 8
  // the 3gp4 brand lies outside the box and the answer is plain Mp4.
  auto ftyp = [](uint32_t size, std::vector<std::string> brands) {
    std::vector<uint8_t> b = {
        uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 'f', 't', 'y', 'p'};
    for (auto& s : brands) b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  using F = CSingleSourceLoader;
  // The avi and wave rows mix upper and lower case on purpose: both the RIFF tag and the form type
  // at offset 8 have to match in either case.
  struct Case {
    const char* what;
    std::vector<uint8_t> b;
    F::MediaFormat format;
  } cases[] = {
      {"asf", bytes({0x30, 0x26, 0xB2, 0x75}), F::Asf},
      {"flv", bytes({'F', 'L', 'V', 1}), F::Flv},
      {"mpg", bytes({0, 0, 1, 0xBA}), F::Mpg},
      {"mkv", bytes({0x1A, 0x45, 0xDF, 0xA3}), F::Mkv},
      {"avi", bytes({'r', 'i', 'f', 'f', 0, 0, 0, 0, 'A', 'V', 'I', ' '}), F::Avi},
      {"wave", bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'w', 'a', 'v', 'e'}), F::Wave},
      {"3gp4 brand", ftyp(24, {"isom", "\0\0\0\0", "3gp4", "mp41"}), F::ThreeGp},
      {"qt", ftyp(20, {"qt  ", "\0\0\0\0", "qt  "}), F::Qt},
      {"isom mp41", ftyp(24, {"isom", "\0\0\0\1", "isom", "mp41"}), F::Mp4},
      {"ftyp of 8", ftyp(8, {"3gp4"}), F::Mp4},
      {"ts",
       [] {
         // Transport stream packets are 188 bytes long, so a second sync byte is placed at 188.
         // One 0x47 is not enough, as the 100-byte row shows: it has no room for the second and
         // stays Unknown.
         auto b = std::vector<uint8_t>(400);
         b[0] = b[188] = 0x47;
         return b;
       }(),
       F::Ts},
      {"short 0x47", bytes({0x47}, 100), F::Unknown},
      {"nothing", bytes({1, 2, 3, 4}), F::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(F::SniffMediaFormat(c.b.data(), c.b.size()), c.format) << c.what;
  // Unknown has no name, so a caller must test for null before using the result as a string.
  EXPECT_EQ(F::FormatName(F::Unknown), nullptr);
  EXPECT_STREQ(F::FormatName(F::ThreeGp), "3gp");
}

// The picture is scaled to fit the box with its aspect kept: 1920x1080 into 640x480 gives 640x360.
// Sizes come out even, so 1278x718 into a box 639 wide halves to 639x359 and becomes 640x360, one
// pixel wider than the box.
TEST(DecoderResize, Table) {
  struct Case {
    // A box of 0x0 sets no size limit; the result then depends only on the bound and the shown
    // width.
    int32_t box_w, box_h;
    // Stops enlargement to the box, but not the widening to square pixels: 720x576 shown at 768
    // still becomes 768x576.
    bool no_upscale;
    // 1 rounds down to a multiple of 16 and 2 rounds up: 1366 becomes 1360 or 1376, while 768 is
    // already a multiple and stays.
    int32_t bound;
    uint32_t src_w, src_h;
    // An expected 0x0 means that no resize is needed, not an empty picture.
    int32_t w, h;
    uint32_t shown_w = 0;  // the width the picture is shown at; 0: as coded
  } cases[] = {
      {640, 480, false, 0, 1920, 1080, 640, 360},
      {1280, 720, false, 0, 1280, 720, 0, 0},
      {1280, 1280, true, 0, 640, 360, 0, 0},
      {1280, 1280, false, 0, 640, 360, 1280, 720},
      {0, 0, false, 1, 1366, 768, 1360, 768},
      {0, 0, false, 2, 1366, 768, 1376, 768},
      {639, 1000, false, 0, 1278, 718, 640, 360},
      // 720x576 shown at 4:3: the display aspect fills the box, pixels come out square.
      {1280, 720, false, 0, 720, 576, 960, 720, 768},
      {0, 0, false, 0, 720, 576, 768, 576, 768},
      {768, 576, false, 0, 720, 576, 768, 576, 768},
      {1920, 1080, true, 0, 720, 576, 768, 576, 768},
      {0, 0, false, 1, 720, 576, 768, 576, 768},
      {640, 480, false, 0, 720, 576, 640, 480, 768},
      // Anamorphic wide: 1440x1080 shown at 16:9.
      {1280, 720, false, 0, 1440, 1080, 1280, 720, 1920},
  };
  for (const auto& c : cases) {
    CVideoProfile::Resize r;
    r.m_size = {c.box_w, c.box_h};
    r.m_disable_upscaling = c.no_upscale;
    r.m_bound = c.bound;
    // The shown height is always the coded one, so the display aspect changes only the width. For
    // 720x576 shown at 768, the box 1280x720 gives a scale of 1.25 and a result of 960x720.
    // Without a shown width both values are passed as 0.
    const auto actual = ComputeDecoderResize(r, c.src_w, c.src_h, nullptr, c.shown_w, c.shown_w ? c.src_h : 0);
    EXPECT_EQ(actual.m_size.cx, c.w) << c.src_w << "x" << c.src_h << " into " << c.box_w << "x" << c.box_h;
    EXPECT_EQ(actual.m_size.cy, c.h) << c.src_w << "x" << c.src_h << " into " << c.box_w << "x" << c.box_h;
  }
}

// The height is kept and the width follows from the aspect: 576 * 4 / 3 = 768 and 576 * 16 / 9 =
// 1024. An absent or implausible aspect falls back to the coded width; 100:1 would otherwise give
// 57600.
TEST(DecoderResize, ShownWidth) {
  EXPECT_EQ(ShownWidth(720, 576, 4, 3), 768u);
  EXPECT_EQ(ShownWidth(720, 576, 16, 9), 1024u);
  EXPECT_EQ(ShownWidth(1920, 1080, 16, 9), 1920u);
  EXPECT_EQ(ShownWidth(720, 576, 0, 0), 720u);    // none declared
  EXPECT_EQ(ShownWidth(720, 576, 100, 1), 720u);  // no pixel is that wide
  EXPECT_EQ(ShownWidth(720, 576, 1, 100), 720u);
}

// The total is the number after the slash in Content-Range, and the header name matches in any
// case. A total of 0 stands for none given, so it can't be told apart from a real 0.
TEST(SubtitleResponseHead, FieldsAndSplits) {
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\nServer: t\r\nContent-RANGE: bytes 0-1/1234\r\nContent-Length: 2\r\n\r\n";
  auto h = ParseSubtitleResponseHead(head);
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(h.status, 206u);
  EXPECT_EQ(h.total, 1234);
  EXPECT_EQ(h.content_length, 2u);
  // Every cut of the head parses without reading past it; only the whole one has the total.
  for (size_t n = 0; n < head.size(); ++n) {
    try {
      // The view ends at n but the rest of the head still follows in memory. A parser that ignored
      // the view's length would find the real total there, and the check for 0 would catch it.
      auto part = ParseSubtitleResponseHead(std::string_view(head.data(), n));
      // Up to this length the cut holds at most the slash and no digit of the total. From the next
      // length on, a partial number such as 1 or 12 is a legitimate result, so nothing is
      // asserted.
      if (n <= head.find("/1234") + 1) {
        EXPECT_EQ(part.total, 0) << n;
      }
    } catch (const std::invalid_argument&) {
      // "bytes 0-1/12" cut inside the number is still a number; "/" alone is not
    }
  }
  EXPECT_EQ(ParseSubtitleResponseHead("HTTP/1.1 200 OK\r\n\r\n").total, 0);
  EXPECT_FALSE(ParseSubtitleResponseHead("ICY 200 OK\r\n\r\n").valid);
  // A bad status line is reported through valid, without an exception.
  EXPECT_FALSE(ParseSubtitleResponseHead("HTTP/1.1 abc\r\n\r\n").valid);
  // A blank before the colon is another header name.
  EXPECT_EQ(ParseSubtitleResponseHead("HTTP/1.1 206 x\r\nContent-Range : bytes 0-1/9\r\n\r\n").total, 0);
  // A total that is present but not a number throws instead of reading as 0, so callers must be
  // ready for std::invalid_argument as well as for valid being false.
  EXPECT_THROW(ParseSubtitleResponseHead("HTTP/1.1 206 x\r\nContent-Range: bytes 0-1/nine\r\n\r\n"),
               std::invalid_argument);
}

}  // namespace
}  // namespace qvt
