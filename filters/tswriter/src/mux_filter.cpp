/*
 * Collects samples from several input pins and passes them to OnMux in order of start time. An
 * upstream thread enters through a pin's Receive, which puts the sample in that input's queue; a
 * single worker thread waits until every unfinished input has something queued, takes the
 * earliest, may wait for the clock, and then calls OnMux. End of stream travels through the same
 * queues as an entry without a sample. The worker starts in Run and ends in Pause or on a flush.
 * Where both are needed, m_queueLock is taken before a queue's own m_lock.
 */
#include "mux_filter.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "tswriter/media_sample_ex.h"

namespace {

constexpr DWORD kIdlePollMs = 20;

}  // namespace

CTraceScope::CTraceScope(const char* name) : m_name(name) { DbgLog((LOG_TRACE, 15, "->: %s", m_name)); }
CTraceScope::~CTraceScope() { DbgLog((LOG_TRACE, 15, "<-: %s", m_name)); }

// ---------------------------------------------------------------------------------------------
// Input pin

CMuxInputPin::CMuxInputPin(LPCTSTR pObjectName, CMuxFilter* pFilter, HRESULT* phr, LPCWSTR pName, int32_t index)
    : CBaseInputPin(pObjectName, pFilter, pFilter->FilterLockForPins(), phr, pName), m_index(index), m_pMux(pFilter) {}

HRESULT CMuxInputPin::CheckMediaType(const CMediaType* pmt) { return m_pMux->CheckInputType(pmt); }

HRESULT CMuxInputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (SUCCEEDED(hr)) hr = m_pMux->OnInputMediaType(this, pmt);
  return hr;
}

HRESULT CMuxInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (SUCCEEDED(hr)) hr = m_pMux->OnInputConnected(this, pReceivePin);
  return hr;
}

HRESULT CMuxInputPin::BreakConnect() {
  HRESULT hr = CBaseInputPin::BreakConnect();
  if (SUCCEEDED(hr)) hr = m_pMux->OnInputDisconnected(this);
  return hr;
}

STDMETHODIMP CMuxInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (ppAllocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // The allocator is made on the first request and kept by the pin, with a further reference for
  // the caller. Its samples answer to IMediaSampleEx, which Push asks for to get the finer times.
  if (m_pAllocator == nullptr) {
    const HRESULT hr = CreateMemAllocatorEx(&m_pAllocator);
    if (FAILED(hr)) return hr;
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP CMuxInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  // The filter goes first because it creates this input's queue here; if it fails, the base class
  // never records the allocator.
  const HRESULT hr = m_pMux->NotifyInputAllocator(this, pAllocator);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

STDMETHODIMP CMuxInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

STDMETHODIMP CMuxInputPin::Receive(IMediaSample* pSample) {
  const HRESULT hr = CBaseInputPin::Receive(pSample);
  // Anything but S_OK, including the S_FALSE that the base gives during a flush, means the sample
  // must not be queued.
  if (hr != S_OK) return hr;
  return m_pMux->ReceiveSample(m_index, pSample);
}

STDMETHODIMP CMuxInputPin::ReceiveCanBlock() { return S_OK; }

// A null sample marks the end, and since it takes the same queue it cannot overtake samples
// received before it.
STDMETHODIMP CMuxInputPin::EndOfStream() { return m_pMux->ReceiveSample(m_index, nullptr); }

STDMETHODIMP CMuxInputPin::BeginFlush() {
  // The base call comes first so that the pin already refuses samples when the filter empties its
  // queues. EndFlush runs the other way round: the filter is ready again before the pin accepts
  // data.
  const HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pMux->BeginFlush();
}

STDMETHODIMP CMuxInputPin::EndFlush() {
  m_pMux->EndFlush();
  return CBaseInputPin::EndFlush();
}

// ---------------------------------------------------------------------------------------------
// Seeking pass-through

CMuxPosPassThru::CMuxPosPassThru(CMuxFilter* pFilter, HRESULT* phr, IPin* pPin)
    : CRendererPosPassThru("Renderer CPosPassThru", pFilter->GetOwner(), phr, pPin), m_pFilter(pFilter) {}

// A source may act on the seeks of one of its streams only, and a job may have any one of its
// streams or all of them: the position goes up through every connected input, and the first
// failure is the answer. A seek is all or nothing: the inputs moved before the one that failed
// go back to where they said they were, so that the streams stay together.
STDMETHODIMP CMuxPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                           DWORD dwStopFlags) {
  // The filter itself can refuse the seek here, before any input has been moved.
  HRESULT hr = m_pFilter->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  if (FAILED(hr)) return hr;
  struct Moved {
    IMediaSeeking* seeking;
    LONGLONG before;
    bool known;
  };
  std::vector<Moved> moved;
  HRESULT result = E_NOTIMPL;  // no input reached
  bool failed = false;
  for (int i = 0; i < m_pFilter->GetPinCount(); ++i) {
    CBasePin* pin = m_pFilter->GetPin(i);
    IPin* peer = nullptr;
    if (pin == nullptr || FAILED(pin->ConnectedTo(&peer))) continue;
    IMediaSeeking* seeking = nullptr;
    const HRESULT queried = peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    peer->Release();
    if (FAILED(queried)) continue;
    LONGLONG before = 0;
    // If neither call can tell the position, the input still takes part in the seek but is left
    // where it is when a later one fails.
    const bool known =
        SUCCEEDED(seeking->GetCurrentPosition(&before)) || SUCCEEDED(seeking->GetPositions(&before, nullptr));
    const HRESULT passed = seeking->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
    if (FAILED(passed)) {
      seeking->Release();
      result = passed;
      failed = true;
      break;
    }
    moved.push_back({seeking, before, known});
    result = S_OK;
  }
  // This loop runs after success too, since it drops the seeking references held in the list. If
  // the third of three inputs fails, the second and then the first are moved back, and the third
  // one's error is returned.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (failed && it->known) {
      LONGLONG back = it->before;
      if (FAILED(it->seeking->SetPositions(&back, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning)))
        DbgLog((LOG_ERROR, 1, "[ERROR] an input did not go back after a failed seek"));
    }
    it->seeking->Release();
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Sample queue

CSampleQueue::CSampleQueue() = default;
CSampleQueue::~CSampleQueue() { ReleaseAll(); }

HRESULT CSampleQueue::Push(int32_t index, IMediaSample* pSample) {
  CAutoLock lock(&m_lock);
  MuxSample entry;
  entry.info.stream_no = index;
  if (pSample == nullptr) {
    DbgLog((LOG_TRACE, 5, "receive EOS[%d]", index));
    entry.info.bEndOfStream = true;
  } else {
    entry.sample = pSample;
    // This reference keeps the buffer behind pbData alive while the entry is queued. It is dropped
    // by the worker after OnMux, or by ReleaseAll if the entry never gets that far.
    pSample->AddRef();
    MuxSampleInfo& info = entry.info;
    info.bHasTime = SUCCEEDED(pSample->GetTime(&info.tStart, &info.tStop));
    BYTE* data = nullptr;
    info.pbData = SUCCEEDED(pSample->GetPointer(&data)) ? data : nullptr;
    info.cbData = pSample->GetActualDataLength();
    IMediaSampleEx* ex = nullptr;
    if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)))) {
      info.bHasTimeEx = true;
      // The extended start time lands in pts and the stop time in dts, both counted in units of
      // clock.
      ex->GetTimeEx(&info.pts, &info.dts, &info.clock);
      ex->Release();
    }
    info.bSyncPoint = pSample->IsSyncPoint() == S_OK;
  }
  m_entries.push_back(entry);
  // A promise can be set only once, so just the first entry after a reset may do it. A pts of
  // 90000 with a clock of 90000 gives 1.0 second; without extended times, or with a zero clock, a
  // tStart of 15000000 gives 1.5. If the first entry has no time the promise stays unset and a
  // waiter runs into its time-out.
  if (m_firstPending) {
    const MuxSampleInfo& front = m_entries.front().info;
    if (front.bHasTime) {
      m_firstTime.set_value(front.bHasTimeEx && front.clock != 0
                                ? static_cast<double>(front.pts) / static_cast<double>(front.clock)
                                : static_cast<double>(front.tStart) / kUnitsPerSecond);
    }
    m_firstPending = false;
  }
  return S_OK;
}

// The caller must hold m_lock and know that the queue is not empty. The sample's reference passes
// to the caller without a new AddRef. Popping the end-of-stream entry marks the queue finished, so
// the worker no longer waits for this input.
MuxSample CSampleQueue::PopFront() {
  MuxSample front = m_entries.front();
  m_entries.pop_front();
  if (front.info.bEndOfStream) m_finished = true;
  return front;
}

void CSampleQueue::ReleaseAll() {
  for (MuxSample& entry : m_entries)
    if (entry.sample != nullptr) entry.sample->Release();
  m_entries.clear();
}

void CSampleQueue::Abort() {
  CAutoLock lock(&m_lock);
  m_aborting = true;
  ReleaseAll();
}

void CSampleQueue::Reset() {
  CAutoLock lock(&m_lock);
  ReleaseAll();
  m_firstPending = true;
  m_finished = false;
  // A promise serves one value and one future, so a new start needs a new one. Destroying the old
  // one wakes a thread still waiting on it with a future_error, which GetBufferedFirstTime turns
  // into false.
  m_firstTime = std::promise<double>();
  m_firstTimeTaken = false;
  m_aborting = false;
}

// ---------------------------------------------------------------------------------------------
// Filter

CMuxFilter::CMuxFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_filterLock, clsid, phr) {
  if (phr == nullptr || SUCCEEDED(*phr)) {
    // During construction this virtual call reaches CMuxFilter's own CreateInputPin, not an
    // override in a derived class.
    const HRESULT hr = CreateInputPin();
    if (phr != nullptr) *phr = hr;
  }
}

CMuxFilter::~CMuxFilter() {
  // The worker must be joined first, as it uses the queues, the pins and the position object that
  // are freed below.
  StopWorker();
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queues.clear();
  }
  m_firstTimes.clear();
  delete m_pPosition;
  m_pPosition = nullptr;
  for (CMuxInputPin* pin : input_pins) delete pin;
  input_pins.clear();
}

STDMETHODIMP CMuxFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetMediaPositionInterface(riid, ppv);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CMuxFilter::GetPinCount() {
  CAutoLock lock(&m_filterLock);
  return static_cast<int>(input_pins.size());
}

CBasePin* CMuxFilter::GetPin(int n) {
  CAutoLock lock(&m_filterLock);
  if (n < 0 || n >= static_cast<int>(input_pins.size())) return nullptr;
  return input_pins[static_cast<size_t>(n)];
}

CMuxInputPin* CMuxFilter::InputPin(int32_t index) {
  CAutoLock lock(&m_filterLock);
  if (index < 0 || index >= static_cast<int32_t>(input_pins.size())) return nullptr;
  return input_pins[static_cast<size_t>(index)];
}

HRESULT CMuxFilter::CheckInputType(const CMediaType*) { return S_OK; }
HRESULT CMuxFilter::OnInputMediaType(CMuxInputPin*, const CMediaType*) { return S_OK; }
HRESULT CMuxFilter::OnInputConnected(CMuxInputPin*, IPin*) { return S_OK; }
HRESULT CMuxFilter::OnFirstPause() { return S_OK; }
HRESULT CMuxFilter::OnStopped() { return S_OK; }

HRESULT CMuxFilter::SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) {
  DbgLog((LOG_TRACE, 5, "CMuxFilter::SetPositions"));
  return S_OK;
}

HRESULT CMuxFilter::CreateInputPin() {
  CAutoLock lock(&m_filterLock);
  const int32_t index = static_cast<int32_t>(input_pins.size());
  char narrow[32];
  std::snprintf(narrow, sizeof narrow, "In %d", index);
  const std::u16string name(narrow, narrow + std::char_traits<char>::length(narrow));
  HRESULT hr = S_OK;
  auto* pin = new (std::nothrow) CMuxInputPin("MuxInPin", this, &hr, name.c_str(), index);
  if (pin == nullptr) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete pin;
    return hr;
  }
  input_pins.push_back(pin);
  // The new version number tells existing pin enumerators that their view of the pins is out of
  // date.
  IncrementPinVersion();
  return S_OK;
}

HRESULT CMuxFilter::OnInputDisconnected(CMuxInputPin* pPin) {
  std::lock_guard<std::mutex> lock(m_queueLock);
  // Destroying the queue releases its samples, and the worker stops waiting for this input. The
  // pin stays in input_pins, so the indices of the other pins do not shift.
  m_queues.erase(pPin->Index());
  return S_OK;
}

HRESULT CMuxFilter::NotifyInputAllocator(CMuxInputPin* pPin, IMemAllocator* pAllocator) {
  if (pAllocator == nullptr) return E_POINTER;
  CAutoLock lock(&m_filterLock);
  ALLOCATOR_PROPERTIES props{};
  HRESULT hr = pAllocator->GetProperties(&props);
  if (FAILED(hr)) return hr;
  // The filter always offers one spare unconnected pin.
  bool allConnected = true;
  for (CMuxInputPin* pin : input_pins) allConnected = allConnected && pin->IsConnected();
  // With In 0 connected and In 1 free nothing is added; once In 1 is connected as well, In 2
  // appears.
  if (allConnected) hr = CreateInputPin();
  {
    std::lock_guard<std::mutex> queueLock(m_queueLock);
    // An input that negotiates its allocator again keeps the queue it has, along with anything
    // already in it.
    if (m_queues.find(pPin->Index()) == m_queues.end())
      m_queues.emplace(pPin->Index(), std::make_unique<CSampleQueue>());
  }
  if (SUCCEEDED(pAllocator->GetProperties(&props)) && props.cbBuffer > m_largestInputBuffer)
    m_largestInputBuffer = props.cbBuffer;
  return hr;
}

HRESULT CMuxFilter::ReceiveSample(int32_t index, IMediaSample* pSample) {
  // Samples arriving during a flush or after a stop are dropped with S_OK, so that upstream does
  // not take them for an error.
  if (m_flushing || IsStopped()) return S_OK;
  CMuxInputPin* pin = InputPin(index);
  if (pSample != nullptr && pin != nullptr && pin->SampleProps()->dwStreamId != AM_STREAM_MEDIA) return S_OK;
  // A length beyond the sample's buffer would make OnMux read past it.
  if (pSample != nullptr && (pSample->GetActualDataLength() < 0 || pSample->GetActualDataLength() > pSample->GetSize()))
    return E_INVALIDARG;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    auto it = m_queues.find(index);
    if (it == m_queues.end()) return S_OK;
    hr = it->second->Push(index, pSample);
  }
  // Signalled once m_queueLock is free, so that the woken worker does not run straight into it.
  m_dataEvent.Set();
  if (FAILED(hr)) return hr;
  // OnMux runs later on the worker, so this is the outcome of an earlier sample: a failure reaches
  // upstream with one of the following calls.
  return m_lastMuxResult;
}

// Picks the entry to write next and hands its sample reference to the caller. With fronts at
// 400000 and 333667 the second is taken; equal times go to the lower input index. False means that
// nothing can be chosen yet, or that no unfinished input is left.
bool CMuxFilter::PopEarliestSample(MuxSample* out) {
  std::lock_guard<std::mutex> lock(m_queueLock);
  REFERENCE_TIME bestTime = std::numeric_limits<REFERENCE_TIME>::max();
  CSampleQueue* best = nullptr;
  for (auto& [index, queue] : m_queues) {
    CAutoLock queueLock(&queue->m_lock);
    if (queue->m_finished) continue;
    // Every unfinished input must hold data before anything is chosen.
    if (queue->m_entries.empty()) return false;
    const MuxSampleInfo& front = queue->m_entries.front().info;
    // An end-of-stream entry has no time to compare, so it is delivered as soon as the scan meets
    // it.
    if (front.bEndOfStream) {
      *out = queue->PopFront();
      return true;
    }
    if (front.tStart < bestTime) {
      bestTime = front.tStart;
      best = queue.get();
    }
  }
  if (best == nullptr) return false;
  {
    // The queue's lock was given up after the scan, but m_queueLock is still held. Pushes and
    // resets also run under it, so the front seen above is still the front.
    CAutoLock queueLock(&best->m_lock);
    *out = best->PopFront();
  }
  if (m_firstPop) {
    m_firstPop = false;
    DbgLog((LOG_TRACE, 5, "the first pop: [%d]= %0.3lfsec", out->info.stream_no,
            static_cast<double>(out->info.tStart) / kUnitsPerSecond));
  } else if (out->info.tStart < m_lastPopTime) {
    DbgLog((LOG_ERROR, 1, "[ERROR] interleaving error: prev=%lld, cur=%lld", static_cast<long long>(m_lastPopTime),
            static_cast<long long>(out->info.tStart)));
  }
  m_lastPopTime = out->info.tStart;
  return true;
}

void CMuxFilter::MuxThreadProc() {
  while (!m_interrupt) {
    MuxSample entry;
    if (!PopEarliestSample(&entry)) {
      // The time-out lets the loop look at m_interrupt again even when no data arrives.
      m_dataEvent.Wait(kIdlePollMs);
      continue;
    }
    bool discard = m_flushing || IsStopped();
    if (!discard && !entry.info.bEndOfStream) {
      // S_OK means that an advise is pending and the event will be set. S_FALSE or a failure means
      // there is nothing to wait for, and the sample is written at once.
      if (m_pClock != nullptr && ScheduleSample(entry.info.tStart) == S_OK) {
        m_adviseEvent.Wait(INFINITE);
        // Woken by an interruption: a flush drops the sample, a pause still writes it.
        discard = m_interrupt && m_flushing;
      }
      if (!discard && m_pPosition != nullptr) m_pPosition->RegisterMediaTime(entry.info.tStart, entry.info.tStop);
    }
    if (!discard) {
      CMuxInputPin* pin = InputPin(entry.info.stream_no);
      if (pin != nullptr) {
        const HRESULT hr = OnMux(pin->CurrentMediaType(), entry.info);
        // OnMux may return S_FALSE, but upstream sources treat that value from Receive as a
        // request to stop sending, so it is turned into S_OK.
        m_lastMuxResult = hr == S_FALSE ? S_OK : hr;
      }
    }
    // Released only after OnMux, because the entry's pbData points into this sample's buffer.
    if (entry.sample != nullptr) entry.sample->Release();
  }
}

HRESULT CMuxFilter::ScheduleSample(REFERENCE_TIME tStart) {
  // Samples up to half a second past the best-effort duration are written without pacing: with
  // 2000 ms set, this holds up to a tStart of 25000000, which is 2.5 seconds. A duration of zero
  // turns the exemption off.
  if (m_bestEffortDuration != 0 && tStart <= m_bestEffortDuration + 5000000) return S_FALSE;
  if (!m_schedulingEnabled) return S_FALSE;
  if (m_firstSchedule) {
    REFERENCE_TIME now = 0;
    m_pClock->GetTime(&now);
    // Chosen so that the first paced sample is due immediately. With the clock at 50000000 and a
    // tStart of 20000000 the base is 30000000, and a sample at 25000000 falls due at 55000000,
    // half a second later.
    m_baseTime = now - tStart;
    m_firstSchedule = false;
    DbgLog(
        (LOG_TRACE, 5, "the first scheduling: base= %lld, start= %lld, pts= %0.3lfsec, best_effort_duration= %0.3lfsec",
         static_cast<long long>(m_baseTime), static_cast<long long>(m_tStart),
         static_cast<double>(tStart) / kUnitsPerSecond, static_cast<double>(m_bestEffortDuration) / kUnitsPerSecond));
  }
  return m_pClock->AdviseTime(m_baseTime, tStart, m_adviseEvent.Handle(), &m_adviseCookie);
}

// Does nothing without a worker. It joins the worker, so it must not be called from the worker's
// own thread, for instance out of OnMux.
void CMuxFilter::StopWorker() {
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (!m_pWorker) return;
  // The flag has to be set before the events, or the worker could wake, see no interruption and go
  // back to waiting.
  m_interrupt = true;
  m_adviseEvent.Set();
  m_dataEvent.Set();
  m_pWorker->join();
  m_pWorker.reset();
  // After the join nothing else writes the cookie. An advise still pending is cancelled so that it
  // cannot set the event for a later worker.
  if (m_pClock != nullptr && m_adviseCookie != 0) m_pClock->Unadvise(m_adviseCookie);
  m_adviseCookie = 0;
  m_adviseEvent.Reset();
  // Cleared for the next worker, whose loop would otherwise end at once.
  m_interrupt = false;
}

void CMuxFilter::ResetQueues() {
  DbgLog((LOG_TRACE, 5, "\t[CMuxFilter::BeginFlush] flushing input sample queue"));
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    for (auto& [index, queue] : m_queues) queue->Reset();
  }
  DbgLog((LOG_TRACE, 5, "\t[CMuxFilter::BeginFlush] flushed input sample queue"));
}

bool CMuxFilter::GetBufferedFirstTime(int32_t index, double* seconds, DWORD timeoutMs) {
  if (m_State != State_Paused) return false;
  CTraceScope trace("CMuxFilter::GetBufferedFirstTime");
  DbgLog((LOG_TRACE, 5, "\t[CMuxFilter::GetBufferedFirstTime] index= %d, timeout= %ums", index, timeoutMs));
  std::future<double> future;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    CSampleQueue& queue = *m_queues.at(index);
    CAutoLock queueLock(&queue.m_lock);
    if (queue.m_firstTimeTaken) {
      auto cached = m_firstTimes.find(index);
      const double value = cached != m_firstTimes.end() ? cached->second : 0.0;
      DbgLog((LOG_ERROR, 1, "[ERROR] buffered first time[%d](old)=%0.3lf", index, value));
      *seconds = value;
      return true;
    }
    // get_future may be called only once per promise, hence the flag that sends later calls to the
    // stored value.
    future = queue.m_firstTime.get_future();
    queue.m_firstTimeTaken = true;
  }
  // Both locks are free by now. ReceiveSample needs m_queueLock to push the very sample awaited
  // here, so waiting under it would always end in the time-out.
  if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    DbgLog((LOG_TRACE, 5, "timeout(%ums) while getting the first pts", timeoutMs));
    return false;
  }
  double value = 0.0;
  try {
    value = future.get();
  } catch (const std::future_error&) {
    return false;  // the queue was reset while waiting
  }
  m_firstTimes[index] = value;
  CMuxInputPin* pin = InputPin(index);
  DbgLog((LOG_TRACE, 5, "buffered first time[%d](new)=%0.3lf with start pos=%0.3lf", index, value,
          pin != nullptr ? static_cast<double>(pin->CurrentStartTime()) / kUnitsPerSecond : 0.0));
  *seconds = value;
  return true;
}

HRESULT CMuxFilter::GetMediaPositionInterface(REFIID riid, void** ppv) {
  CAutoLock lock(&m_positionLock);
  // The pass-through is created on the first request and then shared by all callers; the filter
  // owns it and deletes it in its destructor.
  if (m_pPosition == nullptr) {
    // The first input is always there and is the first to be connected; SetPositions goes up
    // through every connected input.
    CBasePin* pin = GetPin(0);
    if (pin == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    auto* position = new (std::nothrow) CMuxPosPassThru(this, &hr, pin);
    if (position == nullptr) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete position;
      return E_NOINTERFACE;
    }
    m_pPosition = position;
  }
  return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
}

void CMuxFilter::NotifyEndOfStream() {
  if (m_pPosition != nullptr) m_pPosition->EOS();
  if (GetPinCount() > 0) NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
}

void CMuxFilter::SetBestEffortDuration(int32_t milliseconds) {
  // Milliseconds become 100 ns units, so 1500 gives 15000000. The cast comes before the
  // multiplication because a 32-bit product would overflow above 214748 ms.
  m_bestEffortDuration = static_cast<REFERENCE_TIME>(milliseconds) * 10000;
}

STDMETHODIMP CMuxFilter::Run(REFERENCE_TIME tStart) {
  if (m_State == State_Running) return S_OK;
  CTraceScope trace("CMuxFilter::Run");
  DbgLog((LOG_TRACE, 5, "[CMuxFilter::Run] start time=%0.3lf", static_cast<double>(tStart) / kUnitsPerSecond));
  // Time spent paused must not count, so the first sample paced after this call sets a new base
  // time.
  m_firstSchedule = true;
  // The base Run pauses a stopped filter first, and Pause ends the worker: start it afterwards.
  const HRESULT hr = CBaseFilter::Run(tStart);
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_pWorker) m_pWorker = std::make_unique<std::thread>([this] { MuxThreadProc(); });
  }
  return hr;
}

STDMETHODIMP CMuxFilter::Pause() {
  if (m_State == State_Paused) return S_OK;
  CTraceScope trace("CMuxFilter::Pause");
  bool anyConnected = false;
  for (int i = 0; i < GetPinCount(); ++i) anyConnected = anyConnected || GetPin(i)->IsConnected();
  // Without a connected input there is nothing to prepare, and the filter reports success without
  // changing its state.
  if (!anyConnected) return S_OK;
  StopWorker();
  // Remembered here because the base call changes m_State, and OnFirstPause is meant only for the
  // step from stopped to paused.
  const FILTER_STATE previous = m_State;
  const HRESULT hr = CBaseFilter::Pause();
  if (SUCCEEDED(hr) && previous == State_Stopped && m_firstPause) {
    m_firstPause = false;
    return OnFirstPause();
  }
  return hr;
}

STDMETHODIMP CMuxFilter::Stop() {
  if (m_State == State_Stopped) return S_OK;
  CTraceScope trace("CMuxFilter::Stop");
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    for (auto& [index, queue] : m_queues) {
      queue->Abort();
      queue->Reset();
    }
  }
  const HRESULT hr = CBaseFilter::Stop();
  if (SUCCEEDED(hr)) return OnStopped();
  return hr;
}

HRESULT CMuxFilter::BeginFlush() {
  // Flushes can arrive through several inputs, but the work is done once. With two inputs the
  // count goes 1, 2, 1, 0: the first BeginFlush stops the worker and the last EndFlush resumes.
  if (++m_flushCount != 1) return S_OK;
  CTraceScope trace("CMuxFilter::BeginFlush");
  // Set before the worker is woken, so that it drops the sample it was holding for the clock
  // instead of writing it.
  m_flushing = true;
  DbgLog((LOG_TRACE, 5, "\t[CMuxFilter::BeginFlush] interruptting threads"));
  StopWorker();
  ResetQueues();
  m_schedulingEnabled = false;
  return S_OK;
}

HRESULT CMuxFilter::EndFlush() {
  if (--m_flushCount != 0) return S_OK;
  CTraceScope trace("CMuxFilter::EndFlush");
  m_firstSchedule = true;
  m_adviseEvent.Reset();
  m_schedulingEnabled = true;
  m_firstPop = true;
  if (m_pPosition != nullptr) m_pPosition->ResetMediaTime();
  ResetQueues();
  // Cleared only after the queues are reset, since ReceiveSample accepts samples again from this
  // moment.
  m_flushing = false;
  // A flush while running (a seek without a pause first) ended the worker: the new segment's
  // samples need it, or the queues fill and the stream never ends.
  if (m_State == State_Running) {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_pWorker) m_pWorker = std::make_unique<std::thread>([this] { MuxThreadProc(); });
  }
  return S_OK;
}
