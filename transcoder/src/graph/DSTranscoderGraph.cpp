// The connection guard, the tee and the rotation of the picture by the display matrix.
#include <thread>

#include "graph/DSTranscoder.h"
#include "imagetransform/sorveth.h"
#include "standin/filters.h"
#include "velmora/ExceptInfo.h"

namespace qvt {

namespace {
// What Windows reports for a C++ exception raised through a structured-exception frame.
constexpr uint32_t kCxxExceptionCode = 0xE06D7363u;
}  // namespace

HRESULT CDSTranscoder::SafeConnect(IGraphBuilder* graph, IPin* out, IPin* in) {
  // There are no structured exceptions here: what an outside filter can raise through the graph
  // is a C++ exception, caught with the code Windows gives those. Faults stay faults (a
  // SIGSEGV cannot be resumed safely in a threaded process).
  try {
    return graph->ConnectDirect(out, in, nullptr);
  } catch (...) {
    QVT_LOG(m_logger, kFatal, "qvt::CDSTranscoder::SafeConnect")
        << "[qvt::CDSTranscoder::SafeConnect|" << int32_t{__LINE__} << "|DSTranscoder|"
        << static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) << "] "
        << "exception code= " << kCxxExceptionCode;
    return E_UNEXPECTED;
  }
}

CComPtr<IBaseFilter> CDSTranscoder::LoadTeeFilter(IPin* out, IGraphBuilder* graph) {
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::LoadTeeFilter");
  constexpr const char16_t* kFunctionGraph = u"qvt::CDSTranscoder::LoadTeeFilter";
  CComPtr<IBaseFilter> tee;
  HRESULT hr = tee.CoCreateInstance(CLSID_InfTee, nullptr, CLSCTX_ALL);
  if (FAILED(hr))
    throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph, u"tee_filter.CoCreateInstance(CLSID_InfTee)",
                           hr);
  hr = graph->AddFilter(tee, nullptr);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph, u"builder->AddFilter(tee_filter, NULL)", hr);
  CComPtr<IPin> in;
  hr = tee->FindPin(u"Input", &in);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph,
                           u"tee_filter->FindPin(L\"Input\", &tee_in_pin)", hr);
  hr = graph->ConnectDirect(out, in, nullptr);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph,
                           u"builder->ConnectDirect(out_pin, tee_in_pin, NULL)", hr);
  return tee;
}

LoadResult<IPin> CDSTranscoder::LoadVideoTransformer(const double (&m)[9], IPin* out, IGraphBuilder* graph) {
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::LoadVideoTransformer");
  constexpr const char16_t* kFunctionGraph = u"qvt::CDSTranscoder::LoadVideoTransformer";
  // Exact comparisons on purpose: a NaN never equals, so it never passes as affine or identity.
  if (!(m[2] == 0.0) || !(m[5] == 0.0) || !(m[8] == 1.0)) return {nullptr, InvalidVideoTransformMatrix};
  if (m[0] == 1.0 && m[1] == 0.0 && m[3] == 0.0 && m[4] == 1.0 && m[6] == 0.0 && m[7] == 0.0) {
    QVT_LOG(m_logger, kInfo, "qvt::CDSTranscoder::LoadVideoTransformer")
        << "Because transform matrix is unity, no need to transform";
    return {CComPtr<IPin>(out), Ok};
  }
  CComPtr<IBaseFilter> filter;
  if (FAILED(CreateFilter(CLSID_Sorveth, &filter))) return {nullptr, LoadVideoTransformFilterFailed};
  CSafeFilterRemover remover(graph);
  HRESULT hr = remover.AddFilter(filter, u"Video Transform Filter");
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph,
                           u"safe_filter_remover.AddFilter(filter, L\"Video Transform Filter\")", hr);
  CComPtr<ISorveth> transformer;
  hr = filter.QueryInterface(&transformer);
  if (FAILED(hr))
    throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph,
                           u"filter->QueryInterface(IID_ISorveth, (void**)&transformer)", hr);
  // The first two columns, column by column: x' = m00 x + m10 y + m20, y' = m01 x + m11 y + m21.
  const double affine[6] = {m[0], m[3], m[6], m[1], m[4], m[7]};
  transformer->SetTransformMatrix(affine);
  CComPtr<IPin> in;
  hr = FindUnconnectedPin(filter, PINDIR_INPUT, &in);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph,
                           u"FindUnconnectedPin(filter, PINDIR_INPUT, &in_pin)", hr);
  hr = graph->ConnectDirect(out, in, nullptr);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph,
                           u"builder->ConnectDirect(src_pin, in_pin, NULL)", hr);
  CComPtr<IPin> transformed;
  hr = FindUnconnectedPin(filter, PINDIR_OUTPUT, &transformed);
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionGraph,
                           u"FindUnconnectedPin(filter, PINDIR_OUTPUT, &out_pin)", hr);
  remover.Dismiss();
  return {transformed, Ok};
}

}  // namespace qvt
