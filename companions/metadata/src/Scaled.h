// Pictures decoded at the size their thumbnail needs: a JPEG's DCT blocks are decoded at 1/2,
// 1/4 or 1/8 of their size (libjpeg's scaling, or FFmpeg's "lowres"), the smallest scale whose picture still covers the
// thumbnail, and only that is resampled. Decoding and resampling a whole photo cost most of the
// time of indexing pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwsContext;

namespace arlenth {

// What a swscale context converts: sizes and pixel formats (AVPixelFormat values), flags, and
// whether the source is full-range ("JPEG") YUV.
struct ScalerShape {
  int srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat, flags;
  bool fullRange;
  bool operator==(const ScalerShape& o) const;
};

// swscale contexts kept for the next picture of the same shape: building one (its filters and
// colour tables) cost as much as scaling a thumbnail, and a scan meets the same few shapes again
// and again. TakeScaler gives a kept context or builds one (null on failure); GiveScaler keeps it
// for the next caller (shared by the analysis threads; freed when the module is unloaded).
SwsContext* TakeScaler(const ScalerShape& shape);
void GiveScaler(const ScalerShape& shape, SwsContext* scaler);
// Contexts TakeScaler has built so far in this process (for tests).
long ScalersBuilt();
// Pictures the thumbnails passed through a scaler so far in this process (for tests).
long ScalerPasses();
// JPEG pictures libjpeg decoded for thumbnails so far in this process (for tests).
long JpegsDecodedByLibjpeg();

// A context taken for one picture and given back after it.
class ScalerUse {
 public:
  explicit ScalerUse(const ScalerShape& shape) : shape_(shape), sws_(TakeScaler(shape)) {}
  ~ScalerUse() {
    if (sws_) GiveScaler(shape_, sws_);
  }
  ScalerUse(const ScalerUse&) = delete;
  ScalerUse& operator=(const ScalerUse&) = delete;
  SwsContext* get() const { return sws_; }

 private:
  ScalerShape shape_;
  SwsContext* sws_;
};

// The size of the thumbnail of a width x height picture in a box x box square: the picture's
// proportions, never enlarged, at least one pixel each way.
void ThumbSize(int width, int height, int box, int* thumbWidth, int* thumbHeight);

// The largest reduction (0 .. maxLowres: 1/2^n each way) after which a width x height picture is
// still at least thumbWidth x thumbHeight.
int CoveringLowres(int width, int height, int thumbWidth, int thumbHeight, int maxLowres);

// A JPEG of width x height decoded at the covering reduction and resampled to the thumbnail size
// of `box` as RGB24 rows: by libjpeg (its DCT scaling), else by FFmpeg (lowres: lossless and
// 12-bit JPEG); false when neither decodes it (the caller falls back to libgd).
bool ScaledJpegRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height);
// The same for a PNG of 8-bit grey, RGB or opaque palette pixels, with the same area averaging:
// libgd's resampling of a whole PNG cost several times its decoding. Pictures with transparency
// (libgd lays them over black) and of 16 bits are left to libgd.
bool ScaledPngRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height);

}  // namespace arlenth
