// The values the bypass decision reads from a media type's format block, taken only as far as
// the block's declared size holds them: a format block comes from an outside filter.
#pragma once

#include <cstdint>

#include "dshow/mediatype.h"

namespace qvi::xcoder::imp {

// The video values of a format block, read only as far as its declared size holds them
// (a block shorter than its structure gives zeros: unknown, so no bypass).
struct VideoSourceInfo {
  uint32_t bitrate = 0;
  double frame_rate = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool has_profile = false;  // an MPEG2VIDEOINFO whole, with dwProfile
  int32_t profile = 0;
};
VideoSourceInfo ReadVideoSourceInfo(const AM_MEDIA_TYPE& mt);
// The first 18 bytes as WAVEFORMATEX, all zero unless the type is FORMAT_WaveFormatEx with at
// least 18 bytes.
WAVEFORMATEX ReadWaveFormat(const AM_MEDIA_TYPE& mt);

}  // namespace qvi::xcoder::imp
