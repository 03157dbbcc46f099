#include "Scaled.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

// After <cstdio>: libjpeg's header uses FILE without including it.
#include <jpeglib.h>

#include "AvOwners.h"
#include "Parsers.h"

namespace arlenth {

namespace {

std::atomic<long> g_scalersBuilt{0};
std::atomic<long> g_scalerPasses{0};
std::atomic<long> g_jpegsByLibjpeg{0};

class ScalerPool {
 public:
  ~ScalerPool() {
    for (auto& k : kept_) sws_freeContext(k.second);
  }
  SwsContext* Take(const ScalerShape& shape) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!(it->first == shape)) continue;
      SwsContext* s = it->second;
      kept_.erase(it);
      return s;
    }
    return nullptr;
  }
  void Give(const ScalerShape& shape, SwsContext* s) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= kKept) {
      sws_freeContext(kept_.front().second);
      kept_.erase(kept_.begin());
    }
    kept_.emplace_back(shape, s);
  }

 private:
  // A context takes a few tens of KB; a scan's shapes are few (one per picture size and kind).
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::vector<std::pair<ScalerShape, SwsContext*>> kept_;  // oldest first
};

ScalerPool g_scalers;

// A context built for `shape`.
SwsContext* BuildScaler(const ScalerShape& shape) {
  SwsContext* sws = sws_getContext(shape.srcWidth, shape.srcHeight, static_cast<AVPixelFormat>(shape.srcFormat),
                                   shape.dstWidth, shape.dstHeight, static_cast<AVPixelFormat>(shape.dstFormat),
                                   shape.flags, nullptr, nullptr, nullptr);
  if (!sws) return nullptr;
  ++g_scalersBuilt;
  if (shape.fullRange) {
    int* inv = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) >= 0)
      sws_setColorspaceDetails(sws, inv, 1, table, dstRange, brightness, contrast, saturation);
  }
  return sws;
}

// Pixel formats of full-range ("J") JPEG luma: libswscale takes them as their limited-range
// twins plus a range flag.
AVPixelFormat Unjay(AVPixelFormat f, bool* fullRange) {
  *fullRange = true;
  switch (f) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    case AV_PIX_FMT_GRAY8:
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_PAL8:  // opaque ones only (Opaque)
      *fullRange = false;
      return f;
    default:  // CMYK, 16-bit, alpha and the rest: left to libgd
      *fullRange = false;
      return AV_PIX_FMT_NONE;
  }
}

// libgd lays a picture with transparent pixels over black; such pictures are left to it.
bool Opaque(const AVFrame* f) {
  if (f->format != AV_PIX_FMT_PAL8) return true;
  const auto* palette = reinterpret_cast<const uint32_t*>(f->data[1]);
  for (int i = 0; i < 256; ++i)
    if ((palette[i] >> 24) != 0xFF) return false;
  return true;
}

// A picture of `codecId` decoded at the covering reduction where its decoder has one, and
// resampled to the thumbnail size of `box` as RGB24 rows; false when FFmpeg cannot decode it or
// its pixels are of a kind left to libgd.
bool ScaledRgb(AVCodecID codecId, const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width,
               int* height) {
  int sw = 0, sh = 0;
  if (size > 0x7FFFFFFF - AV_INPUT_BUFFER_PADDING_SIZE || !ImageSize(data, size, &sw, &sh) || sw <= 0 || sh <= 0)
    return false;
  int tw = 0, th = 0;
  ThumbSize(sw, sh, box, &tw, &th);
  const AVCodec* codec = avcodec_find_decoder(codecId);
  if (!codec) return false;
  CodecPtr c(avcodec_alloc_context3(codec));
  if (!c) return false;
  c->thread_count = 1;
  c->lowres = CoveringLowres(sw, sh, tw, th, codec->max_lowres);
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
  // The decoder reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the data: a padded copy.
  PacketPtr pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), static_cast<int>(size)) < 0) return false;
  std::memcpy(pkt->data, data, size);
  FramePtr frame(av_frame_alloc());
  if (!frame || avcodec_send_packet(c.get(), pkt.get()) < 0) return false;
  if (avcodec_receive_frame(c.get(), frame.get()) < 0) {
    avcodec_send_packet(c.get(), nullptr);
    if (avcodec_receive_frame(c.get(), frame.get()) < 0) return false;
  }
  // The frame must be the picture the header announced, reduced as asked: a file whose header
  // lies is left to libgd.
  const int fw = frame->width, fh = frame->height;
  if (fw != ((sw + (1 << c->lowres) - 1) >> c->lowres) || fh != ((sh + (1 << c->lowres) - 1) >> c->lowres))
    return false;
  bool fullRange = false;
  const AVPixelFormat in = Unjay(static_cast<AVPixelFormat>(frame->format), &fullRange);
  if (in == AV_PIX_FMT_NONE || !Opaque(frame.get())) return false;
  // Area averaging, as a thumbnail's pixel stands for the source pixels it covers.
  ScalerUse sws(
      ScalerShape{fw, fh, in, tw, th, AV_PIX_FMT_RGB24, SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, fullRange});
  if (!sws.get()) return false;
  rgb->resize(size_t(tw) * th * 3);
  uint8_t* dst[4] = {rgb->data(), nullptr, nullptr, nullptr};
  int stride[4] = {tw * 3, 0, 0, 0};
  ++g_scalerPasses;
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, fh, dst, stride) != th) return false;
  *width = tw;
  *height = th;
  return true;
}

// libjpeg's failures end the decoding here rather than the process; its warnings (a picture cut
// short: the rest is grey, as libgd shows it) are not printed.
struct DecodeFailure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
void OnDecodeFailure(j_common_ptr c) { longjmp(reinterpret_cast<DecodeFailure*>(c->err)->jump, 1); }
void OnDecodeMessage(j_common_ptr) {}

// What the decoding owns, outside the frame of the setjmp that may come back to it.
struct JpegDecoding {
  jpeg_decompress_struct d;
  DecodeFailure failure;
  bool made = false;
  std::vector<uint8_t> pixels;
  ~JpegDecoding() {
    if (made) jpeg_destroy_decompress(&d);
  }
};

// The decoded pixels no picture's covering reduction needs more than (a 16,384-pixel square at an
// eighth each way is 4 MP): beyond them the picture is left to the next decoder.
constexpr int64_t kMaxScaledPixels = int64_t(64) << 20;

// A JPEG decoded by libjpeg at the covering scale (its DCT scaling: 1/2, 1/4 or 1/8 each way)
// straight to RGB24 rows, `*dw` x `*dh`; false for what libjpeg does not decode to RGB (CMYK,
// 12-bit, lossless) or a frame header other than the one `sw` x `sh` was read from.
bool LibjpegRgb(JpegDecoding* j, const uint8_t* data, size_t size, int sw, int sh, int tw, int th, int* dw, int* dh) {
  j->d.err = jpeg_std_error(&j->failure.mgr);
  j->failure.mgr.error_exit = OnDecodeFailure;
  j->failure.mgr.output_message = OnDecodeMessage;
  if (setjmp(j->failure.jump)) return false;
  jpeg_create_decompress(&j->d);
  j->made = true;
  jpeg_mem_src(&j->d, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&j->d, TRUE) != JPEG_HEADER_OK) return false;
  if (int64_t(j->d.image_width) != sw || int64_t(j->d.image_height) != sh) return false;
  const J_COLOR_SPACE in = j->d.jpeg_color_space;
  if (in != JCS_YCbCr && in != JCS_GRAYSCALE && in != JCS_RGB) return false;
  j->d.out_color_space = JCS_RGB;
  j->d.scale_num = 1;
  j->d.scale_denom = 1u << CoveringLowres(sw, sh, tw, th, 3);
  jpeg_calc_output_dimensions(&j->d);
  const int64_t w = j->d.output_width, h = j->d.output_height;
  if (w < tw || h < th || w * h > kMaxScaledPixels || j->d.output_components != 3) return false;
  jpeg_start_decompress(&j->d);
  j->pixels.resize(size_t(w * h * 3));
  while (j->d.output_scanline < j->d.output_height) {
    JSAMPROW rows[8];
    const JDIMENSION at = j->d.output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(8, j->d.output_height - at);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = j->pixels.data() + size_t(at + i) * size_t(w) * 3;
    if (jpeg_read_scanlines(&j->d, rows, n) == 0) return false;
  }
  jpeg_finish_decompress(&j->d);
  *dw = static_cast<int>(w);
  *dh = static_cast<int>(h);
  return true;
}

// A JPEG through libjpeg, resampled to the thumbnail as ScaledRgb resamples: its own library
// decodes it in a third of the time FFmpeg's decoder took (a decoding context made and its tables
// built for every picture), and straight to RGB, where a picture no larger than its thumbnail
// needed a scaler pass for its colours alone.
bool ScaledLibjpegRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height) {
  int sw = 0, sh = 0;
  if (size > 0xFFFFFFFFu || !ImageSize(data, size, &sw, &sh) || sw <= 0 || sh <= 0) return false;
  int tw = 0, th = 0;
  ThumbSize(sw, sh, box, &tw, &th);
  JpegDecoding j;
  int dw = 0, dh = 0;
  if (!LibjpegRgb(&j, data, size, sw, sh, tw, th, &dw, &dh)) return false;
  ++g_jpegsByLibjpeg;
  if (dw == tw && dh == th) {
    rgb->swap(j.pixels);
  } else {
    ScalerUse sws(ScalerShape{dw, dh, AV_PIX_FMT_RGB24, tw, th, AV_PIX_FMT_RGB24,
                              SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, false});
    if (!sws.get()) return false;
    rgb->resize(size_t(tw) * th * 3);
    const uint8_t* src[4] = {j.pixels.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {dw * 3, 0, 0, 0};
    uint8_t* dst[4] = {rgb->data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {tw * 3, 0, 0, 0};
    ++g_scalerPasses;
    if (sws_scale(sws.get(), src, srcStride, 0, dh, dst, dstStride) != th) return false;
  }
  *width = tw;
  *height = th;
  return true;
}

}  // namespace

bool ScalerShape::operator==(const ScalerShape& o) const {
  return srcWidth == o.srcWidth && srcHeight == o.srcHeight && srcFormat == o.srcFormat && dstWidth == o.dstWidth &&
         dstHeight == o.dstHeight && dstFormat == o.dstFormat && flags == o.flags && fullRange == o.fullRange;
}

SwsContext* TakeScaler(const ScalerShape& shape) {
  SwsContext* kept = g_scalers.Take(shape);
  return kept ? kept : BuildScaler(shape);
}

void GiveScaler(const ScalerShape& shape, SwsContext* scaler) { g_scalers.Give(shape, scaler); }

long ScalersBuilt() { return g_scalersBuilt; }
long ScalerPasses() { return g_scalerPasses; }
long JpegsDecodedByLibjpeg() { return g_jpegsByLibjpeg; }

void ThumbSize(int width, int height, int box, int* thumbWidth, int* thumbHeight) {
  const double scale = std::min(1.0, std::min(double(box) / width, double(box) / height));
  *thumbWidth = std::max(1, int(width * scale + 0.5));
  *thumbHeight = std::max(1, int(height * scale + 0.5));
}

int CoveringLowres(int width, int height, int thumbWidth, int thumbHeight, int maxLowres) {
  int n = 0;
  // A reduced JPEG is rounded up (AV_CEIL_RSHIFT), so it covers while its rounded size does.
  while (n < maxLowres && ((width + (2 << n) - 1) >> (n + 1)) >= thumbWidth &&
         ((height + (2 << n) - 1) >> (n + 1)) >= thumbHeight)
    ++n;
  return n;
}

bool ScaledJpegRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height) {
  return ScaledLibjpegRgb(data, size, box, rgb, width, height) ||
         ScaledRgb(AV_CODEC_ID_MJPEG, data, size, box, rgb, width, height);
}

bool ScaledPngRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return false;
  return ScaledRgb(AV_CODEC_ID_PNG, data, size, box, rgb, width, height);
}

}  // namespace arlenth
