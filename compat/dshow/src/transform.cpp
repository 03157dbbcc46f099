/*
 * Implements a filter that turns media samples from one input pin into samples on one output pin.
 * The pins hand connection, type and streaming calls to the filter, where a derived class can
 * decide; media data goes from the input pin's Receive through InitializeOutputSample and
 * Transform to the connected downstream pin. m_csFilter guards state changes and flushes and
 * m_csReceive the data path; Stop and Pause, which use both, take m_csFilter first. GetPin creates
 * the two pins together and must have run before they are used.
 */
#include <new>

#include "dshow/transform.h"

// ---- CTransformInputPin

CTransformInputPin::CTransformInputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

// sizeof counts the terminator, so the id takes 3 characters or 6 bytes. The caller frees the
// string with CoTaskMemFree.
STDMETHODIMP CTransformInputPin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  static const char16_t kId[] = u"In";
  *Id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kId));
  if (!*Id) return E_OUTOFMEMORY;
  std::copy(kId, kId + sizeof kId / sizeof kId[0], *Id);
  return S_OK;
}

HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* pmt) {
  HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
  // S_FALSE is a refusal here too, hence the test against S_OK and not FAILED.
  if (hr != S_OK) return hr;
  // With the output already connected the new input must still fit its type.
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(pmt, &out->CurrentMediaType());
  return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mtIn) {
  HRESULT hr = CBasePin::SetMediaType(mtIn);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mtIn);
}

HRESULT CTransformInputPin::CheckStreaming() {
  if (!m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

// Taking m_csReceive makes the end of stream wait for a Receive in progress, so it cannot overtake
// data. If CheckStreaming gives something other than S_OK, S_FALSE included, that is returned and
// the call is not passed on.
STDMETHODIMP CTransformInputPin::EndOfStream() {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr == S_OK) hr = m_pTransformFilter->EndOfStream();
  return hr;
}

// m_csReceive is not taken, because a Receive blocked downstream would hold it and the flush is
// what frees that Receive. The pin starts flushing before downstream is told, so it refuses new
// samples first.
STDMETHODIMP CTransformInputPin::BeginFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

// The reverse order of BeginFlush: downstream leaves the flush before this pin accepts samples
// again.
STDMETHODIMP CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// The lock is held until the filter has finished with the sample, which keeps samples in order.
// The base Receive must come first, as it fills the SampleProps that the filter reads.
STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample) {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr == S_OK) hr = m_pTransformFilter->Receive(pSample);
  return hr;
}

// ---- CTransformOutputPin

CTransformOutputPin::CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

CTransformOutputPin::~CTransformOutputPin() {
  // The stored reference is on the inner unknown; a plain Release would be passed on to the pin.
  if (m_pPosition) m_pPosition->NonDelegatingRelease();
}

// Creates the seeking pass-through at the first request, under the lock so that two threads do not
// create one each. It gets the input pin, so seeking calls on the output go on to the filter
// upstream.
STDMETHODIMP CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) {
    CAutoLock lock(m_pLock);
    if (!m_pPosition) {
      HRESULT hr = S_OK;
      auto* pass = new (std::nothrow) CPosPassThru("Transform pass-through", static_cast<IPin*>(this), &hr,
                                                   static_cast<IPin*>(m_pTransformFilter->m_pInput));
      if (!pass) return E_OUTOFMEMORY;
      // The pass-through is aggregated in the pin: its inner unknown is kept here.
      pass->NonDelegatingAddRef();
      if (FAILED(hr)) {
        pass->NonDelegatingRelease();
        return hr;
      }
      m_pPosition = pass;
    }
    // The inner query is needed, since a delegating one would come back to this pin and ask again
    // without end.
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTransformOutputPin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  static const char16_t kId[] = u"Out";
  *Id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kId));
  if (!*Id) return E_OUTOFMEMORY;
  std::copy(kId, kId + sizeof kId / sizeof kId[0], *Id);
  return S_OK;
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
  // The output cannot be typed before the input is.
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* pmtOut) {
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&m_pTransformFilter->m_pInput->CurrentMediaType(), pmtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmtOut) {
  HRESULT hr = CBasePin::SetMediaType(pmtOut);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmtOut);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

// ---- CTransformFilter

CTransformFilter::CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

// Makes both pins at the first call. If the second fails the first is deleted, which keeps the
// rule that a non-null m_pInput means a non-null m_pOutput; Stop and Pause test m_pInput and then
// use m_pOutput.
CBasePin* CTransformFilter::GetPin(int n) {
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin("Transform input pin", this, &hr, u"XForm In");
    if (!m_pInput) return nullptr;
    m_pOutput = new (std::nothrow) CTransformOutputPin("Transform output pin", this, &hr, u"XForm Out");
    if (!m_pOutput) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

STDMETHODIMP CTransformFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!Id || !ppPin) return E_POINTER;
  std::u16string id(Id);
  // The pins answer to their ids as well as to their names.
  if (id == u"In") {
    *ppPin = GetPin(0);
  } else if (id == u"Out") {
    *ppPin = GetPin(1);
  } else {
    return CBaseFilter::FindPin(Id, ppPin);
  }
  if (!*ppPin) return VFW_E_NOT_FOUND;
  (*ppPin)->AddRef();
  return S_OK;
}

STDMETHODIMP CTransformFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return S_OK;
  }
  // The input goes inactive first so that no new Receive starts; then wait for the one in progress.
  m_pInput->Inactive();
  CAutoLock lock2(&m_csReceive);
  m_pOutput->Inactive();
  HRESULT hr = StopStreaming();
  // If StopStreaming fails, the state stays as it was and a later Stop runs these steps again.
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
  }
  return hr;
}

STDMETHODIMP CTransformFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) {
    // nothing to do
  } else if (!m_pInput || !m_pInput->IsConnected()) {
    // Without an input no data will come, so downstream is told that the stream has ended, once
    // until Stop clears the flag.
    if (m_pOutput && !m_bEOSDelivered && m_pOutput->IsConnected()) {
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    // Streaming is started when coming from stopped, as a running filter has already started it.
    // It has to succeed before the base Pause activates the pins and samples can arrive.
    if (m_State == State_Stopped) {
      CAutoLock lock2(&m_csReceive);
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  }
  m_bSampleSkipped = FALSE;
  m_bQualityChanged = FALSE;
  return hr;
}

// A derived class has to replace this or Receive, or media samples fail with this error.
HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }

// Gets an output buffer and gives it the input sample's times and flags. On success the caller
// owns a reference to it. This runs before Transform, which may therefore change what is set here.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample) {
  if (!ppOutSample) return E_POINTER;
  *ppOutSample = nullptr;
  AM_SAMPLE2_PROPERTIES* const pProps = m_pInput->SampleProps();
  DWORD dwFlags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
  if (!(pProps->dwSampleFlags & AM_SAMPLE_SPLICEPOINT)) dwFlags |= AM_GBF_NOTASYNCPOINT;
  IMediaSample* pOutSample = nullptr;
  // GetDeliveryBuffer gets null for a time the input does not have, so an unset value in pProps is
  // not used.
  HRESULT hr = m_pOutput->GetDeliveryBuffer(
      &pOutSample, (pProps->dwSampleFlags & AM_SAMPLE_TIMEVALID) ? &pProps->tStart : nullptr,
      (pProps->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &pProps->tStop : nullptr, dwFlags);
  if (FAILED(hr)) return hr;
  if (pProps->dwSampleFlags & AM_SAMPLE_TIMEVALID) {
    if (pProps->dwSampleFlags & AM_SAMPLE_STOPVALID) {
      pOutSample->SetTime(&pProps->tStart, &pProps->tStop);
    } else {
      pOutSample->SetTime(&pProps->tStart, nullptr);
    }
  }
  pOutSample->SetSyncPoint((pProps->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? TRUE : FALSE);
  pOutSample->SetPreroll((pProps->dwSampleFlags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
  // A skipped sample before this one makes this one a discontinuity.
  pOutSample->SetDiscontinuity((pProps->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) || m_bSampleSkipped ? TRUE
                                                                                                         : FALSE);
  LONGLONG mediaStart, mediaEnd;
  if (pSample->GetMediaTime(&mediaStart, &mediaEnd) == S_OK) pOutSample->SetMediaTime(&mediaStart, &mediaEnd);
  *ppOutSample = pOutSample;
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
  AM_SAMPLE2_PROPERTIES* const pProps = m_pInput->SampleProps();
  // Streams other than the media stream are passed on as they came, without a transform.
  if (pProps->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->DownstreamInput()->Receive(pSample);
  IMediaSample* pOutSample = nullptr;
  HRESULT hr = InitializeOutputSample(pSample, &pOutSample);
  if (FAILED(hr)) return hr;
  hr = Transform(pSample, pOutSample);
  if (FAILED(hr)) {
    pOutSample->Release();
    return hr;
  }
  if (hr == S_OK) {
    hr = m_pOutput->DownstreamInput()->Receive(pOutSample);
    // Reset after the delivery, because InitializeOutputSample has already marked this sample as a
    // discontinuity for the earlier drop.
    m_bSampleSkipped = FALSE;
  } else {
    // S_FALSE: the transform chose to drop this sample.
    m_bSampleSkipped = TRUE;
    // The event is sent once; Pause clears the flag and allows the next.
    if (!m_bQualityChanged) {
      NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
      m_bQualityChanged = TRUE;
    }
    // A drop must look like success upstream: CSourceStream::ThreadProc, for one, ends its loop on
    // S_FALSE.
    hr = S_OK;
  }
  // This gives up the reference from GetDeliveryBuffer; a sample that downstream has not kept goes
  // back to its allocator.
  pOutSample->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() { return m_pOutput->DeliverEndOfStream(); }
HRESULT CTransformFilter::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }
HRESULT CTransformFilter::EndFlush() { return m_pOutput->DeliverEndFlush(); }
HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (m_pOutput->IsConnected()) return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
  return S_OK;
}
