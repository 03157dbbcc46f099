#include "dshow/source.h"

CSource::CSource(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid) : CBaseFilter(pName, pUnk, &m_cStateLock, clsid) {}

CSource::~CSource() {
  for (auto* p : m_paStreams) delete p;
}

int CSource::GetPinCount() {
  CAutoLock lock(&m_cStateLock);
  return static_cast<int>(m_paStreams.size());
}

CBasePin* CSource::GetPin(int n) {
  CAutoLock lock(&m_cStateLock);
  if (n < 0 || n >= static_cast<int>(m_paStreams.size())) return nullptr;
  return m_paStreams[n];
}

void CSource::AddPin(CSourceStream* pin) {
  CAutoLock lock(&m_cStateLock);
  m_paStreams.push_back(pin);
  IncrementPinVersion();
}

CSourceStream::CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pFilter, LPCWSTR pPinName)
    : CBaseOutputPin(pObjectName, pFilter, pFilter->pStateLock(), phr, pPinName), m_pSourceFilter(pFilter) {}

CSourceStream::~CSourceStream() { StopThread(); }

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
  for (int i = 0;; ++i) {
    CMediaType mt;
    if (GetMediaType(i, &mt) != S_OK) return E_FAIL;
    if (mt == *pMediaType) return S_OK;
  }
}

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pLock);
  if (m_pSourceFilter->IsActive()) return S_FALSE;  // already running its thread
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  return StartThread();
}

HRESULT CSourceStream::Inactive() {
  m_stop = true;  // a failing delivery from here on is the stop, not an error
  // The allocator is decommitted first so that a thread waiting for a buffer wakes and ends.
  HRESULT hr = CBaseOutputPin::Inactive();
  StopThread();
  return hr;
}

HRESULT CSourceStream::StartThread() {
  CAutoLock lock(&m_threadLock);
  if (m_thread.joinable()) return S_OK;
  if (m_pAllocator) {
    HRESULT hr = m_pAllocator->Commit();
    if (FAILED(hr)) return hr;
  }
  m_stop = false;
  try {
    m_thread = std::thread([this] { ThreadProc(); });
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CSourceStream::StopThread() {
  CAutoLock lock(&m_threadLock);
  if (!m_thread.joinable()) return;
  m_stop = true;
  if (m_pAllocator) m_pAllocator->Decommit();
  m_thread.join();
}

void CSourceStream::ThreadProc() {
  HRESULT hr = OnThreadStartPlay();
  if (FAILED(hr)) {
    m_pSourceFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
    return;
  }
  while (!m_stop) {
    IMediaSample* pSample = nullptr;
    hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr)) return;  // decommitted: the filter is stopping or seeking
    hr = FillBuffer(pSample);
    if (hr == S_OK) {
      hr = Deliver(pSample);
      pSample->Release();
      if (hr == S_OK) continue;
      // S_FALSE: downstream is flushing or wants no more; a failure ends the stream with an error.
      if (FAILED(hr) && !m_stop) m_pSourceFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
      return;
    }
    pSample->Release();
    if (FAILED(hr)) m_pSourceFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
    if (!m_stop) DeliverEndOfStream();
    return;
  }
}
