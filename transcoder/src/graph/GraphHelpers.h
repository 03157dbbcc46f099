// The small media-graph tools every loader uses: pins by direction, connection state and major
// type; a remover that takes the filters a half-done load added out of the graph again; filter
// creation by class id. None of them throws; each answers an HRESULT and releases every pin and
// media type it does not hand out.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dshow/streams.h"
#include "Guid.h"
#include "StatusCode.h"

namespace qvt {

// What every member loader answers: the interface (one reference, null on failure) and a status.
template <class T>
using LoadResult = std::pair<CComPtr<T>, StatusCode>;

// Result codes the loaders test that the component layer does not name.
constexpr HRESULT kWaitTimeoutHresult = MakeHresult(0x80070102u);  // HRESULT_FROM_WIN32(WAIT_TIMEOUT)
constexpr HRESULT kNotAuthenticated = MakeHresult(0x800704DCu);    // HRESULT_FROM_WIN32(ERROR_NOT_AUTHENTICATED)

inline GUID ToClsid(const Guid& g) {
  GUID out{g.Data1, g.Data2, g.Data3, {}};
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.Data4[i];
  return out;
}

struct PinCriteria {
  GUID majortype;  // GUID_NULL matches every major type
  bool connected;
  PIN_DIRECTION direction;
};

HRESULT IsPinConnected(IPin* pin, bool* connected);
HRESULT PinOffersMajorType(IPin* pin, const GUID& majortype);
HRESULT PinMatchesCriteria(IPin* pin, const PinCriteria& criteria, bool* match);
HRESULT FindPinByMajorType(IBaseFilter* filter, const GUID& majortype, PIN_DIRECTION direction, bool connected,
                           IPin** out);
HRESULT FindUnconnectedPin(IBaseFilter* filter, PIN_DIRECTION direction, IPin** out);
// Only the first input pin is ever asked for (direction input, index 0).
HRESULT FindPinByIndex(IBaseFilter* filter, PIN_DIRECTION direction, int index, IPin** out);

// CoCreateInstance(clsid, CLSCTX_ALL, IBaseFilter).
HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** out);
// Creates in-process and adds to the graph under `name`; the filter only on full success.
HRESULT AddFilterByCLSID(REFCLSID clsid, IBaseFilter** out, IFilterGraph* graph, LPCWSTR name);

// Filters added through it leave the graph again when it is destroyed still armed.
class CSafeFilterRemover {
 public:
  explicit CSafeFilterRemover(IFilterGraph* graph) : m_graph(graph) {}
  ~CSafeFilterRemover();
  CSafeFilterRemover(const CSafeFilterRemover&) = delete;
  CSafeFilterRemover& operator=(const CSafeFilterRemover&) = delete;

  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name);
  void Dismiss() { m_armed = false; }

 private:
  IFilterGraph* m_graph;  // no reference of its own: the load that made it holds the graph
  std::vector<IBaseFilter*> m_filters;
  bool m_armed = true;
};

}  // namespace qvt
