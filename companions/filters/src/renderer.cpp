/*
 * Consumes samples without showing them, counting each and passing it to an optional observer.
 * Receive runs on the streaming thread and blocks in Render until Pace lets the sample go. End of
 * stream is remembered in m_eos, and m_completeSent keeps EC_COMPLETE to one per run, whether
 * EndOfStream or Run raises it.
 */
#include "renderer.h"

#include <new>

#include "factory.h"

CNullInputPin::CNullInputPin(CNullRenderer* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("null renderer input", filter, lock, phr, u"In"), m_renderer(filter) {}

STDMETHODIMP CNullInputPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // The base class can refuse a sample with S_FALSE, a success code, so a FAILED test would let it
  // through.
  if (hr != S_OK) return hr;
  return m_renderer->Render(pSample);
}

STDMETHODIMP CNullInputPin::EndOfStream() {
  if (IsFlushing() || IsStopped()) return S_OK;
  m_renderer->EndOfStream();
  return S_OK;
}

STDMETHODIMP CNullInputPin::BeginFlush() {
  // The pin starts refusing samples before the waiting one is released, so none can slip in behind
  // it.
  CBaseInputPin::BeginFlush();
  m_renderer->Abort();
  return S_OK;
}

STDMETHODIMP CNullInputPin::EndFlush() {
  // Rearm and the resets come before the base class reopens the pin; otherwise the first new
  // sample could still meet the old abort.
  m_renderer->Rearm();
  m_renderer->m_eos = false;
  m_renderer->m_completeSent = false;
  m_renderer->m_position->ResetMediaTime();
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CNullInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBaseInputPin::NewSegment(tStart, tStop, dRate);
  m_renderer->m_count = 0;
  std::lock_guard<std::mutex> lock(m_renderer->m_observerLock);
  if (m_renderer->m_observer) m_renderer->m_observer->OnNewSegment(tStart);
  return S_OK;
}

CNullRenderer::CNullRenderer(LPUNKNOWN pUnk, HRESULT* phr)
    : CPacedFilter("Null Renderer", pUnk, &m_lock, CLSID_NullRenderer) {
  m_pin = new CNullInputPin(this, &m_lock, phr);
  m_position = new CRendererPosPassThru("null renderer position", GetOwner(), phr, m_pin);
  // Counted on the object itself: a delegating AddRef would go to the owner, and the filter would
  // hold itself alive.
  m_position->NonDelegatingAddRef();
}

CNullRenderer::~CNullRenderer() {
  m_position->NonDelegatingRelease();
  delete m_pin;
}

CUnknown* CNullRenderer::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateFilterCaught<CNullRenderer>(pUnk, phr);
}

STDMETHODIMP CNullRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IRendererProbe) return GetInterface(static_cast<IRendererProbe*>(this), ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)
    return m_position->NonDelegatingQueryInterface(riid, ppv);
  return CPacedFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CNullRenderer::SetObserver(CRendererObserver* observer) {
  // Callbacks run under this lock, so once SetObserver(nullptr) returns the old observer is no
  // longer in use.
  std::lock_guard<std::mutex> lock(m_observerLock);
  m_observer = observer;
  return S_OK;
}

STDMETHODIMP CNullRenderer::Stop() {
  const HRESULT hr = CPacedFilter::Stop();
  m_eos = false;
  m_completeSent = false;
  m_position->ResetMediaTime();
  return hr;
}

STDMETHODIMP CNullRenderer::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&m_lock);
  const HRESULT hr = CPacedFilter::Run(tStart);
  // An end of stream that came while paused completes now.
  if (SUCCEEDED(hr) && m_eos && !m_completeSent.exchange(true)) NotifyEvent(EC_COMPLETE, S_OK, 0);
  return hr;
}

HRESULT CNullRenderer::Render(IMediaSample* sample) {
  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
  if (!Pace(m_due, timed, start)) return S_FALSE;
  m_position->RegisterMediaTime(sample);
  ++m_count;
  std::lock_guard<std::mutex> lock(m_observerLock);
  if (m_observer) m_observer->OnSample(sample, m_pin->CurrentMediaType());
  return S_OK;
}

void CNullRenderer::EndOfStream() {
  m_eos = true;
  m_position->EOS();
  // EndOfStream sets m_eos and then reads the state; Run publishes the state and then reads m_eos.
  // Whichever comes second sees both, and the exchange lets only one send the event.
  if (PacedState() == State_Running && !m_completeSent.exchange(true)) NotifyEvent(EC_COMPLETE, S_OK, 0);
}
