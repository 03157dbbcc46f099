/*
 * Walks the media types a source pin offers and asks, for each one, whether the stream can be
 * passed on without encoding. A decider is built for one media type and visited with the job's
 * encoding profile, so the profile's type picks the overload that runs. The H.264 and AAC
 * overloads let a stream through only when every comparison holds, and a value the source does not
 * state counts as a refusal. The first type that qualifies ends the walk with true, and running
 * out of types gives false.
 */
#include "graph/SkipDecider.h"

#include <variant>

#include "dshow/uuids.h"
#include "graph/DSTranscoder.h"
#include "velmora/ExceptInfo.h"

namespace qvi::xcoder::imp {

using qvt::kDebug;
using qvt::kInfo;

namespace {

constexpr const char* kVideoCtor = "qvi::xcoder::imp::CVideoSkipDecider::CVideoSkipDecider";
constexpr const char* kVideoOp = "qvi::xcoder::imp::CVideoSkipDecider::operator ()";
constexpr const char* kVideoCheck = "qvi::xcoder::imp::CVideoSkipDecider::CheckMaxCaptureFormat";
constexpr const char* kAudioOp = "qvi::xcoder::imp::CAudioSkipDecider::operator ()";
constexpr const char* kAudioCheck = "qvi::xcoder::imp::CAudioSkipDecider::CheckMaxCaptureFormat";

}  // namespace

// Keeps references to the media type and the profile, so a decider must not outlive either. IsSkip
// respects this by using it as a temporary and freeing the media type afterwards.
CVideoSkipDecider::CVideoSkipDecider(const AM_MEDIA_TYPE& mt, const qvt::CVideoProfile& profile, qvt::LoggerPtr logger)
    : m_profile(profile), m_source(ReadVideoSourceInfo(mt)), m_mt(mt), m_logger(std::move(logger)) {
  QVT_LOG(m_logger, kInfo, kVideoCtor) << "bypass mode= " << int32_t{m_profile.GetBypassMode()}
                                       << ", source video info: bitrate= " << m_source.bitrate
                                       << ", pixel size= " << m_source.width << "X" << m_source.height
                                       << ", FPS= " << m_source.frame_rate;
}

bool CVideoSkipDecider::operator()(const qvt::CH264EncodingProfile& h264) const {
  if (m_profile.GetBypassMode() != qvt::CVideoProfile::Mode1) return false;
  if (!CheckMaxCaptureFormat()) return false;
  // A zero bitrate means the source does not state one, so it cannot be shown to fit and the
  // stream is encoded.
  if (m_source.bitrate == 0) {
    QVT_LOG(m_logger, kDebug, kVideoOp) << "bitrate compare(source has no bitrate info)";
    return false;
  }
  // A target of 0 switches this test off. Equality refuses: a source of 2000 against a target of
  // 2000 is encoded, while 1999 goes on to the next test.
  if (h264.GetBitrate() != 0 && m_source.bitrate >= h264.GetBitrate()) {
    QVT_LOG(m_logger, kDebug, kVideoOp) << "bitrate compare(src= " << m_source.bitrate << ", dst= " << h264.GetBitrate()
                                        << ")";
    return false;
  }
  if (m_mt.subtype != MEDIASUBTYPE_AVC1 && m_mt.subtype != MEDIASUBTYPE_H264) {
    QVT_LOG(m_logger, kDebug, kVideoOp) << "video CODEC compre(not MEDIASUBTYPE_AVC1 || MEDIASUBTYPE_H264)";
    return false;
  }
  // The profile compared below is only meaningful when it was read from the format block, hence
  // has_profile beside the format type.
  if (m_mt.formattype != FORMAT_MPEG2Video || !m_source.has_profile) {
    QVT_LOG(m_logger, kDebug, kVideoOp) << "video format compre(not FORMAT_MPEG2Video)";
    return false;
  }
  QVT_LOG(m_logger, kInfo, kVideoOp) << "source video H.264 profile= " << m_source.profile;
  // Profiles are compared as plain numbers: source 77 passes a target of 100, source 100 fails a
  // target of 77.
  if (m_source.profile <= h264.GetProfile()) return true;
  QVT_LOG(m_logger, kDebug, kVideoOp) << "H.264 profile compare(src= " << m_source.profile
                                      << ", dst= " << h264.GetProfile() << ")";
  return false;
}

// These encoders have no comparison to run, so Mode0 answers false and every other mode throws.
// The exception passes through IsSkip, which frees the media type on the way.
bool CVideoSkipDecider::Other() const {
  if (m_profile.GetBypassMode() == qvt::CVideoProfile::Mode0) return false;
  throw qvt::CExceptInfo(u"VideoSkipDecider", __LINE__, u"qvi::xcoder::imp::CVideoSkipDecider::operator ()",
                         u"m_profile.GetBypassMode() == qvt::CVideoProfile::Mode0");
}

bool CVideoSkipDecider::CheckMaxCaptureFormat() const {
  // Written as a negated comparison so that NaN is refused together with zero and negative rates.
  if (!(m_source.frame_rate > 0)) return false;
  const uint32_t target_fps = static_cast<uint32_t>(m_profile.GetFrameRate());
  if (target_fps == 1000) return false;  // 29.97 frames per second: never passed through
  // A target of 0 sets no limit. The 0.1 absorbs rounding in the source rate: 30.05 against 30
  // passes because 30 is not below 29.95, while 25 against 24 is refused because 24 is below 24.9.
  if (target_fps != 0 && static_cast<double>(target_fps) < m_source.frame_rate - 0.1) {
    QVT_LOG(m_logger, kDebug, kVideoCheck)
        << "video FPS compre(src= " << m_source.frame_rate << ", dst= " << target_fps << ")";
    return false;
  }
  if (m_source.width < 1 || m_source.height < 1) {
    QVT_LOG(m_logger, kDebug, kVideoCheck) << "video pixel size compre(video has no pixel size info)";
    return false;
  }
  const auto& size = m_profile.GetResize().m_size;
  // Width and height must each fit, with no allowance for rotation: 1080x1920 fails a limit of
  // 1920x1080. Zero is no wildcard here, unlike for the frame rate.
  if (m_source.width <= size.cx && m_source.height <= size.cy) return true;
  QVT_LOG(m_logger, kDebug, kVideoCheck) << "video pixel size compare(src= " << m_source.width << "X" << m_source.height
                                         << ", dst= " << size.cx << "X" << size.cy << ")";
  return false;
}

CAudioSkipDecider::CAudioSkipDecider(const AM_MEDIA_TYPE& mt, const qvt::CAudioProfile& profile, qvt::LoggerPtr logger)
    : m_profile(profile), m_format(ReadWaveFormat(mt)), m_mt(mt), m_logger(std::move(logger)) {
  // Only the log line is skipped for other format types; m_format has already been filled by then.
  if (mt.formattype != FORMAT_WaveFormatEx) return;
  QVT_LOG(m_logger, kInfo, "qvi::xcoder::imp::CAudioSkipDecider::CAudioSkipDecider")
      << "bypass mode= " << int32_t{m_profile.GetBypassMode()}
      << ", source audio info: bitrate= " << static_cast<uint32_t>(m_format.nAvgBytesPerSec * 8ull / 1024)
      << ", channel= " << uint32_t{m_format.nChannels} << ", sampling rate= " << m_format.nSamplesPerSec;
}

// Holds the tests both AAC overloads share. The log flag silences the subtype and bitrate messages
// only, since CheckMaxCaptureFormat logs regardless.
bool CAudioSkipDecider::Common(const qvt::CAacEncodingProfile& aac, bool log) const {
  if (m_mt.subtype != MEDIASUBTYPE_RAW_AAC1) {
    if (log) QVT_LOG(m_logger, kDebug, kAudioOp) << "audio subtype compre(not MEDIASUBTYPE_RAW_AAC1)";
    return false;
  }
  if (m_profile.GetBypassMode() != qvt::CAudioProfile::Mode1) return false;
  if (!CheckMaxCaptureFormat()) return false;
  // Widened to 64 bits before the multiplication so it cannot overflow. The source is divided by
  // 1024 and the target by 1000, both rounding down: 16000 bytes per second gives 125, and a
  // target of 128000 gives 128, so that source passes.
  const int64_t src_kbits = static_cast<int64_t>(m_format.nAvgBytesPerSec) * 8 / 1024;
  const int64_t dst_kbits = aac.GetBitrate() / 1000;
  if (m_format.nAvgBytesPerSec == 0 || src_kbits > dst_kbits) {
    if (log)
      QVT_LOG(m_logger, kDebug, kAudioOp) << "audio bitrate compre(src= " << src_kbits << ", dst= " << dst_kbits << ")";
    return false;
  }
  return true;
}

bool CAudioSkipDecider::operator()(const qvt::CAacEncodingProfile& aac) const {
  if (!Common(aac, true)) return false;
  // Beyond the subtype, this overload also insists on the matching wave format tag; the one below
  // does without that test.
  if (m_format.wFormatTag != 0x00FF) {
    QVT_LOG(m_logger, kDebug, kAudioOp) << "audio wave fromat compre(not WAVE_FORMAT_RAW_AAC1)";
    return false;
  }
  return true;
}

bool CAudioSkipDecider::operator()(const qvt::CIppAacEncodingProfile& aac) const { return Common(aac, false); }

// A limit of 0 accepts any stated value, but a source that states no channel count or sample rate
// is refused even then. With limits of 2 channels and 44100 Hz, 2 channels at 44100 pass and 6
// channels or 48000 do not.
bool CAudioSkipDecider::CheckMaxCaptureFormat() const {
  const int32_t channels = m_profile.GetChannel();
  if (channels != 0) {
    if (m_format.nChannels == 0 || m_format.nChannels > channels) {
      QVT_LOG(m_logger, kDebug, kAudioCheck)
          << "audio channel compare(src= " << uint32_t{m_format.nChannels} << ", dst= " << channels << ")";
      return false;
    }
  } else if (m_format.nChannels == 0) {
    QVT_LOG(m_logger, kDebug, kAudioCheck) << "audio channel compare(source has no channel info)";
    return false;
  }
  const int32_t rate = m_profile.GetSampleRate();
  if (rate != 0) {
    if (m_format.nSamplesPerSec != 0 && m_format.nSamplesPerSec <= static_cast<uint32_t>(rate)) return true;
    QVT_LOG(m_logger, kDebug, kAudioCheck)
        << "audio sample rate compare(src= " << m_format.nSamplesPerSec << ", dst= " << rate << ")";
    return false;
  }
  if (m_format.nSamplesPerSec != 0) return true;
  QVT_LOG(m_logger, kDebug, kAudioCheck) << "audio FPS compare(source has no sample rate info)";
  return false;
}

}  // namespace qvi::xcoder::imp

namespace qvt {

namespace {
template <class Decider, class Profile>
bool IsSkip(const Profile& profile, IPin* src_pin, const LoggerPtr& logger, const char* function,
            const char16_t* wide_function, const char* yes) {
  CScopeTrace trace(logger, function);
  CComPtr<IEnumMediaTypes> types;
  HRESULT hr = src_pin->EnumMediaTypes(&types);
  if (FAILED(hr))
    throw CDshowExceptInfo(u"DSTranscoder", __LINE__, wide_function, u"src_pin->EnumMediaTypes(&mt_enum)", hr);
  types->Reset();
  AM_MEDIA_TYPE* mt = nullptr;
  // Next hands over ownership of the media type, so each pass must free it exactly once, on the
  // normal path or in the catch block.
  while (types->Next(1, &mt, nullptr) == S_OK) {
    bool skip = false;
    try {
      skip = std::visit(Decider(*mt, profile, logger), profile.GetEncodingProfile());
    } catch (...) {
      DeleteMediaType(mt);
      throw;
    }
    // The temporary decider is already gone here, so nothing still refers to the media type being
    // freed.
    DeleteMediaType(mt);
    if (skip) {
      QVT_LOG(logger, kInfo, function) << yes;
      return true;
    }
  }
  return false;
}
}  // namespace

bool CDSTranscoder::IsSkipVideoEncoding(const CVideoProfile& profile, IPin* src_pin) {
  return IsSkip<qvi::xcoder::imp::CVideoSkipDecider>(
      profile, src_pin, m_logger, "qvt::CDSTranscoder::IsSkipVideoEncoding", u"qvt::CDSTranscoder::IsSkipVideoEncoding",
      "enable to skip video transcoding");
}

bool CDSTranscoder::IsSkipAudioEncoding(const CAudioProfile& profile, IPin* src_pin) {
  return IsSkip<qvi::xcoder::imp::CAudioSkipDecider>(
      profile, src_pin, m_logger, "qvt::CDSTranscoder::IsSkipAudioEncoding", u"qvt::CDSTranscoder::IsSkipAudioEncoding",
      "enable to skip audio transcoding");
}

}  // namespace qvt
