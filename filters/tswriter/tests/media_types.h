// Media types as the encoder filters offer them to the TS writer's input pins.
#pragma once

#include <cstring>
#include <vector>

#include "dshow/mediatype.h"

namespace tswriter_test {

// Builds complete media types for tests, one for AAC audio and one for H.264 video. Each function
// lays out a fixed format structure followed by the codec's variable-length setup data in one
// contiguous block, then hands that block to SetFormat with its full size.
VXL_FOURCC_GUID(kSubtypeAdts, 0x00001600);

inline CMediaType AacType(int channels, int rate, std::vector<uint8_t> config, WORD tag = WAVE_FORMAT_RAW_AAC1) {
  CMediaType mt(&MEDIATYPE_Audio);
  // Any tag other than raw AAC selects the ADTS subtype, while wFormatTag still carries the tag as
  // passed.
  mt.SetSubtype(tag == WAVE_FORMAT_RAW_AAC1 ? &MEDIASUBTYPE_RAW_AAC1 : &kSubtypeAdts);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  std::vector<uint8_t> block(sizeof(WAVEFORMATEX) + config.size());
  WAVEFORMATEX wf{};
  wf.wFormatTag = tag;
  wf.nChannels = static_cast<WORD>(channels);
  wf.nSamplesPerSec = static_cast<DWORD>(rate);
  wf.nAvgBytesPerSec = 16000;
  // cbSize counts only the bytes after the structure, so a 2-byte config gives 2, and an empty one
  // gives 0 with nothing appended.
  wf.cbSize = static_cast<WORD>(config.size());
  std::memcpy(block.data(), &wf, sizeof wf);
  if (!config.empty()) std::memcpy(block.data() + sizeof wf, config.data(), config.size());
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return mt;
}

// AVC1 (length-prefixed, nalSize bytes) or H264 (Annex B) with an MPEG-2 video format whose
// sequence header holds the SPS and PPS, each behind a 16-bit big-endian length.
inline CMediaType AvcType(int width, int height, int profile, int nalSize, const std::vector<uint8_t>& sps,
                          const std::vector<uint8_t>& pps, REFERENCE_TIME frameTime, bool annexB = false) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(annexB ? &MEDIASUBTYPE_H264 : &MEDIASUBTYPE_AVC1);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  std::vector<uint8_t> header;
  // SPS must come before PPS. A 25-byte set is written as 00 19 and then its bytes, so each must
  // stay below 65536 bytes.
  for (const auto* set : {&sps, &pps}) {
    header.push_back(static_cast<uint8_t>(set->size() >> 8));
    header.push_back(static_cast<uint8_t>(set->size()));
    header.insert(header.end(), set->begin(), set->end());
  }
  std::vector<uint8_t> block(kMpeg2VideoInfoFixed + header.size());
  MPEG2VIDEOINFO info{};
  // In 100 ns units: 400000 means 25 pictures per second.
  info.hdr.AvgTimePerFrame = frameTime;
  info.hdr.dwBitRate = 1000000;
  info.hdr.dwPictAspectRatioX = 4;
  info.hdr.dwPictAspectRatioY = 3;
  info.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.hdr.bmiHeader.biWidth = width;
  info.hdr.bmiHeader.biHeight = height;
  info.cbSequenceHeader = static_cast<DWORD>(header.size());
  info.dwProfile = static_cast<DWORD>(profile);
  info.dwLevel = 30;
  info.dwFlags = static_cast<DWORD>(nalSize);
  // Only the fixed part is copied, because the sequence header must start right at that offset,
  // not after sizeof info.
  std::memcpy(block.data(), &info, kMpeg2VideoInfoFixed);
  std::memcpy(block.data() + kMpeg2VideoInfoFixed, header.data(), header.size());
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return mt;
}

}  // namespace tswriter_test
