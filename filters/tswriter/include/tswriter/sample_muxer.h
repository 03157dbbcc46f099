// The per-sample step of the TS writer between the mux worker and the muxer: time stamps in
// seconds, and one encoder output formatted into a locked input buffer of its track and put.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tswriter/access_unit.h"
#include "tswriter/decode_times.h"
#include "tswriter/mpeg2_muxer.h"
#include "tswriter/mux_sample_info.h"

namespace tswriter {

enum class InputKind { H264AnnexB, H264LengthPrefixed, Mpeg2Video, AacRaw, AacAdts };

struct TrackInput {
  InputKind kind = InputKind::AacAdts;
  H264AuConfig h264;  // H.264 inputs
  AdtsPrefix adts{};  // raw AAC input
  // Video samples without a decoding time get one from these: the stream's reordering depth
  // (from its SPS; 0 when unknown) and its frame duration in seconds (0 when unknown).
  int32_t reorderDepth = 0;
  double frameSeconds = 0.0;
  bool IsVideo() const {
    return kind == InputKind::H264AnnexB || kind == InputKind::H264LengthPrefixed || kind == InputKind::Mpeg2Video;
  }
};

// The stream clock of the writer: every time stamp is shifted so that the first sample lands on
// `ptsOffset` (the muxer's system time delay).
struct StampClock {
  double ptsOffset = 0.0;
  double zeroOffset = 0.0;
  bool zeroOffsetPending = true;  // the caller clears it once the first sample is through
  // Per track: decoding times of video samples that carry presentation times only.
  std::vector<std::optional<DecodeTimeline>> decodeTimes;
  // A new stream (start or after a flush): zero offset pending, decoding times from the start.
  void Restart() {
    zeroOffset = 0.0;
    zeroOffsetPending = true;
    decodeTimes.clear();
  }
};

struct SampleTimes {
  double pts = 0.0;
  double dts = -1.0;  // negative: none
};

// Seconds for the muxer from the extended time when the sample has one (clock > 0), else from
// the 100 ns sample time; `segmentStart` is the input's NewSegment start in 100 ns. Fixes the
// zero offset while it is pending. Only video has a DTS: the encoder's with the extended time,
// else one derived in decoding order from the presentation times of `track`.
SampleTimes StampSample(StampClock& clock, const MuxSampleInfo& sample, const TrackInput& input, size_t track,
                        int64_t segmentStart);

enum class PutResult {
  Ok,
  Dropped,  // the track's input buffer is full: the sample is lost, the stream goes on
  Failed,   // refused sample or muxer failure; `status` says which
};

// Locks an input buffer of `track`, writes the access unit into it (delimiter and parameter
// sets or ADTS header as the input kind needs) and puts it with its times. MPEG-2 video gets no
// payload.
PutResult PutAccessUnit(qvi::mux::CMpeg2Muxer& muxer, int32_t track, const TrackInput& input, const uint8_t* data,
                        size_t size, bool syncPoint, const SampleTimes& times, UMC::Status* status);

}  // namespace tswriter
