// Decoding one picture at a position and encoding it as JPEG. All state of a call lives in one
// context that the clean-up releases, so an ended or cancelled call leaves nothing behind.
#include <gd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ganthorp/KeyFrameCore.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace ganthorp {

namespace {

using Clock = std::chrono::steady_clock;

// A call that runs longer than this fails its next decode step.
constexpr auto kWatchdog = std::chrono::milliseconds(10000);
// Packets in a row without a picture before a decode step gives up.
constexpr int kMaxPacketsWithoutPicture = 1000;
// Probe results that mean the stream information is unusable.
constexpr int kRefusedProbeResults[] = {26, 62, 63, 69, 75};

enum class Mode { First, AfterSeek };
enum class Step { Picture, Failed, Ended };

struct Context {
  Clock::time_point start;
  const std::atomic<bool>* cancel = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* rgb = nullptr;
  uint8_t* rgbBuffer = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* packet = nullptr;
  int stream = -1;
  // Decode statistics: completed steps, mean pictures per step, key-only switch.
  int steps = 0;
  double mean = 0;
  bool keyOnly = false;

  bool Stopped() const {
    return (cancel && cancel->load(std::memory_order_relaxed)) || Clock::now() - start > kWatchdog;
  }

  ~Context() {
    sws_freeContext(sws);
    av_free(rgbBuffer);
    av_frame_free(&rgb);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
};

int Interrupt(void* opaque) { return static_cast<Context*>(opaque)->Stopped() ? 1 : 0; }

bool ContainsWmv(const char* name) { return name && (std::strstr(name, ".wmv") || std::strstr(name, ".WMV")); }

// Rotation of the display matrix in quarter turns clockwise (0 to 3).
int QuarterTurns(const AVStream* st) {
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!m) return 0;
  const double theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (std::isnan(theta)) return 0;
  long turns = std::lround(theta / 90.0) % 4;
  if (turns < 0) turns += 4;
  return static_cast<int>(turns);
}

// One decode step: reads packets until a picture comes out (after a seek: a key or I picture).
Step Decode(Context& c, Mode mode, bool reset) {
  if (reset) {
    c.steps = 0;
    c.mean = 0;
    c.keyOnly = false;
  }
  int pictures = 0;
  int withoutPicture = 0;
  bool done = false;
  while (!done) {
    if (c.Stopped()) return Step::Failed;
    const int r = av_read_frame(c.fmt, c.packet);
    if (r < 0) return avio_feof(c.fmt->pb) ? Step::Failed : Step::Ended;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> hold(c.packet, av_packet_unref);
    if (c.packet->stream_index != c.stream) continue;
    if (mode == Mode::AfterSeek && c.keyOnly && !(c.packet->flags & AV_PKT_FLAG_KEY)) continue;
    int s = avcodec_send_packet(c.dec, c.packet);
    if (s < 0 && s != AVERROR(EAGAIN)) return Step::Failed;
    bool got = false;
    while (!done) {
      s = avcodec_receive_frame(c.dec, c.frame);
      if (s == AVERROR(EAGAIN) || s == AVERROR_EOF) break;
      if (s < 0) return Step::Failed;
      got = true;
      ++pictures;
      const bool key = c.frame->key_frame || c.frame->pict_type == AV_PICTURE_TYPE_I;
      if (mode == Mode::First || key) done = true;
    }
    if (got) {
      withoutPicture = 0;
    } else if (++withoutPicture >= kMaxPacketsWithoutPicture) {
      return Step::Failed;
    }
  }
  ++c.steps;
  c.mean = ((c.steps - 1) * c.mean + pictures) / c.steps;
  // Slow seeks (many pictures before each key frame): decode only key packets from now on.
  if (!c.keyOnly && c.steps >= 3 && c.mean > 30) c.keyOnly = true;
  return Step::Picture;
}

// Seeks the video stream to T (stream time base): by timestamp, then to any frame, then by bytes.
// The end probe that guarded MPEG-2 seeks needs the demuxer's private read-timestamp entry, which
// FFmpeg 5.1 does not publish; the interrupt callback bounds a slow seek instead.
int Seek(Context& c, int64_t t, double d, double tb) {
  if (av_seek_frame(c.fmt, c.stream, t, 0) >= 0) return 0;
  // No key frame at or after T (a short clip with one key frame): take the one before it, since
  // a seek to any frame would land on a picture that cannot be decoded alone.
  if (av_seek_frame(c.fmt, c.stream, t, AVSEEK_FLAG_BACKWARD) >= 0) return 0;
  if (av_seek_frame(c.fmt, c.stream, t, AVSEEK_FLAG_ANY) >= 0) return 0;
  double start = c.fmt->start_time == AV_NOPTS_VALUE ? 0 : c.fmt->start_time / 1e6;
  if (start < 0) start = 0;
  const int64_t t2 = static_cast<int64_t>(t - start / tb);
  const int64_t size = c.fmt->pb ? avio_size(c.fmt->pb) : -1;
  if (size <= 0 || d <= 0) return -1;
  const int64_t span = static_cast<int64_t>(d / tb);
  if (span <= 0) return -1;
  const int64_t pos = av_rescale(t2, size, span);
  return av_seek_frame(c.fmt, c.stream, pos, AVSEEK_FLAG_BYTE) >= 0 ? 0 : -1;
}

// Where pixel (x, y) of a w x h picture lands once the picture is turned by `turns` quarter
// turns clockwise.
void Turned(int x, int y, int w, int h, int turns, int* dx, int* dy) {
  switch (turns) {
    case 1:
      *dx = h - 1 - y;
      *dy = x;
      break;
    case 2:
      *dx = w - 1 - x;
      *dy = h - 1 - y;
      break;
    case 3:
      *dx = y;
      *dy = w - 1 - x;
      break;
    default:
      *dx = x;
      *dy = y;
      break;
  }
}

// Copies the RGB picture into a libgd image, turned by `turns` quarter turns clockwise, and
// encodes it. Returns false when libgd cannot make the image.
bool EncodeJpeg(const Context& c, int w, int h, int turns, unsigned char** out, int* outSize) {
  const bool swap = turns % 2 == 1;
  gdImagePtr im = gdImageCreateTrueColor(swap ? h : w, swap ? w : h);
  if (!im) return false;
  const int stride = c.rgb->linesize[0];
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = c.rgbBuffer + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = row + 3 * x;
      int dx = 0, dy = 0;
      Turned(x, y, w, h, turns, &dx, &dy);
      // A true-colour image resolves every colour to itself: store the pixel directly.
      im->tpixels[dy][dx] = gdTrueColor(p[0], p[1], p[2]);
    }
  }
  int size = 0;
  void* data = gdImageJpegPtr(im, &size, -1);
  gdImageDestroy(im);
  if (data && size > 0) {
    auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
    if (copy) {
      std::memcpy(copy, data, static_cast<size_t>(size));
      *out = copy;
      *outSize = size;
    }
  }
  if (data) gdFree(data);
  return true;
}

// Opens the input and the decoder; false ends the call with the outputs untouched.
bool Open(Context& c, const char* path) {
  c.fmt = avformat_alloc_context();
  if (!c.fmt) return false;
  c.fmt->interrupt_callback.callback = Interrupt;
  c.fmt->interrupt_callback.opaque = &c;
  if (avformat_open_input(&c.fmt, path, nullptr, nullptr) < 0) return false;  // frees fmt
  c.fmt->flags |= AVFMT_FLAG_GENPTS;
  // The probe's decoders run on one thread: a picture or two needs no frame threads, whose
  // per-thread buffers and stacks cost more to set up than the decoding itself.
  std::vector<AVDictionary*> options(c.fmt->nb_streams, nullptr);
  for (AVDictionary*& o : options) av_dict_set(&o, "threads", "1", 0);
  const int probe = avformat_find_stream_info(c.fmt, options.empty() ? nullptr : options.data());
  for (AVDictionary*& o : options) av_dict_free(&o);
  if (probe < 0) return false;
  for (int refused : kRefusedProbeResults)
    if (probe == refused) return false;
  for (unsigned i = 0; i < c.fmt->nb_streams; ++i) {
    if (c.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      c.stream = static_cast<int>(i);
      break;
    }
  }
  if (c.stream < 0) return false;
  const AVCodecParameters* par = c.fmt->streams[c.stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return false;
  c.dec = avcodec_alloc_context3(codec);
  if (!c.dec || avcodec_parameters_to_context(c.dec, par) < 0) return false;
  // Slice threads only: frame threads would hold pictures back for several packets.
  c.dec->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(c.dec, codec, nullptr) < 0) return false;
  c.frame = av_frame_alloc();
  c.packet = av_packet_alloc();
  return c.frame && c.packet;
}

// Duration in seconds: the container's, else estimated from the size and the video bit rate.
double Duration(const Context& c) {
  double d = c.fmt->duration == AV_NOPTS_VALUE ? 0 : c.fmt->duration / 1e6;
  const int64_t b = c.fmt->streams[c.stream]->codecpar->bit_rate;
  const int64_t s = c.fmt->pb ? avio_size(c.fmt->pb) : -1;
  if (d <= 0 && b >= 8 && s > 0) d = s * 0.9 / static_cast<double>(b / 8);
  return d;
}

bool MakeScaler(Context& c, int w, int h) {
  if (c.frame->width <= 0 || c.frame->height <= 0) return false;
  c.rgb = av_frame_alloc();
  const int size = av_image_get_buffer_size(AV_PIX_FMT_RGB24, w, h, 1);
  if (!c.rgb || size <= 0) return false;
  c.rgbBuffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
  if (!c.rgbBuffer) return false;
  if (av_image_fill_arrays(c.rgb->data, c.rgb->linesize, c.rgbBuffer, AV_PIX_FMT_RGB24, w, h, 1) < 0) return false;
  c.rgb->width = w;
  c.rgb->height = h;
  c.rgb->format = AV_PIX_FMT_RGB24;
  return true;
}

// Scales the decoded picture into the RGB picture; the scaler follows the picture's own size and
// format, which a stream may change midway.
bool Scale(Context& c, int w, int h) {
  c.sws = sws_getCachedContext(c.sws, c.frame->width, c.frame->height, static_cast<AVPixelFormat>(c.frame->format), w,
                               h, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!c.sws) return false;
  return sws_scale(c.sws, c.frame->data, c.frame->linesize, 0, c.frame->height, c.rgb->data, c.rgb->linesize) > 0;
}

}  // namespace

int GenerateKeyFrames(const char* path, int* positions, int count, unsigned char*** jpegs, int** sizes, int* produced,
                      const std::atomic<bool>* cancel) {
  if (!path || count <= 0 || !positions || !jpegs || !sizes || !produced) return 1;
  Context c;
  c.start = Clock::now();
  c.cancel = cancel;
  auto* outJpegs = static_cast<unsigned char**>(std::calloc(static_cast<size_t>(count), sizeof(unsigned char*)));
  auto* outSizes = static_cast<int*>(std::calloc(static_cast<size_t>(count), sizeof(int)));
  auto drop = [&] {
    FreeKeyFrames(outJpegs, outSizes, count);
    return 1;
  };
  if (!outJpegs || !outSizes) return drop();
  if (!Open(c, path)) return drop();

  const AVStream* st = c.fmt->streams[c.stream];
  // Display size: coded size stretched by the sample aspect ratio, turned by the rotation.
  const int turns = QuarterTurns(st);
  int dw = c.dec->width, dh = c.dec->height;
  const AVRational sar = av_guess_sample_aspect_ratio(c.fmt, const_cast<AVStream*>(st), nullptr);
  if (dw > 0 && dh > 0 && sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
    const int64_t stretched = av_rescale(dw, sar.num, sar.den);
    if (stretched > 0 && stretched < (1 << 16)) dw = static_cast<int>(stretched);
  }
  if (turns % 2 == 1) std::swap(dw, dh);
  const Target display = FitTarget(dw, dh);
  // The scaler works before the turn, so it takes the box with its sides exchanged.
  const int w = turns % 2 == 1 ? display.height : display.width;
  const int h = turns % 2 == 1 ? display.width : display.height;

  const double d = Duration(c);
  if (!(d > 0)) return drop();
  if (st->time_base.num <= 0 || st->time_base.den <= 0) return drop();
  const double tb = av_q2d(st->time_base);
  const double tmaxD = d / tb;
  if (!(tmaxD < 9.2e18)) return drop();
  const int64_t tmax = static_cast<int64_t>(tmaxD);
  // Stream timestamps start at the stream's own start, which a transport stream puts above 0.
  const int64_t origin = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;

  if (Decode(c, Mode::First, true) != Step::Picture) return drop();
  if (!MakeScaler(c, w, h)) return drop();

  int made = 0;
  for (int i = 0; i < count; ++i) {
    const int pos = ContainsWmv(c.fmt->url) ? 0 : static_cast<int>(d / 6);
    positions[i] = pos;
    int64_t t = 0;
    if (pos >= 0) t = static_cast<int64_t>((pos < d ? pos : d - 1) / tb);
    if (t < 0) t = 0;
    if (t > tmax) break;
    if (Seek(c, t + origin, d, tb) < 0) break;
    avcodec_flush_buffers(c.dec);
    if (Decode(c, Mode::AfterSeek, false) != Step::Picture) break;
    if (c.frame->linesize[0] <= 0) continue;
    if (!c.frame->data[0] || c.frame->height <= 0 || !Scale(c, w, h)) continue;
    if (!EncodeJpeg(c, w, h, turns, &outJpegs[i], &outSizes[i])) return drop();
    if (outJpegs[i]) ++made;
  }
  *jpegs = outJpegs;
  *sizes = outSizes;
  *produced = made;
  return 1;
}

// Two 32x32 High-profile pictures (CABAC, 8x8 transforms, a B picture) in an MP4, read through
// FFmpeg's data: protocol.
constexpr char kWarmUpClip[] =
    "data:video/mp4;base64,"
    "AAAAIGZ0eXBpc29tAAACAGlzb21pc28yYXZjMW1wNDEAAAMibW9vdgAAAGxtdmhkAAAAAAAAAAAAAAAAAAAD6AAAAFAAAQAAAQAAAAAAAAAA"
    "AAAAAAEAAAAAAAAAAAAAAAAAAAABAAAAAAAAAAAAAAAAAABAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAgAAAnF0cmFrAAAAXHRr"
    "aGQAAAADAAAAAAAAAAAAAAABAAAAAAAAAFAAAAAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAABAAAAAAAAAAAAAAAAAABAAAAAACAA"
    "AAAgAAAAAAAkZWR0cwAAABxlbHN0AAAAAAAAAAEAAABQAAACAAABAAAAAAHpbWRpYQAAACBtZGhkAAAAAAAAAAAAAAAAAAAyAAAABABVxAAA"
    "AAAALWhkbHIAAAAAAAAAAHZpZGUAAAAAAAAAAAAAAABWaWRlb0hhbmRsZXIAAAABlG1pbmYAAAAUdm1oZAAAAAEAAAAAAAAAAAAAACRkaW5m"
    "AAAAHGRyZWYAAAAAAAAAAQAAAAx1cmwgAAAAAQAAAVRzdGJsAAAAvHN0c2QAAAAAAAAAAQAAAKxhdmMxAAAAAAAAAAEAAAAAAAAAAAAAAAAA"
    "AAAAACAAIABIAAAASAAAAAAAAAABDExhdmMgbGlieDI2NAAAAAAAAAAAAAAAAAAAAAAAAAAAGP//AAAAMmF2Y0MBZAAK/+EAF2dkAAqs7JbA"
    "RAAAAwAEAAADAMg8SJTgAQAEaO4Py/34+AAAAAAQcGFzcAAAAAEAAAABAAAAFGJ0cnQAAAAAAADi9AAA4vQAAAAYc3R0cwAAAAAAAAABAAAA"
    "AgAAAgAAAAAUc3RzcwAAAAAAAAABAAAAAQAAABhjdHRzAAAAAAAAAAEAAAACAAACAAAAABxzdHNjAAAAAAAAAAEAAAABAAAAAgAAAAEAAAAc"
    "c3RzegAAAAAAAAAAAAAAAgAAAjoAAAALAAAAFHN0Y28AAAAAAAAAAQAAA1IAAAA9dWR0YQAAADVtZXRhAAAAAAAAACFoZGxyAAAAAAAAAABt"
    "ZGlyYXBwbAAAAAAAAAAAAAAAAAhpbHN0AAAACGZyZWUAAAJNbWRhdAAAAjZliIQDr/wbkMrS12zLv1QQUrI0XhmG1tZS4bWpLDICR3nAAkcH"
    "J9dJ0e/6F9Z9AwmGjXKZT2tbmFqI5TmEqyHXP6LVhLUphg/W9/RcxxHB/S8W+S46ks3hDax4+dR8qu+6ADJkggb9dSVpU9bQm4PNUvHEhL/x"
    "/0F67CIjJSZcb5GsZX0yKakUhCAu5hDgFLI+k4guagKi92hgHdp5+iXzViPPrTrd9LX8WQFoDfVqD+I4qaL4u3BWQoCyEOOhhtWsqDjGfXhF"
    "idJp3LuvL8AEMp6HlPwqd7CeDaYOu8mpMRgKYzNaBFJ+ZbfmTS60ejeH/JFfki11UZ4vmdYLdDCQy68bZO4PGvzGJKy9Iix6LtXcPt+RzmYY"
    "r3R7ZY6N5cqLHv+7qBfOAi8pIsJyaOhyhClHqpDV4AddSj2jCNhExRpj6sz5+bSvVcmuwPx6s1jQfOpxPY/LnKXgsNH6cGBEe3csZ7vTVQ1l"
    "DR9Tlchc1yYErksvB1unSEkv5cUTjTg2lJZ2F+pBAVvlbJs1uVpR7B9lxILa3H8slHiKzCYhebVpYxBFqd29RFQBpI9jqxGIe/OoAbwMUfq9"
    "1F/dSB1Y8y1CnFAL01sU4ChaAP/8/aaJAPV2hPyDIGwBEmDFaFAOAhqvDx59bT1xkXhbaYXiuzLDOiN8umECMrpuSCCt9dep7I9K1ZSonRZU"
    "JWPRU/gLhvza/WP4oOMeSlnZKJMYIRDiIAfK6l65izOZKiqkyCxMOu/BTwAAAAdBmiQjF0bA";

void WarmUp() {
  // No memory is kept back for later calls: raising glibc's mapping threshold would hold tens of
  // megabytes in every process that loads this library, the media server among them.
  // The whole path once: demuxer probing, the decoder's tables, the scaler and the JPEG encoder.
  int position = 0, produced = 0;
  unsigned char** jpegs = nullptr;
  int* sizes = nullptr;
  GenerateKeyFrames(kWarmUpClip, &position, 1, &jpegs, &sizes, &produced, nullptr);
  FreeKeyFrames(jpegs, sizes, 1);
}

int DisplayQuarterTurns(const char* path) {
  AVFormatContext* fmt = nullptr;
  if (!path || avformat_open_input(&fmt, path, nullptr, nullptr) < 0) return 0;
  // The container's header carries the matrix (tkhd): no stream probing is needed.
  int turns = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      turns = QuarterTurns(fmt->streams[i]);
      break;
    }
  }
  avformat_close_input(&fmt);
  return turns;
}

bool TurnJpegFile(const char* path, int turns) {
  turns = ((turns % 4) + 4) % 4;
  if (!path) return false;
  if (turns == 0) return true;
  FILE* in = std::fopen(path, "rb");
  if (!in) return false;
  gdImagePtr source = gdImageCreateFromJpeg(in);
  std::fclose(in);
  if (!source) return false;
  const int w = gdImageSX(source), h = gdImageSY(source);
  const bool swap = turns % 2 == 1;
  gdImagePtr turned = gdImageCreateTrueColor(swap ? h : w, swap ? w : h);
  if (!turned) {
    gdImageDestroy(source);
    return false;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int dx = 0, dy = 0;
      Turned(x, y, w, h, turns, &dx, &dy);
      turned->tpixels[dy][dx] = gdImageGetTrueColorPixel(source, x, y);
    }
  gdImageDestroy(source);
  // Written beside the file and renamed over it, so a failed write leaves the file as it was.
  const std::string temporary = std::string(path) + ".turn";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  bool ok = out != nullptr;
  if (ok) {
    gdImageJpeg(turned, out, -1);
    ok = std::fflush(out) == 0 && !std::ferror(out);
    ok = std::fclose(out) == 0 && ok;
  }
  gdImageDestroy(turned);
  if (ok) ok = std::rename(temporary.c_str(), path) == 0;
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

void FreeKeyFrames(unsigned char** jpegs, int* sizes, int count) {
  if (jpegs) {
    for (int i = 0; i < count; ++i) std::free(jpegs[i]);
    std::free(jpegs);
  }
  std::free(sizes);
}

}  // namespace ganthorp
