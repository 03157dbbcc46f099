#include "Scaled.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "AvOwners.h"
#include "Parsers.h"

namespace arlenth {

namespace {

std::atomic<long> g_scalersBuilt{0};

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
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, fh, dst, stride) != th) return false;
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
  return ScaledRgb(AV_CODEC_ID_MJPEG, data, size, box, rgb, width, height);
}

bool ScaledPngRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return false;
  return ScaledRgb(AV_CODEC_ID_PNG, data, size, box, rgb, width, height);
}

}  // namespace arlenth
