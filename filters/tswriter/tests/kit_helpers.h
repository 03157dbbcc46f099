// Shared pieces of the kit tests: a data writer that records what it gets, and muxer set-ups.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tswriter/mpeg2_muxer.h"
#include "tswriter/umc.h"

namespace tswriter_test {

class RecordingWriter : public UMC::DataWriter {
 public:
  UMC::Status Init(UMC::DataWriterParams*) override { return UMC::UMC_OK; }
  UMC::Status Close() override { return UMC::UMC_OK; }
  UMC::Status Reset() override {
    bytes.clear();
    return UMC::UMC_OK;
  }
  UMC::Status PutData(const void* data, int32_t& length) override {
    if (failAfter >= 0 && static_cast<int>(calls.size()) >= failAfter) return UMC::UMC_ERR_FAILED;
    calls.push_back(length);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + length);
    return UMC::UMC_OK;
  }
  std::vector<uint8_t> bytes;
  std::vector<int32_t> calls;
  int failAfter = -1;  // fail every call from this one on
};

enum class Kind { Video, Audio };

// A muxer parameter record (owning its stream information) for tracks of the given kinds.
inline std::unique_ptr<CMPEG2MuxerParams> MakeParams(const std::vector<Kind>& kinds, UMC::DataWriter* writer) {
  auto params = std::make_unique<CMPEG2MuxerParams>();
  for (Kind k : kinds) {
    UMC::TrackParams t;
    if (k == Kind::Video) {
      t.type = UMC::VIDEO_TRACK;
      t.video = new UMC::VideoStreamInfo();
      t.video->streamType = UMC::H264_VIDEO;
      t.bufferParams = {1 << 20, 30, 1 << 20};
    } else {
      t.type = UMC::AUDIO_TRACK;
      t.audio = new UMC::AudioStreamInfo();
      t.audio->streamType = UMC::AAC_AUDIO;
      t.bufferParams = {1024 * 8, 128, 1024};
    }
    params->pTrackParams.push_back(t);
  }
  params->m_lpDataWriter = writer;
  return params;
}

// Locks the track's buffer, fills `size` bytes of `fill` and puts it with the given times.
inline UMC::Status Put(qvi::mux::CMpeg2Muxer& muxer, int32_t track, size_t size, double pts, double dts = -1.0,
                       bool randomAccess = false, uint8_t fill = 0xAB) {
  UMC::MediaData data;
  UMC::Status status = muxer.LockBuffer(&data, track);
  if (status != UMC::UMC_OK) return status;
  if (size > data.GetBufferSize()) return UMC::UMC_ERR_NOT_ENOUGH_BUFFER;
  for (size_t i = 0; i < size; ++i) data.GetBufferPointer()[i] = static_cast<uint8_t>(fill + i);
  data.SetDataSize(size);
  data.SetTime(pts, dts);
  data.SetRandomAccess(randomAccess);
  return muxer.PutSample(track, &data);
}

}  // namespace tswriter_test
