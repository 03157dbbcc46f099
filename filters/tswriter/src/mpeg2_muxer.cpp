#include "tswriter/mpeg2_muxer.h"

#include <memory>

namespace {

constexpr double kPsiPeriod = 0.3;  // seconds of stream time between PAT/PMT repetitions

}  // namespace

CMPEG2MuxerParams::CMPEG2MuxerParams(const UMC::MPEG2MuxerParams& other) : UMC::MPEG2MuxerParams(other) {
  for (UMC::TrackParams& track : pTrackParams) {
    track.audio = track.audio != nullptr ? new UMC::AudioStreamInfo(*track.audio) : nullptr;
    track.video = track.video != nullptr ? new UMC::VideoStreamInfo(*track.video) : nullptr;
  }
}

CMPEG2MuxerParams::~CMPEG2MuxerParams() {
  for (UMC::TrackParams& track : pTrackParams) {
    delete track.audio;
    delete track.video;
    track.audio = nullptr;
    track.video = nullptr;
  }
}

namespace qvi::mux {

CMpeg2Muxer::~CMpeg2Muxer() = default;

UMC::Status CMpeg2Muxer::PutSample(int32_t track, UMC::MediaData* data) {
  UMC::Status status = UMC::UMC_OK;
  if (data == nullptr) {
    status = UMC::UMC_ERR_NULL_PTR;
  } else if (track < 0 || track >= GetTrackCount()) {
    status = UMC::UMC_ERR_INVALID_PARAMS;
  } else if (!HasInputBuffers()) {
    status = UMC::UMC_ERR_NOT_INITIALIZED;
  } else {
    status = UnlockBuffer(data, track);
  }
  const UMC::Status written = WriteInterleaved(true);
  // The normal ends of the write loop are no failure; a data writer that failed is, and is
  // reported instead of losing the stream silently.
  if (status == UMC::UMC_OK && written != UMC::UMC_OK && written != UMC::UMC_ERR_END_OF_STREAM &&
      written != UMC::UMC_ERR_NOT_ENOUGH_DATA)
    status = written;
  return status;
}

UMC::Status CMpeg2Muxer::WriteInterleaved(bool flush) {
  std::lock_guard<std::mutex> guard(m_lock);
  while (!m_stop) {
    int32_t track = -1;
    const UMC::Status picked = PickTrack(flush, &track);
    if (picked != UMC::UMC_OK) return picked;
    const UMC::Status written = WriteChunk(track, kPsiPeriod);
    if (written != UMC::UMC_OK) return written;
  }
  return UMC::UMC_OK;
}

}  // namespace qvi::mux
