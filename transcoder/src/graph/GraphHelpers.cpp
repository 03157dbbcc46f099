/*
 * Searches a filter's pins and puts filters into a graph. The public pin searches each pass a test
 * of their own to FindPin, which walks the enumerator and stops at the first match or the first
 * test that fails. The tests build on IsPinConnected and PinOffersMajorType, so a plain "no" must
 * reach the walker as S_OK with a false answer, while a failure code means the search itself
 * broke. On success the caller owns one reference to the pin it gets.
 */
#include "GraphHelpers.h"

namespace qvt {

HRESULT IsPinConnected(IPin* pin, bool* connected) {
  if (pin == nullptr || connected == nullptr) return E_POINTER;
  CComPtr<IPin> peer;
  HRESULT hr = pin->ConnectedTo(&peer);
  if (SUCCEEDED(hr)) {
    *connected = true;
    return S_OK;
  }
  // Being unconnected is an answer here, not an error; other failures go back to the caller with
  // `connected` unwritten.
  if (hr == VFW_E_NOT_CONNECTED) {
    *connected = false;
    return S_OK;
  }
  return hr;
}

HRESULT PinOffersMajorType(IPin* pin, const GUID& majortype) {
  if (pin == nullptr) return E_POINTER;
  CComPtr<IEnumMediaTypes> types;
  HRESULT hr = pin->EnumMediaTypes(&types);
  if (FAILED(hr)) return hr;
  AM_MEDIA_TYPE* mt = nullptr;
  // Stops at the first type that fits, so GUID_NULL accepts whatever type comes first; a pin that
  // offers no types gives VFW_E_NOT_FOUND even then.
  while (types->Next(1, &mt, nullptr) == S_OK) {
    const bool match = majortype == ::GUID_NULL || mt->majortype == majortype;
    // The comparison is done before this call because `mt` is gone after it.
    DeleteMediaType(mt);
    if (match) return S_OK;
  }
  return VFW_E_NOT_FOUND;
}

HRESULT PinMatchesCriteria(IPin* pin, const PinCriteria& criteria, bool* match) {
  *match = false;
  bool connected = false;
  HRESULT hr = IsPinConnected(pin, &connected);
  if (FAILED(hr)) return hr;
  if (connected != criteria.connected) return S_OK;
  PIN_DIRECTION direction;
  hr = pin->QueryDirection(&direction);
  if (FAILED(hr)) return hr;
  if (direction != criteria.direction) return S_OK;
  // A connected pin is judged by the one type it was connected with, an unconnected pin by the
  // types it offers.
  if (criteria.connected) {
    AM_MEDIA_TYPE mt{};
    hr = pin->ConnectionMediaType(&mt);
    if (FAILED(hr)) return hr;
    *match = mt.majortype == criteria.majortype;
    FreeMediaType(mt);
    return S_OK;
  }
  hr = PinOffersMajorType(pin, criteria.majortype);
  if (hr == S_OK) *match = true;
  // "Not found" becomes S_OK with `match` still false, so that FindPin goes on to the next pin
  // instead of giving up.
  return hr == VFW_E_NOT_FOUND ? S_OK : hr;
}

namespace {

// Walks the filter's pins; `test` says whether a pin is the one (S_OK with the answer) or fails.
template <class Test>
HRESULT FindPin(IBaseFilter* filter, IPin** out, Test test) {
  CComPtr<IEnumPins> pins;
  HRESULT hr = filter->EnumPins(&pins);
  if (FAILED(hr)) return hr;
  IPin* pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    CComPtr<IPin> held;
    // Attach takes over the reference that Next handed out without adding another, so each pin
    // passed over is released at the end of its turn.
    held.Attach(pin);
    bool match = false;
    hr = test(pin, &match);
    if (FAILED(hr)) return hr;
    if (match) {
      *out = held.Detach();  // the enumerator's reference goes to the caller
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

}  // namespace

HRESULT FindPinByMajorType(IBaseFilter* filter, const GUID& majortype, PIN_DIRECTION direction, bool connected,
                           IPin** out) {
  if (filter == nullptr || out == nullptr) return E_POINTER;
  const PinCriteria criteria{majortype, connected, direction};
  return FindPin(filter, out, [&](IPin* pin, bool* match) { return PinMatchesCriteria(pin, criteria, match); });
}

HRESULT FindUnconnectedPin(IBaseFilter* filter, PIN_DIRECTION direction, IPin** out) {
  if (filter == nullptr || out == nullptr) return E_POINTER;
  return FindPin(filter, out, [&](IPin* pin, bool* match) {
    bool connected = false;
    HRESULT hr = IsPinConnected(pin, &connected);
    if (FAILED(hr)) return hr;
    // A pin that fails to tell its direction merely does not match here, unlike in FindPinByIndex.
    PIN_DIRECTION d;
    *match = !connected && SUCCEEDED(pin->QueryDirection(&d)) && d == direction;
    return S_OK;
  });
}

HRESULT FindPinByIndex(IBaseFilter* filter, PIN_DIRECTION direction, int index, IPin** out) {
  if (filter == nullptr || out == nullptr) return E_POINTER;
  if (direction != PINDIR_INPUT || index != 0) return E_INVALIDARG;
  return FindPin(filter, out, [](IPin* pin, bool* match) {
    PIN_DIRECTION d;
    HRESULT hr = pin->QueryDirection(&d);
    if (FAILED(hr)) return hr;  // a pin that cannot say its direction ends the search
    *match = d == PINDIR_INPUT;
    return S_OK;
  });
}

HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, reinterpret_cast<void**>(out));
}

HRESULT AddFilterByCLSID(REFCLSID clsid, IBaseFilter** out, IFilterGraph* graph, LPCWSTR name) {
  if (graph == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  CComPtr<IBaseFilter> filter;
  HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  if (FAILED(hr)) return hr;
  // If the graph refuses the filter, the local pointer releases it and `out` stays null.
  hr = graph->AddFilter(filter, name);
  if (FAILED(hr)) return hr;
  *out = filter.Detach();
  return hr;
}

CSafeFilterRemover::~CSafeFilterRemover() {
  if (!m_armed) return;
  // The list holds bare pointers and relies on the graph's own references to keep the filters
  // alive until this point.
  for (IBaseFilter* f : m_filters) m_graph->RemoveFilter(f);
}

HRESULT CSafeFilterRemover::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  HRESULT hr = m_graph->AddFilter(filter, name);
  // Only filters the graph accepted are recorded, so the destructor does not remove one that was
  // never added.
  if (SUCCEEDED(hr)) m_filters.push_back(filter);
  return hr;
}

}  // namespace qvt
