// DLNA media format profiles of video files (IEC 62481-2), chosen from what the file holds: the
// container, the codecs, the H.264 profile and level, the picture size and rate, the audio. A
// file that no row fits exactly gets no profile name: a renderer that trusts a wrong one may
// refuse the file.
extern "C" {
#include <libavformat/avformat.h>
}
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "Internal.h"

namespace {

constexpr int kBaseline = 66, kMain = 77, kHigh = 100;

struct Size {
  int w, h;
};

bool Is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

bool Near(double fps, double wanted) { return fps > 0 && std::fabs(fps - wanted) < 0.01; }

// Baseline as DLNA's BL profiles take it: constrained (constraint_set1_flag, ISO/IEC 14496-10
// 7.4.2.1.1), which every Main decoder also plays.
bool ConstrainedBaseline(const VideoFacts& f) { return f.avcProfile == kBaseline && (f.avcConstraints & 0x40) != 0; }
bool MainCompatible(const VideoFacts& f) { return f.avcProfile == kMain || ConstrainedBaseline(f); }
bool HighCompatible(const VideoFacts& f) { return f.avcProfile == kHigh || MainCompatible(f); }

bool AacUpTo(const VideoFacts& f, int channels) {
  return Is(f.acodec, "aac") && f.channels >= 1 && f.channels <= channels;
}
bool BitrateAtMost(const VideoFacts& f, long long bits) { return f.bitrate > 0 && f.bitrate <= bits; }
bool OneOf(const VideoFacts& f, std::initializer_list<Size> sizes) {
  for (const Size& s : sizes)
    if (f.width == s.w && f.height == s.h) return true;
  return false;
}

const char* Mp4Avc(const VideoFacts& f) {
  if (f.avcLevel <= 0) return nullptr;
  const bool cif = f.width <= 352 && f.height <= 288;
  const bool sd = f.width <= 720 && f.height <= 576;
  if (ConstrainedBaseline(f) && cif && f.avcLevel <= 12 && f.fps <= 15.01 && AacUpTo(f, 2) && BitrateAtMost(f, 520000))
    return "AVC_MP4_BL_CIF15_AAC_520";
  if (ConstrainedBaseline(f) && cif && f.avcLevel <= 20 && f.fps <= 30.01 && AacUpTo(f, 2) && BitrateAtMost(f, 940000))
    return "AVC_MP4_BL_CIF30_AAC_940";
  if (ConstrainedBaseline(f) && sd && f.avcLevel <= 30 && AacUpTo(f, 2)) return "AVC_MP4_BL_L3L_SD_AAC";
  if (MainCompatible(f) && sd && f.avcLevel <= 30 && AacUpTo(f, 6)) return "AVC_MP4_MP_SD_AAC_MULT5";
  if (MainCompatible(f) && OneOf(f, {{1280, 720}}) && f.avcLevel <= 31 && AacUpTo(f, 2))
    return "AVC_MP4_MP_HD_720p_AAC";
  if (MainCompatible(f) && OneOf(f, {{1920, 1080}, {1440, 1080}}) && f.avcLevel <= 40 && AacUpTo(f, 2))
    return "AVC_MP4_MP_HD_1080i_AAC";
  if (HighCompatible(f) && OneOf(f, {{1920, 1080}, {1440, 1080}, {1280, 720}}) && f.avcLevel <= 40 && AacUpTo(f, 2))
    return "AVC_MP4_HP_HD_AAC";
  return nullptr;
}

// MPEG-2 program streams of DVD-like video: MP@ML pictures of the TV system's sizes and rates,
// with AC-3, MPEG-1 Layer II or LPCM audio.
const char* ProgramStream(const VideoFacts& f) {
  const bool audio = Is(f.acodec, "ac3") || (Is(f.acodec, "mp2") && f.channels <= 2) || Is(f.acodec, "pcm_dvd");
  if (!audio) return nullptr;
  if (Is(f.vcodec, "mpeg2video")) {
    if ((Near(f.fps, 30000.0 / 1001) || Near(f.fps, 24000.0 / 1001)) &&
        OneOf(f, {{720, 480}, {704, 480}, {544, 480}, {480, 480}, {352, 480}, {352, 240}}))
      return "MPEG_PS_NTSC";
    if (Near(f.fps, 25) && OneOf(f, {{720, 576}, {704, 576}, {544, 576}, {480, 576}, {352, 576}, {352, 288}}))
      return "MPEG_PS_PAL";
    return nullptr;
  }
  if (Is(f.vcodec, "mpeg1video") && Is(f.acodec, "mp2") &&
      ((Near(f.fps, 30000.0 / 1001) && OneOf(f, {{352, 240}})) || (Near(f.fps, 25) && OneOf(f, {{352, 288}}))))
    return "MPEG1";
  return nullptr;
}

// Windows Media Video 9 Main profile at medium level with Windows Media Audio.
const char* WindowsMedia(const VideoFacts& f) {
  if (Is(f.vcodec, "wmv3") && f.width <= 720 && f.height <= 576 && (Is(f.acodec, "wmav1") || Is(f.acodec, "wmav2")) &&
      f.channels <= 2)
    return "WMVMED_BASE";
  return nullptr;
}

}  // namespace

const char* VideoProfileName(const VideoFacts* f) {
  if (f == nullptr || f->upperExtension == nullptr || f->vcodec == nullptr) return nullptr;
  const char* ext = f->upperExtension;
  if ((Is(ext, "MP4") || Is(ext, "M4V")) && Is(f->vcodec, "h264")) return Mp4Avc(*f);
  if (Is(ext, "MPG") || Is(ext, "MPEG")) return Is(f->container, "mpeg") ? ProgramStream(*f) : nullptr;
  if (Is(ext, "WMV")) return Is(f->container, "asf") ? WindowsMedia(*f) : nullptr;
  return nullptr;
}

int ParseAvcConfig(const unsigned char* bytes, int size, int* profile, int* constraints, int* level) {
  // AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1): configurationVersion 1, then
  // AVCProfileIndication, profile_compatibility, AVCLevelIndication.
  if (bytes == nullptr || size < 4 || bytes[0] != 1) return 0;
  *profile = bytes[1];
  *constraints = bytes[2];
  *level = bytes[3];
  return 1;
}

namespace {

// libavformat is opened when a video's header is first read and let go after the scan, not
// linked: with it the process maps the 160-odd libraries Debian's FFmpeg is built with. While
// the metadata library's analysis has them loaded (it analyses each new file just before it is
// built), opening it again only counts a reference.
struct AvFormat {
  std::mutex mu;
  void* handle = nullptr;
  decltype(&avformat_open_input) open = nullptr;
  decltype(&avformat_close_input) close = nullptr;

  bool Load() {  // with mu held
    if (handle) return true;
    handle = dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "avformat_open_input"));
    close = reinterpret_cast<decltype(close)>(dlsym(handle, "avformat_close_input"));
    if (open && close) return true;
    Unload();
    return false;
  }
  void Unload() {  // with mu held
    if (handle) dlclose(handle);
    handle = nullptr;
    open = nullptr;
    close = nullptr;
  }
};

AvFormat& Av() {
  static AvFormat* av = new AvFormat();  // left for threads that outlive static destruction
  return *av;
}

}  // namespace

namespace dunmere {
void ReleaseAvFormat() {
  AvFormat& av = Av();
  std::lock_guard<std::mutex> lock(av.mu);
  av.Unload();
}
}  // namespace dunmere

int ReadAvcConfig(const char* path, int* profile, int* constraints, int* level) {
  if (path == nullptr) return 0;
  AvFormat& av = Av();
  std::lock_guard<std::mutex> lock(av.mu);  // also keeps the library while it is used
  if (!av.Load()) return 0;
  AVFormatContext* ctx = nullptr;
  if (av.open(&ctx, path, nullptr, nullptr) != 0) return 0;
  int found = 0;
  // The header alone names the decoder configuration of an MP4 track; no frame is read.
  for (unsigned i = 0; i < ctx->nb_streams && !found; ++i) {
    const AVCodecParameters* p = ctx->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->codec_id == AV_CODEC_ID_H264 &&
        !(ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      found = ParseAvcConfig(p->extradata, p->extradata_size, profile, constraints, level);
  }
  av.close(&ctx);
  return found;
}
