#include "graph/FormatBlocks.h"

#include <cstring>
#include <limits>

#include "dshow/uuids.h"

namespace qvi::xcoder::imp {

namespace {

template <class T>
bool ReadAt(const AM_MEDIA_TYPE& mt, T* out) {
  if (mt.pbFormat == nullptr || mt.cbFormat < sizeof(T)) return false;
  std::memcpy(out, mt.pbFormat, sizeof(T));
  return true;
}

template <class Header>
void Fill(const Header& h, VideoSourceInfo& info) {
  info.bitrate = h.dwBitRate;
  if (h.AvgTimePerFrame > 0) info.frame_rate = 10000000.0 / static_cast<double>(h.AvgTimePerFrame);
  info.width = h.bmiHeader.biWidth;
  // The magnitude: a negative height only says the rows run top-down. The most negative value has
  // no magnitude in the type: no size.
  const LONG height = h.bmiHeader.biHeight;
  info.height = height == std::numeric_limits<LONG>::min() ? 0 : (height < 0 ? -height : height);
}

}  // namespace

VideoSourceInfo ReadVideoSourceInfo(const AM_MEDIA_TYPE& mt) {
  VideoSourceInfo info;
  if (mt.formattype == FORMAT_VideoInfo2) {
    VIDEOINFOHEADER2 h;
    if (ReadAt(mt, &h)) Fill(h, info);
  } else if (mt.formattype == FORMAT_VideoInfo) {
    VIDEOINFOHEADER h;
    if (ReadAt(mt, &h)) Fill(h, info);
  } else if (mt.formattype == FORMAT_MPEG2Video) {
    // The fixed part and the sequence header it declares must both lie inside the block.
    MPEG2VIDEOINFO m;
    if (mt.pbFormat != nullptr && mt.cbFormat >= kMpeg2VideoInfoFixed) {
      std::memcpy(&m, mt.pbFormat, kMpeg2VideoInfoFixed);
      if (mt.cbFormat - kMpeg2VideoInfoFixed >= m.cbSequenceHeader) {
        Fill(m.hdr, info);
        info.has_profile = true;
        info.profile = static_cast<int32_t>(m.dwProfile);
      }
    }
  }
  return info;
}

WAVEFORMATEX ReadWaveFormat(const AM_MEDIA_TYPE& mt) {
  WAVEFORMATEX wf{};
  static_assert(sizeof(WAVEFORMATEX) == 18, "the 18-byte wave format");
  if (mt.formattype == FORMAT_WaveFormatEx) ReadAt(mt, &wf);
  return wf;
}

}  // namespace qvi::xcoder::imp
