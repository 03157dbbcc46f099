/*
 * Turns the media type of a connected input into a track description for the MPEG-2 transport
 * stream muxer, and holds small helpers for starting the writer and muxer and reporting their
 * results. CheckMuxInputType decides which types are accepted; AddMuxTrack later reads the same
 * format block, appends a track to the muxer parameters and fills a TrackInput that says how the
 * samples are packed. Sizes and rates come from upstream, so they are clamped before they become
 * 32-bit values or buffer sizes.
 */
#include "mux_tracks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "mux_filter.h"

namespace tswriter {

namespace {

VXL_FOURCC_GUID(kSubtypeAacAdts, 0x00001600);
constexpr WORD kWaveFormatAdts = 0x1600;
// AAC allows 6144 bits per channel in one frame (ISO/IEC 14496-3 4.5.3), plus the ADTS header.
constexpr int32_t kAacBytesPerChannel = 768;
constexpr int32_t kMaxAdtsFrame = 8191;  // 13-bit frame_length
constexpr int32_t kMinVideoBuffer = 64 * 1024;
// Sizes come from the upstream format block: a picture larger than this is no real picture, and
// absurd dimensions must not make the muxer allocate gigabytes.
constexpr int64_t kMaxVideoBuffer = 64 * 1024 * 1024;

bool IsH264(const GUID& subtype) { return subtype == MEDIASUBTYPE_H264 || subtype == MEDIASUBTYPE_AVC1; }

}  // namespace

HRESULT CheckMuxInputType(const CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  const bool video =
      pmt->majortype == MEDIATYPE_Video && (IsH264(pmt->subtype) || pmt->subtype == MEDIASUBTYPE_MPEG2_VIDEO);
  const bool audio =
      pmt->majortype == MEDIATYPE_Audio && (pmt->subtype == MEDIASUBTYPE_RAW_AAC1 || pmt->subtype == kSubtypeAacAdts);
  // A format block shorter than its type needs is refused here, before anything reads it.
  if ((video || audio) && IsFormatBlockValid(*pmt)) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

// The track and *out are written only at the very end, so a refused type leaves the track list and
// *out as they were. The stream info belongs to a unique_ptr until it is released into the track,
// and the destructor of CMPEG2MuxerParams deletes it later.
HRESULT AddMuxTrack(const CMediaType& mt, CMPEG2MuxerParams& params, TrackInput* out, int64_t* totalBitrate) {
  if (!IsFormatBlockValid(mt)) return E_FAIL;
  UMC::TrackParams track;
  TrackInput input;
  if (mt.majortype == MEDIATYPE_Audio) {
    if (mt.formattype != FORMAT_WaveFormatEx) return -1;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    auto info = std::make_unique<UMC::AudioStreamInfo>();
    info->channels = wf->nChannels;
    info->sampleRate = static_cast<int32_t>(wf->nSamplesPerSec);
    info->bitrate = static_cast<int32_t>(std::min<int64_t>(int64_t{wf->nAvgBytesPerSec} * 8, INT32_MAX));
    *totalBitrate += info->bitrate;
    info->streamType = UMC::AAC_AUDIO;
    if (wf->wFormatTag == WAVE_FORMAT_RAW_AAC1) {
      // The AudioSpecificConfig follows the wave format (its length was checked with the block).
      const auto* config = mt.pbFormat + sizeof(WAVEFORMATEX);
      const auto prefix = AdtsPrefixFromConfig(config, wf->cbSize);
      if (!prefix) return -1;
      // The top five bits of an AudioSpecificConfig hold the audio object type: a first byte of
      // 0x12 gives 2, which is AAC LC.
      info->profile = KitAacProfile(config[0] >> 3);
      input.kind = InputKind::AacRaw;
      input.adts = *prefix;
    } else if (wf->wFormatTag == kWaveFormatAdts) {
      input.kind = InputKind::AacAdts;
    } else {
      return -1;
    }
    // Room for one whole frame with its 7-byte header. Two channels give 768 * 2 + 7 = 1543 bytes,
    // one channel is raised from 775 to 1024, and eleven channels are cut from 8455 to 8191.
    const int32_t frame =
        std::min(kMaxAdtsFrame, std::max<int32_t>(1024, kAacBytesPerChannel * std::max<int32_t>(1, wf->nChannels) + 7));
    track.type = UMC::AUDIO_TRACK;
    track.audio = info.release();
    track.bufferParams = {frame, 128, frame};
  } else {
    auto info = std::make_unique<UMC::VideoStreamInfo>();
    const VIDEOINFOHEADER2* header = nullptr;
    // This format block has no room for parameter sets, so they stay empty here and no reorder
    // depth is worked out below.
    if (mt.formattype == FORMAT_VideoInfo2 && IsH264(mt.subtype)) {
      header = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    } else if (mt.formattype == FORMAT_MPEG2Video) {
      const auto* mpeg2 = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
      header = &mpeg2->hdr;
      info->aspectX = static_cast<int32_t>(header->dwPictAspectRatioX);
      info->aspectY = static_cast<int32_t>(header->dwPictAspectRatioY);
      info->profile = static_cast<int32_t>(mpeg2->dwProfile);
      info->level = static_cast<int32_t>(mpeg2->dwLevel);
      if (IsH264(mt.subtype)) {
        input.h264.accessUnitDelimiter = AccessUnitDelimiterFor(info->profile);
        // For H.264 in this format block, dwFlags holds the size in bytes of the length field in
        // front of each NAL unit.
        input.h264.nalLengthSize = static_cast<int32_t>(mpeg2->dwFlags);
        if (!ParseParameterSets(mt.pbFormat + kMpeg2VideoInfoFixed, mpeg2->cbSequenceHeader, &input.h264.parameterSets))
          return E_FAIL;
      }
    } else {
      return E_FAIL;
    }
    info->bitrate = static_cast<int32_t>(std::min<DWORD>(header->dwBitRate, INT32_MAX));
    // An AvgTimePerFrame of 400000 gives 25 frames per second and 0.04 seconds per frame. Zero
    // means the rate is unknown, and the check also avoids dividing by it.
    if (header->AvgTimePerFrame > 0) {
      info->frameRate = kUnitsPerSecond / static_cast<double>(header->AvgTimePerFrame);
      input.frameSeconds = static_cast<double>(header->AvgTimePerFrame) / kUnitsPerSecond;
    }
    if (!input.h264.parameterSets.empty())
      input.reorderDepth =
          H264ReorderDepthOfAnnexB(input.h264.parameterSets.data(), input.h264.parameterSets.size()).value_or(0);
    if (IsH264(mt.subtype)) {
      info->streamType = UMC::H264_VIDEO;
      input.kind = mt.subtype == MEDIASUBTYPE_AVC1 ? InputKind::H264LengthPrefixed : InputKind::H264AnnexB;
    } else {
      info->streamType = UMC::MPEG2_VIDEO;
      input.kind = InputKind::Mpeg2Video;
    }
    info->width = header->bmiHeader.biWidth;
    // A negative biHeight only means that the rows run top-down. Widening to 64 bits first lets
    // even the smallest 32-bit value be negated without overflow.
    info->height = static_cast<int32_t>(std::min<int64_t>(std::llabs(int64_t{header->bmiHeader.biHeight}), INT32_MAX));
    *totalBitrate += info->bitrate;
    // One uncompressed 4:2:0 picture is taken as the upper bound for a coded one: 1920 by 1080
    // gives 3110400 bytes, while 160 by 120 gives 28800 and is raised to 65536.
    const int64_t frame = std::max<int64_t>(int64_t{info->width} * info->height * 3 / 2, kMinVideoBuffer);
    int64_t preferred = frame;
    if (info->frameRate > 0) {
      // The average coded picture in bytes: 20000000 bits per second at 25 frames gives 100000. It
      // matters only when the stated bit rate exceeds the raw picture size.
      const int64_t average = std::llround(info->bitrate / 8.0 / info->frameRate);
      preferred = std::max(frame, average);
    }
    // The cap also guarantees that the casts to int32_t below lose nothing.
    preferred = std::min(preferred, kMaxVideoBuffer);
    track.type = UMC::VIDEO_TRACK;
    track.video = info.release();
    track.bufferParams = {static_cast<int32_t>(preferred), 30, static_cast<int32_t>(preferred)};
  }
  params.pTrackParams.push_back(track);
  *out = input;
  return S_OK;
}

UMC::Status InitTsWriter(UMC::DataWriter& writer, UMC::DataWriterParams* params) {
  DbgLog((LOG_TRACE, 5, "initializing writer..."));
  const UMC::Status status = writer.Init(params);
  if (status != UMC::UMC_OK) {
    DbgLog((LOG_ERROR, 1, "initializing writer failed = %s", UMC::GetStatusString(status)));
    return status;
  }
  DbgLog((LOG_TRACE, 5, "initialized writer..."));
  return status;
}

UMC::Status InitTsMuxer(qvi::mux::CMpeg2Muxer& muxer, CMPEG2MuxerParams& params) {
  DbgLog((LOG_TRACE, 5, "initializing muxer..."));
  const UMC::Status status = muxer.Init(&params);
  if (status != UMC::UMC_OK) {
    DbgLog((LOG_ERROR, 1, "initializing muxer failed = %s", UMC::GetStatusString(status)));
    DbgLog((LOG_ERROR, 1, "m_lpDataWriter = 0X%p", static_cast<void*>(params.m_lpDataWriter)));
    DbgLog((LOG_ERROR, 1, "pTrackParams = 0X%p[%d]", static_cast<void*>(params.pTrackParams.data()),
            static_cast<int>(params.pTrackParams.size())));
    return status;
  }
  DbgLog((LOG_TRACE, 5, "initialized muxer..."));
  return status;
}

// A dropped sample is logged but still counts as success, so one full buffer does not end the
// whole job. Only Failed becomes an error for the caller.
HRESULT PutOutcome(PutResult result, UMC::Status status, int stream) {
  if (result == PutResult::Dropped) {
    DbgLog((LOG_ERROR, 1, "UMC_ERR_NOT_ENOUGH_BUFFER in TS muxing of %d stream", stream));
  } else if (result == PutResult::Failed) {
    DbgLog((LOG_ERROR, 1, "[ERROR] muxing stream %d failed: %s", stream, UMC::GetStatusString(status)));
    return E_FAIL;
  }
  return S_OK;
}

void SettleZeroOffset(StampClock& clock) {
  // Once the flag is cleared, further calls return here, so the offset is logged a single time for
  // as long as nobody sets the flag again.
  if (!clock.zeroOffsetPending) return;
  DbgLog((LOG_TRACE, 5, "zero offset time= %0.3lf", clock.zeroOffset));
  clock.zeroOffsetPending = false;
}

}  // namespace tswriter
