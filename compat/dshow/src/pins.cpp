/*
 * Connects pins, agrees on media types and allocators, and carries samples from output to input
 * pins. An output pin's Connect tries candidate types through AgreeMediaType, TryMediaTypes and
 * AttemptConnection, which calls the peer's ReceiveConnection; the output pin's CompleteConnect
 * then settles the allocator. While streaming, buffers come from that allocator and go through
 * Deliver to the input pin's Receive, which first asks CheckStreaming. Connecting and
 * disconnecting need a stopped filter and run under m_pLock, and a failed step is undone through
 * BreakConnect. The enumerators work on snapshots taken when they are created.
 */
#include <cstring>
#include <new>

#include "dshow/filter.h"

namespace {

// Cuts the name to fit and always terminates it: with cap 4, "Video" becomes "Vid". cap must be at
// least 1, or cap - 1 wraps.
void CopyName(WCHAR* out, size_t cap, const std::u16string& name) {
  size_t n = name.size() < cap - 1 ? name.size() : cap - 1;
  std::memcpy(out, name.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

// Both ends of a connection check the peer and the offered type alike, and every refusal ends in
// BreakConnect. First the peer and the format block:
HRESULT CheckPeerAndBlock(CBasePin* pin, IPin* peer, const AM_MEDIA_TYPE& mt) {
  const HRESULT hr = pin->CheckConnect(peer);
  // CheckConnect may already have taken something from the peer, as the output pin does with
  // IMemInputPin, so even this early refusal needs BreakConnect.
  if (FAILED(hr)) {
    pin->BreakConnect();
    return hr;
  }
  // A type whose format block does not hold what it declares is never shown to a filter.
  if (!IsFormatBlockValid(mt)) {
    pin->BreakConnect();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

// then the pin's own verdict on the type: anything but S_OK refuses it.
HRESULT CheckTypeOrBreak(CBasePin* pin, const CMediaType* mt) {
  const HRESULT hr = pin->CheckMediaType(mt);
  if (hr == S_OK) return S_OK;
  pin->BreakConnect();
  // S_FALSE from CheckMediaType is a success code, so it is turned into a real error here;
  // otherwise callers testing FAILED would go on with a refused type. Specific errors pass through
  // unchanged.
  return SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

// The enumerators' steps, one for pins and media types alike. `take` fills one slot from the
// current position and moves on; false when nothing is left or the copy failed.
template <class Item, class Take>
HRESULT FetchEach(ULONG count, Item* items, ULONG* fetched, Take take) {
  if (!items) return E_POINTER;
  // Without a fetched count the caller could not tell how many slots were filled, so it may be
  // left out only when asking for one item.
  if (!fetched && count != 1) return E_INVALIDARG;
  ULONG got = 0;
  while (got < count && take(&items[got])) ++got;
  if (fetched) *fetched = got;
  // Asking for 3 with 2 left fills two slots, reports 2 and returns S_FALSE; the caller owns those
  // two.
  return got == count ? S_OK : S_FALSE;
}

// Compares with what is left rather than adding first, so a huge count cannot overflow. With size
// 5 and position 3, skipping 2 lands on 5 with S_OK, while skipping 3 stops at 5 with S_FALSE.
HRESULT SkipWithin(size_t size, size_t* pos, ULONG count) {
  if (size - *pos < count) {
    *pos = size;
    return S_FALSE;
  }
  *pos += count;
  return S_OK;
}

// A copy of an enumerator at the same position, handed out through its interface.
template <class Enum, class Interface, class Items>
HRESULT CloneAt(const Items& items, size_t pos, REFIID iid, Interface** ppEnum) {
  if (!ppEnum) return E_POINTER;
  // The new object starts without a reference; the query below takes the first one, which belongs
  // to the caller.
  auto* e = new (std::nothrow) Enum(items, pos);
  if (!e) return E_OUTOFMEMORY;
  return e->NonDelegatingQueryInterface(iid, reinterpret_cast<void**>(ppEnum));
}

}  // namespace

HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  *ppAllocator = nullptr;
  HRESULT hr = S_OK;
  auto* alloc = new (std::nothrow) CMemAllocator("CMemAllocator", nullptr, &hr);
  if (!alloc) return E_OUTOFMEMORY;
  // This temporary reference keeps the allocator alive through the query. Releasing it destroys
  // the object if construction or the query failed, and otherwise leaves the caller's reference as
  // the only one.
  alloc->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = alloc->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
  alloc->NonDelegatingRelease();
  return hr;
}

// ---- CBasePin

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr, phr),
      m_pName(pName ? pName : u""),
      m_dir(dir),
      m_pLock(pLock),
      m_pFilter(pFilter) {}

CBasePin::~CBasePin() {
  if (m_Connected) m_Connected->Release();
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own: references to it count on the filter, so holding a pin keeps
// its whole filter alive.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

BOOL CBasePin::IsStopped() const { return m_pFilter->m_State == State_Stopped; }

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = m_mt.Set(*pmt);
  return hr;
}

// Two pins can connect only when their directions differ. Overrides call this first and then add
// their own demands.
HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION pd;
  HRESULT hr = pPin->QueryDirection(&pd);
  if (FAILED(hr)) return hr;
  return pd == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
// The base pin offers no types of its own. VFW_S_NO_MORE_ITEMS is a success code, so callers must
// compare with S_OK to find the end of the list.
HRESULT CBasePin::GetMediaType(int iPosition, CMediaType*) {
  return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (!pReceivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  CMediaType partial;
  if (pmt) {
    // Checked before the copy, so a malformed block from the caller is refused before any matching
    // starts.
    if (!IsFormatBlockValid(*pmt)) return VFW_E_INVALIDMEDIATYPE;
    if (FAILED(partial.Set(*pmt))) return E_OUTOFMEMORY;
  }
  return AgreeMediaType(pReceivePin, pmt ? &partial : nullptr);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  // A complete type gets one attempt and no search. A null or partial one makes the pins' own
  // lists the source of candidates, with the partial type as a filter.
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int pass = 0; pass < 2; ++pass) {
    // The receiving pin's types first, then ours (or the other way round when asked).
    bool mine = (pass == 0) == (m_bTryMyTypesFirst != FALSE);
    IEnumMediaTypes* pEnum = nullptr;
    HRESULT hr = mine ? EnumMediaTypes(&pEnum) : pReceivePin->EnumMediaTypes(&pEnum);
    // A pin that cannot list its types does not end the search; the other pin's list still gets
    // its turn.
    if (FAILED(hr) || !pEnum) continue;
    hr = TryMediaTypes(pReceivePin, pmt, pEnum);
    pEnum->Release();
    if (SUCCEEDED(hr)) return S_OK;
    // Plain refusals say only that a type did not suit, so they are not kept. Another error, such
    // as E_NOINTERFACE from a peer without IMemInputPin, is more telling and becomes the result if
    // both passes fail.
    if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED && hr != VFW_E_NO_ACCEPTABLE_TYPES) {
      hrFailure = hr;
    }
  }
  return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* pMediaType = nullptr;
    ULONG fetched = 0;
    if (pEnum->Next(1, &pMediaType, &fetched) != S_OK || fetched != 1) break;
    CMediaType candidate;
    HRESULT setHr = candidate.Set(*pMediaType);
    // The enumerator handed over its own allocation. It is freed right after copying, so no path
    // below has to remember it.
    DeleteMediaType(pMediaType);
    if (FAILED(setHr)) return setHr;
    // Filtering here saves a full connection attempt, with its checks and undo, for types the
    // caller has already ruled out.
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    HRESULT hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return hr;
    if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) hrFailure = hr;
  }
  return hrFailure;
}

HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckPeerAndBlock(this, pReceivePin, *pmt);
  if (FAILED(hr)) return hr;
  hr = CheckTypeOrBreak(this, pmt);
  if (FAILED(hr)) return hr;
  // Set before SetMediaType and the peer's ReceiveConnection, so that code running during the
  // handshake already sees this pin as connected.
  m_Connected = pReceivePin;
  m_Connected->AddRef();
  hr = SetMediaType(pmt);
  if (SUCCEEDED(hr)) {
    hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
    if (SUCCEEDED(hr)) {
      // The peer has accepted by now, so a failure from here on must also disconnect it; otherwise
      // it would stay connected to a pin that has given up.
      hr = CompleteConnect(pReceivePin);
      if (SUCCEEDED(hr)) return hr;
      pReceivePin->Disconnect();
    }
  }
  // Undo for each failure after m_Connected was set: derived resources first, then the peer
  // reference and the agreed type, so that the next candidate starts from an unconnected pin.
  BreakConnect();
  m_Connected->Release();
  m_Connected = nullptr;
  m_mt = CMediaType();
  return hr == E_FAIL ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  // The receiving end repeats the checks with its own rules, since the connector's acceptance says
  // nothing about this pin.
  HRESULT hr = CheckPeerAndBlock(this, pConnector, *pmt);
  if (FAILED(hr)) return hr;
  CMediaType mt;
  if (FAILED(mt.Set(*pmt))) {
    BreakConnect();
    return E_OUTOFMEMORY;
  }
  hr = CheckTypeOrBreak(this, &mt);
  if (FAILED(hr)) return hr;
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(&mt);
  if (SUCCEEDED(hr)) {
    // On an input pin the base version does nothing; the allocator arrives through
    // NotifyAllocator, called while the output pin completes its side.
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Drops this end only; the peer keeps its connection until its own Disconnect is called. S_FALSE
// means there was nothing to undo, and a BreakConnect failure leaves the connection in place.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  m_mt = CMediaType();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
  if (!pPin) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pPin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  m_Connected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    // Zeroed so that a caller who frees the type regardless of the result finds no stray pointers.
    std::memset(pmt, 0, sizeof *pmt);
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  // The caller owns this reference and must release pInfo->pFilter.
  if (m_pFilter) m_pFilter->AddRef();
  pInfo->dir = m_dir;
  CopyName(pInfo->achName, MAX_PIN_NAME, m_pName);
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  // Includes the terminator: a five-character name takes 6 WCHARs. The caller frees the string
  // with CoTaskMemFree.
  size_t bytes = (m_pName.size() + 1) * sizeof(WCHAR);
  *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*Id) return E_OUTOFMEMORY;
  std::memcpy(*Id, m_pName.c_str(), bytes);
  return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  if (!IsFormatBlockValid(*pmt)) return S_FALSE;
  CMediaType mt;
  if (FAILED(mt.Set(*pmt))) return E_OUTOFMEMORY;
  HRESULT hr = CheckMediaType(&mt);
  // The answer is yes or no, so a failing CheckMediaType is reported as S_FALSE rather than as an
  // error of the query.
  return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new (std::nothrow) CEnumMediaTypes(this);
  if (!e) return E_OUTOFMEMORY;
  return e->NonDelegatingQueryInterface(IID_IEnumMediaTypes, reinterpret_cast<void**>(ppEnum));
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

// Only records the segment on this pin; handing it on is the task of DeliverNewSegment.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

// ---- CEnumPins

CEnumPins::CEnumPins(CBaseFilter* pFilter) : CUnknown("CEnumPins", nullptr) {
  int n = pFilter->GetPinCount();
  for (int i = 0; i < n; ++i) {
    CBasePin* p = pFilter->GetPin(i);
    if (!p) continue;
    // Each pin in the snapshot holds a reference, which keeps the filter alive for as long as the
    // enumerator exists, even if its pins change meanwhile.
    p->AddRef();
    m_pins.push_back(p);
  }
}

CEnumPins::CEnumPins(const std::vector<IPin*>& pins, size_t pos)
    : CUnknown("CEnumPins", nullptr), m_pins(pins), m_pos(pos) {
  for (IPin* p : m_pins) p->AddRef();
}

CEnumPins::~CEnumPins() {
  for (IPin* p : m_pins) p->Release();
}

STDMETHODIMP CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IEnumPins) return GetInterface(static_cast<IEnumPins*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  return FetchEach(cPins, ppPins, pcFetched, [this](IPin** slot) {
    if (m_pos >= m_pins.size()) return false;
    *slot = m_pins[m_pos++];
    (*slot)->AddRef();
    return true;
  });
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) { return SkipWithin(m_pins.size(), &m_pos, cPins); }

STDMETHODIMP CEnumPins::Reset() {
  m_pos = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) { return CloneAt<CEnumPins>(m_pins, m_pos, IID_IEnumPins, ppEnum); }

// ---- CEnumMediaTypes

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin) : CUnknown("CEnumMediaTypes", nullptr) {
  // Asks for types from position 0 until GetMediaType answers anything but S_OK, so a gap in a
  // pin's list hides whatever follows it.
  for (int i = 0;; ++i) {
    CMediaType mt;
    if (pPin->GetMediaType(i, &mt) != S_OK) break;
    m_types.push_back(mt);
  }
}

CEnumMediaTypes::CEnumMediaTypes(const std::vector<CMediaType>& types, size_t pos)
    : CUnknown("CEnumMediaTypes", nullptr), m_types(types), m_pos(pos) {}

CEnumMediaTypes::~CEnumMediaTypes() = default;

STDMETHODIMP CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IEnumMediaTypes) return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  return FetchEach(cMediaTypes, ppMediaTypes, pcFetched, [this](AM_MEDIA_TYPE** slot) {
    if (m_pos >= m_types.size()) return false;
    // The caller gets its own deep copy, to be freed with DeleteMediaType. The position moves only
    // after the copy succeeds, so a failed item is not lost and can be fetched again.
    AM_MEDIA_TYPE* copy = CreateMediaType(&m_types[m_pos]);
    if (!copy) return false;
    *slot = copy;
    ++m_pos;
    return true;
  });
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG n) { return SkipWithin(m_types.size(), &m_pos, n); }

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_pos = 0;
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  return CloneAt<CEnumMediaTypes>(m_types, m_pos, IID_IEnumMediaTypes, ppEnum);
}

// ---- CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  // The interface is kept for Deliver and for allocator negotiation, and BreakConnect gives it
  // back. A peer without IMemInputPin cannot be connected at all.
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr)) m_pInputPin = nullptr;
  return FAILED(hr) ? E_NOINTERFACE : S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

// Runs after failures at different stages as well as on disconnect, so either pointer may still be
// null.
HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CreateMemoryAllocator(ppAlloc); }

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (!pPin || !ppAlloc) return E_POINTER;
  *ppAlloc = nullptr;
  ALLOCATOR_PROPERTIES prop{};
  // The result is ignored on purpose: an input pin may answer E_NOTIMPL, as CBaseInputPin does,
  // and then the zeroed properties stand for no wishes. An alignment of 0 is raised to 1.
  pPin->GetAllocatorRequirements(&prop);
  if (prop.cbAlign == 0) prop.cbAlign = 1;
  // The input pin's allocator first, then one of our own: each sized and offered to the pin, and
  // let go again when either step fails.
  auto settle = [&](HRESULT hr) -> HRESULT {
    if (SUCCEEDED(hr)) {
      hr = DecideBufferSize(*ppAlloc, &prop);
      if (SUCCEEDED(hr)) {
        // Offered only after sizing, so the input pin never hears of an allocator that
        // DecideBufferSize refused.
        hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
        if (SUCCEEDED(hr)) return S_OK;
      }
    }
    if (*ppAlloc) {
      (*ppAlloc)->Release();
      *ppAlloc = nullptr;
    }
    return hr;
  };
  // A failure with the pin's own allocator is not reported; the result of the second attempt is
  // what the connection sees.
  if (settle(pPin->GetAllocator(ppAlloc)) == S_OK) return S_OK;
  return settle(InitAllocator(ppAlloc));
}

// Until this commit the allocator hands out no buffers. An unconnected pin has no allocator, so
// its VFW_E_NO_ALLOCATOR need not mean that the filter cannot start.
HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // Decommitting also wakes a streaming thread blocked in GetDeliveryBuffer, which then gets an
  // error instead of a sample.
  return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                          DWORD dwFlags) {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Takes no lock and returns the receiver's answer unchanged. S_FALSE, which CBaseInputPin gives
// while flushing, passes a SUCCEEDED test, so senders must compare with S_OK.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(tStart, tStop, dRate);
}

// ---- CBaseInputPin

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Created on first request and then kept, so repeated calls hand out the same allocator until
  // NotifyAllocator replaces it or BreakConnect drops it.
  if (!m_pAllocator) {
    HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
    if (FAILED(hr)) return hr;
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  IMemAllocator* old = m_pAllocator;
  // Referenced before the old one is released: when both are the same object, as after
  // GetAllocator, releasing first could destroy it.
  pAllocator->AddRef();
  m_pAllocator = pAllocator;
  if (old) old->Release();
  m_bReadOnly = bReadOnly;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

HRESULT CBaseInputPin::CheckConnect(IPin* pPin) { return CBasePin::CheckConnect(pPin); }

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = FALSE;
  // Decommitting releases an upstream thread waiting for a buffer, so that it can see the stop.
  return m_pAllocator->Decommit();
}

// The order decides the answer when several conditions hold: a flushing pin with a run-time error
// reports S_FALSE, not the error.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// Leaves the sample's properties in m_SampleProps for derived classes, which should call this
// first and go on only with S_OK. The contents last until the next sample arrives.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  IMediaSample2* pSample2 = nullptr;
  if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&pSample2)))) {
    hr = pSample2->GetProperties(sizeof m_SampleProps, reinterpret_cast<BYTE*>(&m_SampleProps));
    pSample2->Release();
    if (FAILED(hr)) return hr;
  } else {
    // Without IMediaSample2 the same properties are gathered one call at a time, starting from a
    // cleared structure so that no flag of the previous sample survives.
    m_SampleProps = AM_SAMPLE2_PROPERTIES{};
    m_SampleProps.cbData = sizeof m_SampleProps;
    m_SampleProps.dwStreamId = AM_STREAM_MEDIA;
    hr = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
    // GetTime can succeed without a stop time, returning VFW_S_NO_STOP_TIME. Then only the start
    // is marked valid; a plain S_OK sets both flags.
    if (SUCCEEDED(hr)) m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
    if (hr == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
    if (pSample->GetMediaType(&m_SampleProps.pMediaType) == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
    if (pSample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
    if (pSample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
    if (pSample->IsDiscontinuity() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
    m_SampleProps.lActual = pSample->GetActualDataLength();
    pSample->GetPointer(&m_SampleProps.pbBuffer);
    m_SampleProps.cbBuffer = pSample->GetSize();
    if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
      // Not kept past this call: the copy is freed at once, only the flag is reported.
      DeleteMediaType(m_SampleProps.pMediaType);
      m_SampleProps.pMediaType = nullptr;
    }
  }
  if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
    CMediaType mt;
    // The block is checked before copying, and the pin's verdict comes last, so CheckMediaType
    // sees only well-formed types.
    if (!IsFormatBlockValid(*m_SampleProps.pMediaType) || FAILED(mt.Set(*m_SampleProps.pMediaType)) ||
        CheckMediaType(&mt) != S_OK) {
      // A type change the pin cannot take ends the stream with an error.
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      // From now on CheckStreaming refuses samples with VFW_E_RUNTIME_ERROR, until EndFlush or
      // Inactive clears the flag.
      m_bRunTimeError = TRUE;
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (!pSamples || !nSamplesProcessed) return E_POINTER;
  HRESULT hr = S_OK;
  *nSamplesProcessed = 0;
  while (nSamples-- > 0) {
    // The count of accepted samples doubles as the index of the next one. If the third of five
    // gets S_FALSE, the count stays 2 and S_FALSE is returned, so the sender knows where delivery
    // stopped.
    hr = Receive(pSamples[*nSamplesProcessed]);
    if (hr != S_OK) break;
    ++*nSamplesProcessed;
  }
  return hr;
}

// S_OK means that Receive may block, the cautious answer for a pin that does not know what its
// derived class does.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  // From here Receive turns samples away with S_FALSE. Nothing is passed downstream; a filter with
  // output pins has to forward the flush itself.
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  // A flush also ends an error state, so the stream can start again after a seek without stopping
  // the filter.
  m_bRunTimeError = FALSE;
  return S_OK;
}
