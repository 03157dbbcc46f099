// A transport stream made by the kit's muxer from synthetic access units, for the tests of the
// live outputs: H.264 pictures (Annex B, an IDR slice at every GOP start, a delimiter and the
// parameter sets written by the TS writer's own formatting) and ADTS audio frames, put in time
// order as the filter's worker does.
#pragma once

#include <cstdint>
#include <vector>

#include "kit_helpers.h"
#include "tswriter/sample_muxer.h"

namespace tswriter_test {

struct SyntheticStream {
  double fps = 25.0;
  std::vector<int> gopFrames;  // frames of each GOP, in order
  bool audio = true;
  size_t pictureBytes = 600;
};

inline int TotalFrames(const SyntheticStream& s) {
  int n = 0;
  for (int g : s.gopFrames) n += g;
  return n;
}

// Muxes the stream into `writer`; false when the muxer refuses something.
inline bool MuxSynthetic(const SyntheticStream& s, UMC::DataWriter* writer) {
  std::vector<Kind> kinds{Kind::Video};
  if (s.audio) kinds.push_back(Kind::Audio);
  auto params = MakeParams(kinds, writer);
  qvi::mux::CMpeg2Muxer muxer;
  if (muxer.Init(params.get()) != UMC::UMC_OK) return false;
  tswriter::TrackInput video;
  video.kind = tswriter::InputKind::H264AnnexB;
  const std::vector<uint8_t> header = {0x00, 0x04, 0x67, 0x42, 0xC0, 0x1E, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
  tswriter::ParseParameterSets(header.data(), header.size(), &video.h264.parameterSets);
  video.h264.accessUnitDelimiter = tswriter::AccessUnitDelimiterFor(66);
  tswriter::TrackInput audio;
  audio.kind = tswriter::InputKind::AacRaw;
  audio.adts = {0xFF, 0xF1, 0x50, 0x80};
  const double audioStep = 1024.0 / 48000.0;
  const int frames = TotalFrames(s);
  std::vector<bool> key;
  for (int g : s.gopFrames)
    for (int i = 0; i < g; ++i) key.push_back(i == 0);
  const double end = frames / s.fps;
  int frame = 0;
  double audioTime = 0.0;
  std::vector<uint8_t> picture(s.pictureBytes, 0x5A), sound(200, 0x21);
  UMC::Status status = UMC::UMC_OK;
  while (frame < frames || (s.audio && audioTime < end)) {
    const double videoTime = frame / s.fps;
    const bool takeVideo = frame < frames && (!s.audio || videoTime <= audioTime || audioTime >= end);
    if (takeVideo) {
      picture[0] = 0;
      picture[1] = 0;
      picture[2] = 1;
      picture[3] = key[static_cast<size_t>(frame)] ? 0x65 : 0x41;
      const tswriter::SampleTimes t{videoTime + 0.3, videoTime + 0.3};
      if (tswriter::PutAccessUnit(muxer, 0, video, picture.data(), picture.size(), key[static_cast<size_t>(frame)], t,
                                  &status) != tswriter::PutResult::Ok)
        return false;
      ++frame;
    } else {
      const tswriter::SampleTimes t{audioTime + 0.3, -1.0};
      if (tswriter::PutAccessUnit(muxer, 1, audio, sound.data(), sound.size(), true, t, &status) !=
          tswriter::PutResult::Ok)
        return false;
      audioTime += audioStep;
    }
  }
  return muxer.Flush() == UMC::UMC_OK;
}

}  // namespace tswriter_test
