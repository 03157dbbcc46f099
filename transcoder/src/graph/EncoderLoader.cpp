// The encoders: one overload per encoding alternative creates and sets up the filter; the outer
// operation adds it to the graph and connects the decoded stream to it.
#include <string>
#include <variant>

#include "aacenc/drivanne.h"
#include "graph/DSTranscoder.h"
#include "h264enc/marvolt.h"
#include "standin/filters.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

namespace {

// Turns an encoding profile into an encoder filter that sits in the graph and is fed by the
// decoded stream. A visit on the profile's variant picks the overload for its alternative, which
// creates the filter and applies the settings through the encoder's own interface. The outer
// method then adds that filter to the graph, looks up its free input pin and connects the upstream
// pin to it, so the settings are in place before the formats are negotiated. Creation failures,
// refused settings and refused connections come back as a status with a null filter, while a
// missing interface, a failed add or a missing pin throws.
constexpr int32_t kFrameRateMarker = 1000;  // the profile's code for 29.97 frames per second

// Never returns null: a filter without the interface ends in an exception, so callers use the
// result unchecked. The two strings serve only the exception text; the interface asked for comes
// from the template argument.
template <class I>
CComPtr<I> QueryEncoder(IBaseFilter* filter, const char16_t* iid_name, const char16_t* function) {
  CComPtr<I> encoder;
  HRESULT hr = filter->QueryInterface(InterfaceId<I>::value(), reinterpret_cast<void**>(&encoder));
  if (FAILED(hr)) {
    const std::u16string text = u"filter->QueryInterface(" + std::u16string(iid_name) + u", (void**)&encoder)";
    throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, function, text.c_str(), hr);
  }
  return encoder;
}

// Visitor for the video alternatives. It holds the profile and the logger by reference, so it must
// not outlive the call that builds it.
struct VideoEncoderLoader {
  const CVideoProfile& m_profile;
  IGraphBuilder* m_graph;
  // Written by an overload just before it returns Ok, so it is still empty after a failure and may
  // be read only once the status has been checked.
  std::u16string m_filter_name;
  const LoggerPtr& m_logger;

  const std::u16string& GetFilterName() const { return m_filter_name; }

  // "qviv4", the outside V4 encoder.
  LoadResult<IBaseFilter> operator()(const CH264EncodingProfile& h264) {
    constexpr const char* kFnEncoder = "qvt::CDSTranscoder::LoadVideoEncoder::VideoEncoderLoader::operator ()";
    CScopeTrace trace(m_logger, kFnEncoder);
    CComPtr<IBaseFilter> filter;
    HRESULT hr = CreateFilter(CLSID_QviH264V4Encoder, &filter);
    if (FAILED(hr)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(hr));
      QVT_LOG(m_logger, kError, kFnEncoder) << "failed to load H264v4= 0x" << hex;
      return {nullptr, LoadQviH264V4EncoderFailed};
    }
    auto encoder =
        QueryEncoder<IQviH264V4Encoder>(filter, u"IID_IQviH264V4Encoder", u"VideoEncoderLoader::operator ()");
    const int32_t rate = m_profile.GetFrameRate();
    // A rate of 0 leaves the encoder's own rate alone. The marker 1000 is passed on as 100, while
    // a plain 25 goes through as 25. The second argument is the inverse of IsNewPts.
    if (rate != 0) encoder->SetFrameRate(rate == kFrameRateMarker ? 100 : rate, m_profile.IsNewPts() ? FALSE : TRUE);
    if (h264.GetGopSize() != 0) encoder->SetIdrInterval(h264.GetGopSize());
    const auto& r = m_profile.GetResize();
    // Both sides must be positive for a resize: 1280x0 is skipped just like 0x0, and the encoder
    // is then given no size.
    if (r.m_size.cx > 0 && r.m_size.cy > 0) {
      hr = encoder->SetPictureSize(r.m_size.cx, r.m_size.cy, r.m_method, r.m_type, r.m_disable_upscaling);
      if (FAILED(hr)) {
        QVT_LOG(m_logger, kError, kFnEncoder) << "failed to set pixel size to encoder=" << int32_t{hr};
        return {nullptr, InvalidPixelSize};  // released: it was never added to the graph
      }
    }
    // Zero means not given for the bitrate, as for the frame rate and GOP size above. The settings
    // that follow are passed on even when they are 0.
    if (h264.GetBitrate() != 0) encoder->SetBitrate(static_cast<int32_t>(h264.GetBitrate()));
    encoder->SetVbvBufferSize(h264.GetVbvBufferSize());
    encoder->SetProfile(h264.GetProfile());
    encoder->SetRefDist(h264.GetRefDist());
    encoder->SetThreads(h264.GetThreads());
    encoder->SetPreset(h264.GetPreset());
    encoder->SetDeblockOff(h264.GetDeblockOff());
    m_filter_name = u"QVI H264V4 Encoder";
    return {filter, Ok};
  }

  // Passes on the frame rate and the bitrate only. The rate is tested with greater than zero, so a
  // negative one is skipped as well as 0.
  LoadResult<IBaseFilter> operator()(const CMpeg2EncodingProfile& mpeg2) {
    CComPtr<IBaseFilter> filter;
    if (FAILED(CreateFilter(CLSID_UmcMpeg2Encoder, &filter))) return {nullptr, LoadUmcMpeg2EncoderFailed};
    auto encoder = QueryEncoder<IUmcMpeg2Encoder>(filter, u"IID_IUmcMpeg2Encoder", u"VideoEncoderLoader::operator ()");
    if (m_profile.GetFrameRate() > 0) encoder->SetFrameRate(static_cast<double>(m_profile.GetFrameRate()));
    if (mpeg2.GetBitrate() != 0) encoder->SetBitrate(mpeg2.GetBitrate());
    m_filter_name = u"QVI MPEG2 Encoder";
    return {filter, Ok};
  }

  // "qviv2", the system's own encoder.
  LoadResult<IBaseFilter> operator()(const CQviH264EncodingProfile& h264) {
    constexpr const char* kFnEncoder = "qvt::CDSTranscoder::LoadVideoEncoder::VideoEncoderLoader::operator ()";
    CScopeTrace trace(m_logger, kFnEncoder);
    CComPtr<IBaseFilter> filter;
    if (FAILED(CreateFilter(CLSID_Marvolt, &filter))) return {nullptr, LoadMarvoltFailed};
    auto encoder = QueryEncoder<IMarvolt>(filter, u"IID_IMarvolt", u"VideoEncoderLoader::operator ()");
    const uint32_t rate = static_cast<uint32_t>(m_profile.GetFrameRate());
    if (rate != 0) encoder->SetFrameRate(static_cast<double>(rate));
    if (h264.GetGopSize() != 0) encoder->SetIdrInterval(h264.GetGopSize());
    if (h264.GetBitrate() != 0) encoder->SetBitrate(static_cast<int>(h264.GetBitrate()));
    // A refused preset ends the load with InvalidArgument. The filter is not in the graph yet, so
    // dropping the local pointer is all the cleanup needed here.
    if (FAILED(encoder->SetPreset(h264.GetPreset()))) {
      QVT_LOG(m_logger, kError, kFnEncoder) << "invalid preset= " << h264.GetPreset();
      return {nullptr, InvalidArgument};
    }
    // The profile's default is Main (77), the encoder makes Constrained Baseline only, which
    // Main and High decoders play: ask for Baseline and say so.
    int32_t profile_idc = h264.GetProfile();
    // Both 77 and 100 are replaced by 66 with a warning. Any other value goes to the encoder
    // unchanged, which may refuse it below.
    if (profile_idc == 77 || profile_idc == 100) {
      QVT_LOG(m_logger, kWarning, kFnEncoder) << "profile= " << profile_idc << " encoded as 66 (constrained baseline)";
      profile_idc = 66;
    }
    if (FAILED(encoder->SetProfile(profile_idc))) {
      // Logs the profile as requested, not the replaced one: a request for 77 that fails as 66 is
      // reported as 77.
      QVT_LOG(m_logger, kError, kFnEncoder) << "invalid profile= " << h264.GetProfile();
      return {nullptr, InvalidArgument};
    }
    const auto& r = m_profile.GetResize();
    // The order of the tests matters: SetSize is reached only when both sides are positive, so a
    // profile without a resize cannot fail here.
    if (r.m_size.cx > 0 && r.m_size.cy > 0 &&
        FAILED(encoder->SetSize(static_cast<unsigned>(r.m_size.cx), static_cast<unsigned>(r.m_size.cy)))) {
      QVT_LOG(m_logger, kError, kFnEncoder) << "invalid encoding pixel size= " << r.m_size.cx << "X" << r.m_size.cy;
      return {nullptr, InvalidPixelSize};  // released: it was never added to the graph
    }
    encoder->SetThreadCount(h264.GetThreads());
    m_filter_name = u"QVI H264 Encoder";
    return {filter, Ok};
  }

  LoadResult<IBaseFilter> operator()(const CIppH264EncodingProfile& h264) {
    CComPtr<IBaseFilter> filter;
    if (FAILED(CreateFilter(CLSID_QviIppH264Encoder, &filter))) return {nullptr, LoadQviIppH264EncoderFailed};
    auto encoder =
        QueryEncoder<IQviUmcH264Encoder>(filter, u"IID_IQviUmcH264Encoder", u"VideoEncoderLoader::operator ()");
    if (m_profile.GetFrameRate() != 0) encoder->SetFrameRate(static_cast<double>(m_profile.GetFrameRate()));
    if (h264.GetGopSize() != 0) encoder->SetIdrInterval(h264.GetGopSize());
    if (h264.GetBitrate() != 0) encoder->SetBitrate(static_cast<int32_t>(h264.GetBitrate()));
    encoder->SetProfile(h264.GetProfile());
    encoder->SetRefDist(h264.GetRefDist());
    m_filter_name = u"QVI IPP H264V2 Encoder";
    return {filter, Ok};
  }
};

// Visitor for the audio alternatives. Both overloads go through Load and differ in the class they
// create, the status for a failed creation and whether they log.
struct AudioEncoderLoader {
  const CAudioProfile& m_profile;
  const LoggerPtr& m_logger;

  // The function name doubles as the logging switch: with null, failures are reported by the
  // returned status alone. create_failed covers only the creation of the filter; a refused profile
  // gives InvalidArgument whichever encoder was asked for.
  LoadResult<IBaseFilter> Load(const CAacEncodingProfile& aac, REFCLSID clsid, StatusCode create_failed,
                               const char* fn) {
    CComPtr<IBaseFilter> filter;
    HRESULT hr = CreateFilter(clsid, &filter);
    if (FAILED(hr)) {
      if (fn) QVT_LOG(m_logger, kError, fn) << "failed to load Drivanne= " << int32_t{hr};
      return {nullptr, create_failed};
    }
    auto encoder = QueryEncoder<IAacEncoder>(filter, u"IID_IAACEncoder", u"AudioEncoderLoader::operator ()");
    if (aac.GetBitrate() != 0) encoder->SetBitRate(aac.GetBitrate());  // 0: not given
    // The value sent as the encoder's profile is the codec field of the encoding profile. Its
    // result is checked, unlike that of the bitrate.
    hr = encoder->SetProfile(aac.GetCodec());
    if (FAILED(hr)) {
      if (fn) QVT_LOG(m_logger, kError, fn) << "failed to set profile to QVI AAC encoder= " << int32_t{hr};
      return {nullptr, InvalidArgument};
    }
    return {filter, Ok};
  }

  LoadResult<IBaseFilter> operator()(const CAacEncodingProfile& aac) {
    constexpr const char* kFnEncoder = "qvt::CDSTranscoder::LoadAudioEncoder::AudioEncoderLoader::operator ()";
    CScopeTrace trace(m_logger, kFnEncoder);
    QVT_LOG(m_logger, kDebug, kFnEncoder) << "load Drivanne";
    auto res = Load(aac, CLSID_Drivanne, LoadDrivanneFailed, kFnEncoder);
    if (res.second == Ok) QVT_LOG(m_logger, kDebug, kFnEncoder) << "loaded Drivanne";
    return res;
  }
  // Passes null as the function name, so this alternative fails without a log line of its own.
  LoadResult<IBaseFilter> operator()(const CIppAacEncodingProfile& aac) {
    return Load(aac, CLSID_IppAacEncoder, LoadIppAacEncoderFailed, nullptr);
  }
};

}  // namespace

// On success the returned filter is in the graph with its input connected; its output is left for
// the caller to connect. On a status failure the pointer is null.
LoadResult<IBaseFilter> CDSTranscoder::LoadVideoEncoder(const CVideoProfile& profile, IPin* upstream,
                                                        IGraphBuilder* graph) {
  constexpr const char* kFnEncoder = "qvt::CDSTranscoder::LoadVideoEncoder";
  CScopeTrace trace(m_logger, kFnEncoder);
  VideoEncoderLoader loader{profile, graph, {}, m_logger};
  // The visitor is a named object because the overload stores the filter name in it. Visiting a
  // temporary or a copy would lose the name needed for AddFilter.
  LoadResult<IBaseFilter> res = std::visit(loader, profile.GetEncodingProfile());  // by reference
  // Codes from 200 up count as failures and go straight to the caller. An overload that returns a
  // null filter must therefore use such a code, or the null would reach AddFilter.
  if (res.second >= 200) return res;
  // The guard is dismissed only after the connection, so it covers both the throw for a missing
  // pin and the return for a refused connection.
  CSafeFilterRemover remover(graph);
  HRESULT hr = remover.AddFilter(res.first, loader.GetFilterName().c_str());
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::LoadVideoEncoder",
                           u"safe_filter_remover.AddFilter(res.first, encoder_loader.GetFilterName().c_str())", hr);
  CComPtr<IPin> in;
  hr = FindUnconnectedPin(res.first, PINDIR_INPUT, &in);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::LoadVideoEncoder",
                           u"FindUnconnectedPin(res.first, PINDIR_INPUT, &in_pin)", hr);
  // ConnectDirect inserts no converter between the pins: the encoder must accept the upstream
  // format as it is. A refusal is answered with a status, not an exception.
  if (FAILED(graph->ConnectDirect(upstream, in, nullptr))) {
    QVT_LOG(m_logger, kError, kFnEncoder) << "failed to connect src -> video encoder";
    return {nullptr, VideoEncoderNotAccept};
  }
  // Must stay after the last step that can fail, because from here on the filter is meant to
  // remain in the graph.
  remover.Dismiss();
  return res;
}

LoadResult<IBaseFilter> CDSTranscoder::LoadAudioEncoder(const CAudioProfile& profile, IPin* upstream,
                                                        IGraphBuilder* graph) {
  constexpr const char* kFnEncoder = "qvt::CDSTranscoder::LoadAudioEncoder";
  CScopeTrace trace(m_logger, kFnEncoder);
  // A temporary visitor is enough here: the name given to the graph is fixed, so nothing has to be
  // read back from it.
  LoadResult<IBaseFilter> res = std::visit(AudioEncoderLoader{profile, m_logger}, profile.GetEncodingProfile());
  if (res.second >= 200) return res;
  CSafeFilterRemover remover(graph);
  HRESULT hr = remover.AddFilter(res.first, u"QVI AAC Encoder");
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::LoadAudioEncoder",
                           u"safe_filter_remover.AddFilter(res.first, L\"QVI AAC Encoder\")", hr);
  CComPtr<IPin> in;
  hr = FindUnconnectedPin(res.first, PINDIR_INPUT, &in);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::LoadAudioEncoder",
                           u"FindUnconnectedPin(res.first, PINDIR_INPUT, &in_pin)", hr);
  QVT_LOG(m_logger, kDebug, kFnEncoder) << "connecting to encoder";
  // Unlike the video path this goes through SafeConnect, which turns a C++ exception thrown during
  // the connection into E_UNEXPECTED. Such an exception therefore ends as AudioEncoderNotAccept,
  // the same as an ordinary refusal, and the log line carries the code that tells them apart.
  hr = SafeConnect(graph, upstream, in);
  if (FAILED(hr)) {
    QVT_LOG(m_logger, kError, kFnEncoder) << "failed to connect to encoder=" << int32_t{hr};
    return {nullptr, AudioEncoderNotAccept};
  }
  remover.Dismiss();
  return res;
}

}  // namespace qvt
