// The video decoder: created, switched into the state the graph needs, connected, and told to
// scale the picture to the job's box.
#include <cmath>
#include <string>

#include "graph/DSTranscoder.h"
#include "standin/filters.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

namespace {

constexpr const char16_t* kFunctionDecoder = u"qvt::CDSTranscoder::LoadVideoFfdshow";
constexpr const char* kLogFunctionDecoder = "qvt::CDSTranscoder::LoadVideoFfdshow";

// The parameters set before the connection, in this order; all take 1 but the two marked.
struct Param {
  unsigned id;
  int value;
};
constexpr Param kVideoSettings[] = {
    {1009, 1}, {1011, 1}, {1017, 1}, {1042, 1}, {1090, 1}, {1081, 12}, {1025, 1},  {1026, 1}, {1014, 1},
    {1047, 1}, {1008, 1}, {1065, 1}, {1016, 1}, {1084, 1}, {1050, 1},  {1052, 1},  {1099, 1}, {1038, 1},
    {1015, 1}, {1085, 1}, {1072, 1}, {1051, 1}, {1066, 1}, {1044, 1},  {1060, 1},  {1045, 1}, {1098, 1},
    {1020, 1}, {1040, 1}, {1035, 1}, {1091, 1}, {1019, 1}, {1096, 1},  {1336, 1},  {1077, 1}, {1097, 1},
    {1027, 1}, {1064, 1}, {1037, 1}, {1333, 1}, {1332, 1}, {1074, 1},  {1067, 1},  {1001, 1}, {1002, 1},
    {1003, 1}, {1005, 1}, {1006, 1}, {1007, 1}, {1004, 1}, {1012, 1},  {1013, 1},  {1049, 1}, {1023, 1},
    {1039, 1}, {1093, 1}, {1094, 1}, {1095, 1}, {1335, 1}, {1021, 1},  {1082, 12}, {1034, 1}};
constexpr Param kAfterConnect[] = {{1360, 1}, {1301, 1}, {1306, 1}, {701, 0}, {1401, 1}};

void PutParam(IffdshowBaseW* ffdshow, unsigned id, int value) {
  if (ffdshow->putParam(id, value) == S_OK) return;
  const std::string text =
      "ffdshow->putParam(" + std::to_string(id) + ", " + std::to_string(value) + ") == ((HRESULT)0L)";
  CExceptInfo e(kDSTranscoderSource, __LINE__, kFunctionDecoder, Utf8ToWide(text).c_str());
  if (id == 1009) e.AppendDescription(u"accept all raw video");
  throw e;
}

// The decoder-module settings, applied to a user-defined decoder.
struct ModuleSetting {
  IBaseFilter* m_video_filter;
  const LoggerPtr& m_logger;

  HRESULT operator()(const CVideoProfile::FfdshowSettings& settings) const {
    QVT_LOG(m_logger, kDebug, "ModuleSetting::operator ()") << "\tenter specific setting to video decoder";
    CComPtr<IffdshowDecVideoA> decoder;
    HRESULT hr = m_video_filter->QueryInterface(IID_IffdshowDecVideoA, reinterpret_cast<void**>(&decoder));
    if (FAILED(hr))
      throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, u"ModuleSetting::operator ()",
                             u"m_video_filter->QueryInterface(IID_IffdshowDecVideoA, (void**)&ffdshow)", hr);
    hr = decoder->setThreadCount(settings.m_threads);
    if (SUCCEEDED(hr))
      hr = decoder->setDecodeSwitches(settings.m_enable_fast, settings.m_disable_padding, settings.m_h264deblock,
                                      settings.m_skip_frame);
    QVT_LOG(m_logger, kDebug, "ModuleSetting::operator ()") << "\tleave specific setting to video decoder";
    return hr;
  }
};

int32_t RoundTo16(int32_t v, bool up) { return up ? (v + 15) / 16 * 16 : v / 16 * 16; }

}  // namespace

// The size the decoder produces for the box R (pure, so that the rules are tested alone). The
// box is filled by the picture as it is shown (shown_cx x shown_cy), not by its coded pixels:
// a source whose pixels are not square comes out with square ones at its display aspect.
CVideoProfile::Resize ComputeDecoderResize(const CVideoProfile::Resize& r, uint32_t src_cx, uint32_t src_cy,
                                           double* factor, uint32_t shown_cx, uint32_t shown_cy) {
  if (shown_cx == 0 || shown_cy == 0) shown_cx = src_cx, shown_cy = src_cy;
  const bool square = shown_cx == src_cx && shown_cy == src_cy;
  const CVideoProfile::Size shown{static_cast<int32_t>(shown_cx), static_cast<int32_t>(shown_cy)};
  CVideoProfile::Resize actual;  // {0 x 0, type 0, method 0x200, upscaling allowed, bound 0}
  if (r.m_size.cx > 0 && r.m_size.cy > 0) {
    actual = r;
    const double fx = static_cast<double>(r.m_size.cx) / shown_cx;
    const double fy = static_cast<double>(r.m_size.cy) / shown_cy;
    const double f = fy < fx ? fy : fx;  // keep the aspect, fit the box
    if (f == 1.0 || (f > 1.0 && r.m_disable_upscaling)) {
      actual.m_size = square ? CVideoProfile::Size{} : shown;
    } else {
      if (factor) *factor = f;
      actual.m_size.cx = static_cast<int32_t>(shown_cx * f);
      actual.m_size.cy = static_cast<int32_t>(shown_cy * f);
    }
  } else if (!square) {
    actual.m_size = shown;
  }
  auto& s = actual.m_size;
  if (r.m_bound == 0) {
    if (s.cx % 2 != 0) ++s.cx;
    if (s.cy % 2 != 0) ++s.cy;
  } else if (r.m_bound == 1 || r.m_bound == 2) {
    if (s.cx == 0 || s.cy == 0) s = shown;
    s.cx = RoundTo16(s.cx, r.m_bound == 2);
    s.cy = RoundTo16(s.cy, r.m_bound == 2);
  }
  if (!(s.cx > 0 && s.cy > 0) || (s.cx == static_cast<int32_t>(src_cx) && s.cy == static_cast<int32_t>(src_cy))) s = {};
  return actual;
}

uint32_t ShownWidth(uint32_t cx, uint32_t cy, uint32_t ax, uint32_t ay) {
  if (ax == 0 || ay == 0 || cx == 0 || cy == 0) return cx;
  const double shown = std::round(static_cast<double>(cy) * ax / ay);
  // A pixel more than four times as wide as high (or the reverse) is no aspect but a bad header.
  if (!(shown >= cx / 4.0 && shown <= cx * 4.0) || shown > 16384) return cx;
  return static_cast<uint32_t>(shown);
}

namespace {

// The picture aspect the source declares on the decoder's input, 0:0 when it declares none.
void InputAspect(IPin* in, uint32_t* ax, uint32_t* ay) {
  *ax = *ay = 0;
  AM_MEDIA_TYPE mt{};
  if (FAILED(in->ConnectionMediaType(&mt))) return;
  // An MPEG-2 or H.264 block begins with the same header.
  const bool has_header = mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video;
  if (has_header && mt.cbFormat >= sizeof(VIDEOINFOHEADER2) && mt.pbFormat != nullptr) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    *ax = vih->dwPictAspectRatioX;
    *ay = vih->dwPictAspectRatioY;
  }
  FreeMediaType(mt);
}

}  // namespace

LoadResult<IPin> CDSTranscoder::LoadVideoFfdshow(CVideoProfile* profile, IPin* upstream, IGraphBuilder* graph) {
  CScopeTrace trace(m_logger, kLogFunctionDecoder);
  CComPtr<IBaseFilter> decoder;
  if (profile != nullptr && !profile->GetDecoderModules().empty()) {
    const auto& module = profile->GetDecoderModules().front();  // only the first is used
    QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "load user-defined video decoder";
    HRESULT hr = CreateFilter(ToClsid(module.m_module_clsid), &decoder);
    if (FAILED(hr)) {
      QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "failed to load user-defined video decoder= " << int32_t{hr};
      return {nullptr, LoadCustomVideoDecoderFailed};
    }
    if (FAILED(ModuleSetting{decoder, m_logger}(module.m_settings))) return {nullptr, VideoDecoderNotAccept};
  } else {
    QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "load ffdshow video decoder";
    if (FAILED(CreateFilter(CLSID_FfdshowVideoDecoder, &decoder))) return {nullptr, LoadVideoFfdshowFailed};
  }
  CComPtr<IffdshowBaseW> ffdshow;
  HRESULT hr = decoder->QueryInterface(IID_IffdshowBaseW, reinterpret_cast<void**>(&ffdshow));
  if (FAILED(hr))
    throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFunctionDecoder,
                           u"video_filter->QueryInterface(IID_IffdshowBaseW, (void**)&ffdshow)", hr);
  PutParam(ffdshow, 3, 0);
  PutParam(ffdshow, 66, 0);
  hr = graph->AddFilter(decoder, u"video decoder");
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionDecoder,
                           u"builder->AddFilter(video_filter, L\"video decoder\")", hr);
  CComPtr<IPin> in;
  hr = decoder->FindPin(u"In", &in);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionDecoder, u"video_filter->FindPin(L\"In\", &in_pin)",
                           hr);
  QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "ffdshow video setting";
  for (const Param& p : kVideoSettings) PutParam(ffdshow, p.id, p.value);
  if (FAILED(graph->ConnectDirect(upstream, in, nullptr))) {
    QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "connecting src to ffdshow video failed";
    return {nullptr, VideoDecoderNotAccept};  // the decoder stays in the graph
  }
  for (const Param& p : kAfterConnect) PutParam(ffdshow, p.id, p.value);
  if (profile != nullptr) {
    QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "setting ffdshow video resize";
    const CVideoProfile::Resize r = profile->GetResize();
    uint32_t aspect_x = 0, aspect_y = 0;
    InputAspect(in, &aspect_x, &aspect_y);
    const bool boxed = (r.m_size.cx > 0 && r.m_size.cy > 0) || r.m_bound != 0;
    // Pixels that are not square are made square even without a box: the encoder signals none.
    if (boxed || aspect_x != 0) {
      if (boxed)
        QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "required resize= " << r.m_size.cx << " X " << r.m_size.cy;
      CComPtr<IffdshowDecVideoW> dec_video;
      hr = decoder->QueryInterface(IID_IffdshowDecVideoW, reinterpret_cast<void**>(&dec_video));
      if (FAILED(hr))
        throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFunctionDecoder,
                               u"video_filter->QueryInterface(IID_IffdshowDecVideoW, (void**)&dec_video)", hr);
      unsigned src_cx = 0, src_cy = 0;
      if (dec_video->getOutputDimensions(&src_cx, &src_cy) != S_OK)
        throw CExceptInfo(kDSTranscoderSource, __LINE__, kFunctionDecoder,
                          u"dec_video->getOutputDimensions(&src_cx, &src_cy) == ((HRESULT)0L)");
      QVT_LOG(m_logger, kInfo, kLogFunctionDecoder) << "found source resolution= " << src_cx << " X " << src_cy;
      if (src_cx == 0 || src_cy == 0)
        throw CExceptInfo(kDSTranscoderSource, __LINE__, kFunctionDecoder, u"src_cx > 0 && src_cy > 0");
      double factor = 0;
      const uint32_t shown_cx = ShownWidth(src_cx, src_cy, aspect_x, aspect_y);
      if (shown_cx != src_cx) QVT_LOG(m_logger, kInfo, kLogFunctionDecoder) << "display width= " << shown_cx;
      const CVideoProfile::Resize actual = ComputeDecoderResize(r, src_cx, src_cy, &factor, shown_cx, src_cy);
      if (factor != 0) QVT_LOG(m_logger, kInfo, kLogFunctionDecoder) << "resize factor(target/src)= " << factor;
      if (actual.m_size.cx > 0) {
        const int32_t w = actual.m_size.cx, h = actual.m_size.cy;
        const Param resize[] = {{701, 1}, {728, 0}, {702, w}, {705, h}, {766, h}, {733, 0}, {704, 1}};
        for (const Param& p : resize) PutParam(ffdshow, p.id, p.value);
        QVT_LOG(m_logger, kDebug, kLogFunctionDecoder) << "actual resize= " << w << " X " << h;
      }
      // A square picture without a box keeps the profile's own record.
      if (boxed || shown_cx != src_cx) profile->SetResize(actual);
    }
  }
  CComPtr<IPin> out;
  hr = decoder->FindPin(u"Out", &out);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionDecoder,
                           u"video_filter->FindPin(L\"Out\", &out_pin)", hr);
  return {out, Ok};
}

}  // namespace qvt
