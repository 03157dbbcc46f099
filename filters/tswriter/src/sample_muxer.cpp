/*
 * Turns a sample's times into seconds and puts its access unit into the TS muxer. StampSample
 * works out presentation and decoding times from a clock shared by the tracks; PutAccessUnit then
 * takes them, borrows a buffer from the muxer, fills it in the form the input kind needs and hands
 * it back. The same clock object must be passed from sample to sample, since it carries the zero
 * offset and each track's decode timeline.
 */
#include "tswriter/sample_muxer.h"

#include <algorithm>
#include <cstring>

namespace tswriter {

namespace {

constexpr double kUnitsPerSecond = 10000000.0;
constexpr int64_t kNoDts = -2147483647;  // the video encoder's "no decoding time"
constexpr double kDefaultFrameSeconds = 0.04;
constexpr double kBackDatedSeconds = 0.25;

}  // namespace

SampleTimes StampSample(StampClock& clock, const MuxSampleInfo& sample, const TrackInput& input, size_t track,
                        int64_t segmentStart) {
  const bool isVideo = input.IsVideo();
  SampleTimes times;
  const double segment = static_cast<double>(segmentStart) / kUnitsPerSecond;
  if (sample.bHasTimeEx && sample.clock > 0) {
    const double scale = static_cast<double>(sample.clock);
    // While the offset is pending the sample sets it from its own time, so its pts comes out as
    // ptsOffset plus the segment start: pts 180000 at clock 90000 gives a zero offset of 2.0,
    // which cancels the 2.0 s. The flag is not cleared here.
    if (clock.zeroOffsetPending) clock.zeroOffset = static_cast<double>(sample.pts) / scale;
    times.pts = static_cast<double>(sample.pts) / scale + clock.ptsOffset - clock.zeroOffset + segment;
    if (isVideo && sample.dts > kNoDts)
      times.dts = static_cast<double>(sample.dts) / scale + clock.ptsOffset - clock.zeroOffset + segment;
  } else {
    if (clock.zeroOffsetPending) clock.zeroOffset = static_cast<double>(sample.tStart) / kUnitsPerSecond;
    times.pts =
        static_cast<double>(sample.tStart + segmentStart) / kUnitsPerSecond - clock.zeroOffset + clock.ptsOffset;
    if (isVideo) {
      if (clock.decodeTimes.size() <= track) clock.decodeTimes.resize(track + 1);
      std::optional<DecodeTimeline>& timeline = clock.decodeTimes[track];
      if (!timeline) {
        // The pictures placed before the first presentation time stay within the muxer's
        // 0.3 s offset.
        const double frame = input.frameSeconds > 0.0 ? input.frameSeconds : kDefaultFrameSeconds;
        // At least 1, because it divides next. The cap keeps frame times depth within 0.25 s:
        // depth 4 allows 0.0625 s, so 0.04 s stays, while depth 10 lowers it to 0.025 s.
        const int32_t depth = std::max(input.reorderDepth, 1);
        timeline.emplace(input.reorderDepth, std::min(frame, kBackDatedSeconds / depth));
      }
      times.dts = timeline->Next(times.pts);
    }
  }
  return times;
}

PutResult PutAccessUnit(qvi::mux::CMpeg2Muxer& muxer, int32_t track, const TrackInput& input, const uint8_t* data,
                        size_t size, bool syncPoint, const SampleTimes& times, UMC::Status* status) {
  UMC::MediaData buffer;
  *status = muxer.LockBuffer(&buffer, track);
  // This one status is told apart as a dropped sample; other errors count as failures.
  if (*status == UMC::UMC_ERR_NOT_ENOUGH_BUFFER) return PutResult::Dropped;
  if (*status != UMC::UMC_OK) return PutResult::Failed;
  // The declared size must lie within the sample and fit the lent buffer.
  if ((data == nullptr && size > 0) || size > buffer.GetBufferSize()) {
    *status = UMC::UMC_ERR_NOT_ENOUGH_BUFFER;
    return PutResult::Failed;
  }
  AuStatus formatted = AuStatus::Ok;
  size_t used = 0;
  switch (input.kind) {
    case InputKind::H264AnnexB:
    case InputKind::H264LengthPrefixed:
      used = FormatH264AccessUnit(input.h264, input.kind == InputKind::H264LengthPrefixed, syncPoint, data, size,
                                  buffer.GetBufferPointer(), buffer.GetBufferSize(), &formatted);
      break;
    case InputKind::AacRaw:
      used = FormatAdtsFrame(input.adts, data, size, buffer.GetBufferPointer(), buffer.GetBufferSize(), &formatted);
      break;
    case InputKind::AacAdts:
      // The size test above has bounded the copy; an empty sample may come with a null pointer.
      if (size > 0) std::memcpy(buffer.GetBufferPointer(), data, size);
      used = size;
      break;
    case InputKind::Mpeg2Video:
      break;
  }
  if (formatted != AuStatus::Ok) {
    *status = formatted == AuStatus::BufferTooSmall ? UMC::UMC_ERR_NOT_ENOUGH_BUFFER : UMC::UMC_ERR_INVALID_STREAM;
    return PutResult::Failed;
  }
  buffer.SetDataSize(used);
  // Audio passes -1.0 in place of a decoding time, whatever times.dts holds.
  buffer.SetTime(times.pts, input.IsVideo() ? times.dts : -1.0);
  buffer.SetRandomAccess(syncPoint);
  *status = muxer.PutSample(track, &buffer);
  return *status == UMC::UMC_OK ? PutResult::Ok : PutResult::Failed;
}

}  // namespace tswriter
