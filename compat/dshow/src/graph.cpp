/*
 * Holds a set of filters, connects their pins, moves them between states on one clock, and
 * presents their events and seeking as if they were a single object. State changes go through
 * ChangeState, which visits the filters downstream first. m_lock guards the filter list, the state
 * and the clock, and nested calls take it again. m_eventLock guards the event queue and the
 * completion records; where both are needed m_lock comes first, and no filter is called with
 * m_eventLock held. Completions travel from the renderers through Notify into the queue that
 * GetEvent empties.
 */
#include "graph.h"

#include <algorithm>
#include <functional>
#include <map>
#include <new>

#include "clock.h"

namespace {

// Holds every pin of a filter, each with one reference.
std::vector<CComPtr<IPin>> PinsOf(IBaseFilter* f) {
  std::vector<CComPtr<IPin>> pins;
  CComPtr<IEnumPins> e;
  // A filter that can't enumerate its pins gives an empty list, so callers treat it as having
  // none.
  if (FAILED(f->EnumPins(&e))) return pins;
  for (;;) {
    IPin* p = nullptr;
    ULONG got = 0;
    if (e->Next(1, &p, &got) != S_OK || got != 1) break;
    CComPtr<IPin> held;
    // Next has already added a reference for the caller; Attach takes it over without adding a
    // second.
    held.Attach(p);
    pins.push_back(held);
  }
  return pins;
}

PIN_DIRECTION DirectionOf(IPin* p) {
  // If the query fails the pin counts as an input, so ConnectDirect refuses it as the output end.
  PIN_DIRECTION d = PINDIR_INPUT;
  p->QueryDirection(&d);
  return d;
}

// Null if the pin can't name its filter. The pointer carries no reference: use it for comparison,
// or call through it only after Contains has found it in the list under m_lock.
IBaseFilter* OwnerOf(IPin* p) {
  PIN_INFO info{};
  if (FAILED(p->QueryPinInfo(&info)) || !info.pFilter) return nullptr;
  IBaseFilter* f = info.pFilter;
  f->Release();  // the graph holds the filter; only its identity is wanted
  return f;
}

bool IsRenderer(IBaseFilter* f) {
  CComPtr<IAMFilterMiscFlags> flags;
  if (SUCCEEDED(f->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&flags)))) {
    // The filter's own flag decides when the interface is there, whatever its pins look like.
    return (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) != 0;
  }
  // Without the flag: a filter with a connected input and no output pin at all.
  bool connectedInput = false;
  for (auto& pin : PinsOf(f)) {
    if (DirectionOf(pin) == PINDIR_OUTPUT) return false;
    CComPtr<IPin> peer;
    if (SUCCEEDED(pin->ConnectedTo(&peer))) connectedInput = true;
  }
  return connectedInput;
}

// Walks a snapshot: the list is copied and its filters referenced at creation, so later changes to
// the graph neither alter the walk nor free a filter in it. A clone takes its own references and
// starts from the same position.
class CEnumFilters : public CUnknown, public IEnumFilters {
 public:
  CEnumFilters(std::vector<IBaseFilter*> filters, size_t pos)
      : CUnknown("CEnumFilters", nullptr), m_filters(std::move(filters)), m_pos(pos) {
    for (auto* f : m_filters) f->AddRef();
  }
  ~CEnumFilters() override {
    for (auto* f : m_filters) f->Release();
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IEnumFilters) return GetInterface(static_cast<IEnumFilters*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP Next(ULONG c, IBaseFilter** pp, ULONG* fetched) override {
    if (!pp) return E_POINTER;
    // A caller asking for several filters needs the count to know how many slots were filled, so
    // it may be null only when one is asked for.
    if (!fetched && c != 1) return E_INVALIDARG;
    ULONG got = 0;
    while (got < c && m_pos < m_filters.size()) {
      pp[got] = m_filters[m_pos++];
      pp[got++]->AddRef();
    }
    if (fetched) *fetched = got;
    // With three filters and position 2, a request for two returns one filter, a count of 1 and
    // S_FALSE.
    return got == c ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG c) override {
    // m_pos never passes the size, so the subtraction can't wrap. With five filters at position 3,
    // skipping 2 reaches the end with S_OK; skipping 3 also stops at the end, but with S_FALSE.
    if (m_filters.size() - m_pos < c) {
      m_pos = m_filters.size();
      return S_FALSE;
    }
    m_pos += c;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_pos = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumFilters** pp) override {
    if (!pp) return E_POINTER;
    auto* e = new (std::nothrow) CEnumFilters(m_filters, m_pos);
    if (!e) return E_OUTOFMEMORY;
    return e->NonDelegatingQueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(pp));
  }

 private:
  std::vector<IBaseFilter*> m_filters;
  size_t m_pos;
};

// Guards every public entry: no exception leaves through a COM method.
template <class Fn>
HRESULT Guarded(Fn&& fn) {
  // A lock taken inside fn is released by the unwinding before a handler picks the result, so a
  // failed call doesn't leave the graph locked.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

CFilterGraph::CFilterGraph(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown("CFilterGraph", pUnk, phr) {
  // PostEvent sets this event and GetEvent resets it once the queue is empty, which lets an
  // application wait on the handle for events.
  m_eventHandle = compat::CreateEvent("", true, false);
  if (!m_eventHandle && phr) *phr = E_OUTOFMEMORY;
}

CFilterGraph::~CFilterGraph() {
  // Streaming has to end before the pins are disconnected. Each filter is then told to leave,
  // since one that outlives the graph through another reference would otherwise keep an uncounted
  // pointer to it.
  ChangeState(State_Stopped);
  // Connections hold references both ways between filters: break them so that every filter goes.
  for (auto& e : m_filters) DisconnectAll(e.filter);
  for (auto& e : m_filters) {
    e.filter->JoinFilterGraph(nullptr, nullptr);
    e.filter->Release();
  }
  m_filters.clear();
  if (m_pClock) m_pClock->Release();
  if (m_eventHandle) compat::CloseEvent(m_eventHandle);
}

CUnknown* CFilterGraph::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new (std::nothrow) CFilterGraph(pUnk, phr);
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IGraphBuilder) return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
  if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(this), ppv);
  if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaEvent) return GetInterface(static_cast<IMediaEvent*>(this), ppv);
  if (riid == IID_IMediaEventEx) return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
  // CBaseFilter::JoinFilterGraph asks for this interface; without it a filter's NotifyEvent would
  // have no way to reach Notify.
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Filters are told apart by their IBaseFilter pointer. The caller holds m_lock, which guards the
// list.
bool CFilterGraph::Contains(IBaseFilter* f) const {
  return std::any_of(m_filters.begin(), m_filters.end(), [f](const Entry& e) { return e.filter == f; });
}

bool CFilterGraph::PinInGraph(IPin* pin) const {
  IBaseFilter* owner = OwnerOf(pin);
  return owner && Contains(owner);
}

// ---- membership and connection

STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  return Guarded([&]() -> HRESULT {
    CAutoLock lock(&m_lock);
    // Adding the same filter twice is an error, while a name already in use is resolved below and
    // reported with a success code.
    if (Contains(pFilter)) return VFW_E_DUPLICATE_NAME;
    std::u16string base = pName ? pName : u"";
    if (base.empty()) base = u"Filter";
    std::u16string name = base;
    HRESULT result = S_OK;
    auto taken = [this](const std::u16string& n) {
      return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.name == n; });
    };
    // A name in use gets a number, as the caller may look filters up by name.
    for (int i = 1; taken(name); ++i) {
      // If "Source" is taken the next name tried is "Source 0001", then "Source 0002". Zeros pad
      // the number to four digits; from 10000 on it simply grows longer.
      std::string digits = std::to_string(i);
      while (digits.size() < 4) digits.insert(digits.begin(), '0');
      name = base + u" " + std::u16string(digits.begin(), digits.end());
      result = VFW_S_DUPLICATE_NAME;
    }
    // Joining comes before the list is changed, so a filter that refuses leaves the list as it
    // was.
    HRESULT hr = pFilter->JoinFilterGraph(static_cast<IFilterGraph*>(static_cast<IGraphBuilder*>(this)), name.c_str());
    if (FAILED(hr)) return hr;
    // If there is no clock yet, the filter gets one later, when SetSyncSource passes it to the
    // whole list.
    if (m_pClock) pFilter->SetSyncSource(m_pClock);
    pFilter->AddRef();
    m_filters.push_back(Entry{pFilter, name});
    return result;
  });
}

void CFilterGraph::DisconnectAll(IBaseFilter* f) {
  for (auto& pin : PinsOf(f)) {
    CComPtr<IPin> peer;
    if (SUCCEEDED(pin->ConnectedTo(&peer))) {
      // Disconnect clears just the side it is called on, so both pins need the call. The
      // references in peer and in the list from PinsOf keep the two pins alive until both are
      // done.
      peer->Disconnect();
      pin->Disconnect();
    }
  }
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
  if (!pFilter) return E_POINTER;
  return Guarded([&]() -> HRESULT {
    CAutoLock lock(&m_lock);
    auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.filter == pFilter; });
    if (it == m_filters.end()) return VFW_E_NOT_FOUND;
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    // The order matters: connections go first, then the clock and the graph pointer. The list's
    // reference is released last, as it may be the one keeping the filter alive.
    DisconnectAll(pFilter);
    pFilter->SetSyncSource(nullptr);
    pFilter->JoinFilterGraph(nullptr, nullptr);
    m_filters.erase(it);
    pFilter->Release();
    return S_OK;
  });
}

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (!ppEnum) return E_POINTER;
  return Guarded([&]() -> HRESULT {
    CAutoLock lock(&m_lock);
    std::vector<IBaseFilter*> list;
    for (auto& e : m_filters) list.push_back(e.filter);
    // The enumerator references the filters while m_lock is still held, so none can be removed and
    // freed between the copy and the AddRef. Guarded turns a failed new into E_OUTOFMEMORY.
    auto* en = new CEnumFilters(std::move(list), 0);
    return en->NonDelegatingQueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(ppEnum));
  });
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!pName || !ppFilter) return E_POINTER;
  CAutoLock lock(&m_lock);
  for (auto& e : m_filters) {
    // The comparison is with the name AddFilter settled on, including any number it added. Those
    // names are unique, so there is at most one match.
    if (e.name == pName) {
      *ppFilter = e.filter;
      e.filter->AddRef();
      return S_OK;
    }
  }
  *ppFilter = nullptr;
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  return Guarded([&]() -> HRESULT {
    CAutoLock lock(&m_lock);
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    // Membership is tested before direction, so a pin of a filter that was never added gives
    // VFW_E_NOT_FOUND, whichever way it points.
    if (!PinInGraph(ppinOut) || !PinInGraph(ppinIn)) return VFW_E_NOT_FOUND;
    if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    // PinInGraph has already found an owner for both pins, so equal pointers mean one filter
    // feeding itself.
    if (OwnerOf(ppinOut) == OwnerOf(ppinIn)) return VFW_E_CIRCULAR_GRAPH;
    // A null pmt leaves the choice of media type to the two pins.
    return ppinOut->Connect(ppinIn, pmt);
  });
}

STDMETHODIMP CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) {
  // No filters are looked up to go between the two: a direct connection or the reason it failed.
  return ConnectDirect(ppinOut, ppinIn, nullptr);
}

STDMETHODIMP CFilterGraph::Reconnect(IPin*) { return E_NOTIMPL; }

STDMETHODIMP CFilterGraph::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  // Just this end is released; the caller has to disconnect the other pin with a call of its own.
  return ppin->Disconnect();
}

STDMETHODIMP CFilterGraph::Render(IPin*) { return E_NOTIMPL; }
STDMETHODIMP CFilterGraph::RenderFile(LPCWSTR, LPCWSTR) { return E_NOTIMPL; }
STDMETHODIMP CFilterGraph::AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** ppFilter) {
  // Clearing the pointer leaves null, not an old value, with a caller that doesn't check the
  // result.
  if (ppFilter) *ppFilter = nullptr;
  return E_NOTIMPL;
}
STDMETHODIMP CFilterGraph::SetLogFile(DWORD_PTR) { return S_OK; }
STDMETHODIMP CFilterGraph::Abort() { return S_OK; }
STDMETHODIMP CFilterGraph::ShouldOperationContinue() { return S_OK; }

// ---- clock

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
  return Guarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    CComPtr<IReferenceClock> clock;
    CUnknown* obj = CSystemClock::CreateInstance(nullptr, &hr);
    if (!obj) return E_OUTOFMEMORY;
    // A temporary reference keeps the new object alive during the query. Releasing it afterwards
    // leaves the clock owned by the smart pointer, or destroys it if the query failed.
    obj->NonDelegatingAddRef();
    hr = obj->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
    obj->NonDelegatingRelease();
    if (FAILED(hr)) return hr;
    return SetSyncSource(clock);
  });
}

STDMETHODIMP CFilterGraph::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(&m_lock);
  // Referencing first keeps the clock alive when the same one is set again.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  // A null clock is a choice too: ChangeState then doesn't install the default one, and the
  // filters run with a start time of 0.
  m_clockChosen = true;
  for (auto& e : m_filters) e.filter->SetSyncSource(pClock);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock lock(&m_lock);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_FilterGraph;
  return S_OK;
}

// ---- state

std::vector<IBaseFilter*> CFilterGraph::DownstreamFirst() const {
  std::vector<IBaseFilter*> order;
  std::set<IBaseFilter*> seen;
  // Depth-first walk along connected output pins, kept in a std::function so that it can call
  // itself. The caller holds m_lock.
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
    // A filter reached over several branches is handled once, and a loop in the connections can't
    // recurse forever.
    if (!seen.insert(f).second) return;
    for (auto& pin : PinsOf(f)) {
      if (DirectionOf(pin) != PINDIR_OUTPUT) continue;
      CComPtr<IPin> peer;
      if (FAILED(pin->ConnectedTo(&peer))) continue;
      IBaseFilter* down = OwnerOf(peer);
      if (down && Contains(down)) visit(down);
    }
    // Added after the filters it feeds: a source, decoder and renderer in a chain come out as
    // renderer, decoder, source.
    order.push_back(f);
  };
  for (auto& e : m_filters) visit(e.filter);
  return order;
}

std::vector<IBaseFilter*> CFilterGraph::Renderers() const {
  std::vector<IBaseFilter*> out;
  for (auto& e : m_filters) {
    if (IsRenderer(e.filter)) out.push_back(e.filter);
  }
  return out;
}

HRESULT CFilterGraph::ChangeState(FILTER_STATE target) {
  // Held for the whole change, so other threads don't see it half made. The default clock and the
  // step through the paused state take it again on this thread, so it has to be re-entrant.
  CAutoLock lock(&m_lock);
  if (target == m_state) return S_OK;
  if (target != State_Stopped && m_state == State_Stopped) {
    if (!m_clockChosen) {
      HRESULT hr = SetDefaultSyncSource();
      if (FAILED(hr)) return hr;
    }
    // Cleared before any filter is paused: a renderer may report its end while it pauses, and that
    // report has to count for the coming run.
    ResetCompletion();
  }
  // With downstream filters first, each one is ready before the filters that feed it begin to
  // deliver.
  auto order = DownstreamFirst();
  HRESULT result = S_OK;
  if (target == State_Stopped) {
    for (auto* f : order) {
      HRESULT hr = f->Stop();
      // The loop goes on after a failure so that the remaining filters stop too; the first failure
      // is what the caller gets.
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    m_state = State_Stopped;
    std::lock_guard<std::mutex> ev(m_eventLock);
    m_completed.clear();
    m_completePosted = false;
    return result;
  }
  if (target == State_Paused) {
    for (auto* f : order) {
      HRESULT hr = f->Pause();
      if (FAILED(hr)) {
        // Leave no filter half-started.
        for (auto* g : order) g->Stop();
        m_state = State_Stopped;
        return hr;
      }
    }
    // With a start time of 1,100,000 and a clock at 5,100,000, m_pausedAt becomes 4,000,000: 0.4 s
    // of the stream have played.
    if (m_state == State_Running && m_pClock) {
      REFERENCE_TIME now = 0;
      m_pClock->GetTime(&now);
      m_pausedAt = now - m_tStart;  // stream time reached
    } else if (m_state == State_Stopped) {
      m_pausedAt = 0;
    }
    m_state = State_Paused;
    return S_OK;
  }
  // Running: pause first from stopped, then give every filter the same start time.
  if (m_state == State_Stopped) {
    // Passing through the paused state also sets m_pausedAt to 0, so a fresh run begins at stream
    // time 0.
    HRESULT hr = ChangeState(State_Paused);
    if (FAILED(hr)) return hr;
  }
  // Continuing the 0.4 s example, a resume at clock time 9,000,000 gives a start of 9,000,000 +
  // 100,000 - 4,000,000 = 5,100,000. Stream time 4,000,000 is then reached at 9,100,000, which is
  // 10 ms after the call.
  if (m_pClock) {
    REFERENCE_TIME now = 0;
    m_pClock->GetTime(&now);
    // A little lead, so that the first samples are not already late; resumed streams go on
    // from where they were paused.
    m_tStart = now + 100000 - m_pausedAt;
  } else {
    m_tStart = 0;
  }
  {
    // The event lock is a leaf: filters are asked before it is taken.
    auto renderers = Renderers();
    // The set has to be complete before the filters run, since a short stream may report its end
    // at once and Notify compares against it.
    std::lock_guard<std::mutex> ev(m_eventLock);
    m_renderers.clear();
    for (auto* r : renderers) m_renderers.insert(r);
  }
  for (auto* f : order) {
    HRESULT hr = f->Run(m_tStart);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_state = State_Running;
  // Renderers that had already ended before this run may complete the graph now.
  Notify(0, 0, 0);
  return result;
}

STDMETHODIMP CFilterGraph::Run() {
  return Guarded([&] { return ChangeState(State_Running); });
}
// The start time passed in is ignored; ChangeState works out its own from the clock and
// m_pausedAt.
STDMETHODIMP CFilterGraph::Run(REFERENCE_TIME) {
  return Guarded([&] { return ChangeState(State_Running); });
}
STDMETHODIMP CFilterGraph::Pause() {
  return Guarded([&] { return ChangeState(State_Paused); });
}
STDMETHODIMP CFilterGraph::Stop() {
  return Guarded([&] { return ChangeState(State_Stopped); });
}
STDMETHODIMP CFilterGraph::StopWhenReady() { return Stop(); }

STDMETHODIMP CFilterGraph::GetState(LONG, OAFilterState* pfs) {
  if (!pfs) return E_POINTER;
  // The timeout is not used: a change in progress on another thread holds m_lock, so this call
  // waits until it has finished.
  CAutoLock lock(&m_lock);
  *pfs = m_state;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetState(DWORD, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  CAutoLock lock(&m_lock);
  *State = m_state;
  return S_OK;
}

// ---- seeking through the renderers

std::vector<IMediaSeeking*> CFilterGraph::SeekingRenderers() const {
  std::vector<IMediaSeeking*> out;
  for (auto* r : Renderers()) {
    IMediaSeeking* s = nullptr;
    // The reference from this query goes into the list, so whoever receives the list has to
    // release each entry.
    if (SUCCEEDED(r->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s)))) out.push_back(s);
  }
  return out;
}

namespace {
// Runs fn on each seeking renderer until one succeeds; that result, or the first failure.
template <class Fn>
HRESULT FirstSuccess(std::vector<IMediaSeeking*> list, Fn fn) {
  // E_NOTIMPL doubles as "no answer yet", so a later, more specific failure replaces it.
  // E_NOTIMPL, E_FAIL, S_OK gives S_OK; E_FAIL, E_INVALIDARG gives E_FAIL; an empty list gives
  // E_NOTIMPL.
  HRESULT result = E_NOTIMPL;
  bool done = false;
  for (auto* s : list) {
    if (!done) {
      HRESULT hr = fn(s);
      if (SUCCEEDED(hr)) {
        result = hr;
        done = true;
      } else if (result == E_NOTIMPL) {
        result = hr;
      }
    }
    // Reached after a success as well: the loop runs to the end because each entry owns a
    // reference.
    s->Release();
  }
  return result;
}
}  // namespace

STDMETHODIMP CFilterGraph::GetCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  CAutoLock lock(&m_lock);
  return FirstSuccess(SeekingRenderers(), [&](IMediaSeeking* s) { return s->GetCapabilities(p); });
}
STDMETHODIMP CFilterGraph::CheckCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  DWORD have = 0;
  HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  DWORD want = *p;
  *p &= have;
  // The caller's mask is reduced to what is available: asking for 0x3 when 0x1 is there leaves 0x1
  // and returns S_FALSE. If nothing asked for is there the result is E_FAIL, while an empty
  // request gives S_OK.
  return *p == want ? S_OK : (*p ? S_FALSE : E_FAIL);
}
STDMETHODIMP CFilterGraph::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  // S_FALSE is a success code, so callers have to compare with S_OK; SUCCEEDED would accept an
  // unsupported format.
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CFilterGraph::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
STDMETHODIMP CFilterGraph::GetTimeFormat(GUID* pFormat) { return QueryPreferredFormat(pFormat); }
STDMETHODIMP CFilterGraph::IsUsingTimeFormat(const GUID* pFormat) { return IsFormatSupported(pFormat); }
STDMETHODIMP CFilterGraph::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CFilterGraph::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  return Guarded([&]() -> HRESULT {
    CAutoLock lock(&m_lock);
    HRESULT result = E_NOTIMPL;
    LONGLONG best = 0;
    // The longest stream is the graph's duration.
    for (auto* s : SeekingRenderers()) {
      LONGLONG d = 0;
      if (SUCCEEDED(s->GetDuration(&d))) {
        // Renderers that can't answer are passed over. Lengths of 50,000,000 and 60,000,000 give
        // 60,000,000, or 6 s.
        best = std::max(best, d);
        result = S_OK;
      }
      s->Release();
    }
    // If no renderer answered, the caller's value is left untouched.
    if (SUCCEEDED(result)) *pDuration = best;
    return result;
  });
}

STDMETHODIMP CFilterGraph::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  CAutoLock lock(&m_lock);
  return FirstSuccess(SeekingRenderers(), [&](IMediaSeeking* s) { return s->GetStopPosition(pStop); });
}

STDMETHODIMP CFilterGraph::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  return Guarded([&]() -> HRESULT {
    CAutoLock lock(&m_lock);
    HRESULT result = E_NOTIMPL;
    LONGLONG least = 0;
    // The stream that is furthest behind says how far the graph has come.
    for (auto* s : SeekingRenderers()) {
      LONGLONG c = 0;
      if (SUCCEEDED(s->GetCurrentPosition(&c))) {
        // The first answer is taken as it is, since the initial 0 would otherwise win each
        // comparison. After that 20,000,000 and 18,000,000 give 18,000,000.
        least = SUCCEEDED(result) ? std::min(least, c) : c;
        result = S_OK;
      }
      s->Release();
    }
    if (SUCCEEDED(result)) *pCurrent = least;
    return result;
  });
}

STDMETHODIMP CFilterGraph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  // A null format stands for the current one, which here is media time, so an accepted conversion
  // is a plain copy.
  auto isMedia = [](const GUID* g) { return !g || *g == TIME_FORMAT_MEDIA_TIME; };
  if (!isMedia(pTargetFormat) || !isMedia(pSourceFormat)) return E_INVALIDARG;
  *pTarget = Source;
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  return Guarded([&]() -> HRESULT {
    CAutoLock lock(&m_lock);
    FILTER_STATE was = m_state;
    // A running graph is paused around the seek and started again on the new segment.
    if (was == State_Running) {
      // Pausing stores the stream time in m_pausedAt, so after a failed seek playback goes on from
      // the same place.
      HRESULT hr = ChangeState(State_Paused);
      if (FAILED(hr)) return hr;
    }
    // Counting starts again before the seek: the new segment may end before SetPositions returns.
    ResetCompletion();
    HRESULT result = E_NOTIMPL;
    for (auto* s : SeekingRenderers()) {
      HRESULT hr = s->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
      // Unlike FirstSuccess, the seek goes to each renderer. The first success is kept, a success
      // replaces an earlier failure, and a failure replaces just E_NOTIMPL: E_FAIL then S_OK gives
      // S_OK, and so does S_OK then E_FAIL.
      if (SUCCEEDED(hr) || result == E_NOTIMPL) result = SUCCEEDED(result) && result != E_NOTIMPL ? result : hr;
      s->Release();
    }
    // Stream time starts again from 0 on the new segment; with the old value the next run would
    // place its samples in the past.
    if (SUCCEEDED(result)) m_pausedAt = 0;
    // The graph is started again even if the seek failed. A failure to restart is reported only
    // when the seek itself succeeded.
    if (was == State_Running) {
      HRESULT hr = ChangeState(State_Running);
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
  });
}

STDMETHODIMP CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  HRESULT hr = S_OK;
  // Either pointer may be null when that value isn't wanted. If the current position fails, the
  // stop position isn't asked for.
  if (pCurrent) hr = GetCurrentPosition(pCurrent);
  if (SUCCEEDED(hr) && pStop) hr = GetStopPosition(pStop);
  return hr;
}

STDMETHODIMP CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest) *pEarliest = 0;
  if (pLatest) return GetDuration(pLatest);
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetRate(double dRate) {
  CAutoLock lock(&m_lock);
  return FirstSuccess(SeekingRenderers(), [&](IMediaSeeking* s) { return s->SetRate(dRate); });
}
STDMETHODIMP CFilterGraph::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  *pdRate = 1.0;
  return S_OK;
}
STDMETHODIMP CFilterGraph::GetPreroll(LONGLONG* pll) {
  if (!pll) return E_POINTER;
  *pll = 0;
  return S_OK;
}

// ---- events

void CFilterGraph::ResetCompletion() {
  // Only the completion and abort records are cleared; events already queued stay there for
  // GetEvent.
  std::lock_guard<std::mutex> ev(m_eventLock);
  m_completed.clear();
  m_completePosted = false;
  m_aborted = false;
}

void CFilterGraph::PostEvent(LONG code, LONG_PTR p1, LONG_PTR p2) {
  // Called with m_eventLock held.
  m_events.push_back(Event{code, p1, p2});
  compat::SetEvent(m_eventHandle);
  // GetEvent and WaitForCompletion wait on the same condition with different tests, so waking a
  // single thread could pick one that isn't ready and leave the other asleep.
  m_eventCond.notify_all();
}

// Takes m_eventLock but not m_lock, so a filter can report from its own thread while ChangeState
// holds m_lock. Code 0 posts nothing and just repeats the completion test, which ChangeState uses
// after starting the filters.
STDMETHODIMP CFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  std::lock_guard<std::mutex> ev(m_eventLock);
  // While default handling is cancelled, a renderer's EC_COMPLETE takes the other branch: it is
  // posted as it came and not counted.
  if (EventCode == EC_COMPLETE && !m_cancelled.count(EC_COMPLETE)) {
    // Counted per renderer; the application hears of it once every renderer has ended.
    m_completed.insert(reinterpret_cast<IBaseFilter*>(EventParam2));
  } else if (EventCode != 0) {
    // An abort also ends WaitForCompletion, which sees m_aborted when PostEvent wakes it.
    if (EventCode == EC_ERRORABORT || EventCode == EC_USERABORT) m_aborted = true;
    PostEvent(EventCode, EventParam1, EventParam2);
    return S_OK;
  }
  if (m_completePosted || m_renderers.empty()) return S_OK;
  // With two renderers, the first report returns here and the second posts a single EC_COMPLETE. A
  // repeated report from the same renderer adds nothing to the set, and m_completePosted prevents
  // a second post.
  for (auto* r : m_renderers) {
    if (!m_completed.count(r)) return S_OK;
  }
  m_completePosted = true;
  PostEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetEventHandle(OAEVENT* hEvent) {
  // The graph keeps ownership and closes the handle in its destructor, so the caller must not
  // close it.
  if (!hEvent) return E_POINTER;
  *hEvent = reinterpret_cast<OAEVENT>(m_eventHandle);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) {
  if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
  std::unique_lock<std::mutex> ev(m_eventLock);
  auto ready = [this] { return !m_events.empty(); };
  // A negative timeout waits without limit and 0 just looks at the queue. The wait holds no
  // m_lock, so state changes can go on meanwhile.
  if (msTimeout < 0) {
    m_eventCond.wait(ev, ready);
  } else if (!m_eventCond.wait_for(ev, std::chrono::milliseconds(msTimeout), ready)) {
    return E_ABORT;
  }
  Event e = m_events.front();
  m_events.pop_front();
  // Reset under the same lock that PostEvent sets it under; otherwise an event posted in between
  // could lose its signal.
  if (m_events.empty()) compat::ResetEvent(m_eventHandle);
  *lEventCode = e.code;
  *lParam1 = e.p1;
  *lParam2 = e.p2;
  return S_OK;
}

STDMETHODIMP CFilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
  if (!pEvCode) return E_POINTER;
  *pEvCode = 0;
  {
    // m_lock is given up before the wait, or no other thread could pause or stop the graph until
    // the wait ended.
    CAutoLock lock(&m_lock);
    if (m_state != State_Running) return VFW_E_WRONG_STATE;
  }
  std::unique_lock<std::mutex> ev(m_eventLock);
  // The queue isn't read here, so the EC_COMPLETE that ends the wait is still there for GetEvent.
  auto done = [this] { return m_completePosted || m_aborted; };
  if (msTimeout < 0) {
    m_eventCond.wait(ev, done);
  } else if (!m_eventCond.wait_for(ev, std::chrono::milliseconds(msTimeout), done)) {
    // On a timeout *pEvCode keeps the 0 set at the start.
    return E_ABORT;
  }
  *pEvCode = m_completePosted ? EC_COMPLETE : EC_ERRORABORT;
  return S_OK;
}

STDMETHODIMP CFilterGraph::CancelDefaultHandling(LONG lEvCode) {
  std::lock_guard<std::mutex> ev(m_eventLock);
  if (lEvCode != EC_COMPLETE) return E_INVALIDARG;
  // From now on Notify passes each renderer's EC_COMPLETE to the application instead of merging
  // them into one.
  m_cancelled.insert(lEvCode);
  return S_OK;
}

STDMETHODIMP CFilterGraph::RestoreDefaultHandling(LONG lEvCode) {
  std::lock_guard<std::mutex> ev(m_eventLock);
  // S_FALSE means that handling of this code had not been cancelled.
  return m_cancelled.erase(lEvCode) ? S_OK : S_FALSE;
}

STDMETHODIMP CFilterGraph::FreeEventParams(LONG, LONG_PTR, LONG_PTR) { return S_OK; }

STDMETHODIMP CFilterGraph::SetNotifyFlags(LONG lNoNotifyFlags) {
  std::lock_guard<std::mutex> ev(m_eventLock);
  m_notifyFlags = lNoNotifyFlags;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetNotifyFlags(LONG* p) {
  if (!p) return E_POINTER;
  std::lock_guard<std::mutex> ev(m_eventLock);
  *p = m_notifyFlags;
  return S_OK;
}
