/*
 * Keeps a pool of reusable media samples and lends them to a stream. SetProperties fixes the
 * layout, Commit allocates it, and GetBuffer hands out a sample whose last Release does not
 * destroy it but puts it back through ReleaseBuffer, waking a waiting GetBuffer. Decommit makes
 * GetBuffer fail, and Free is called once the lent samples are home. The allocator's own lock
 * guards the free list and the commit state, while a sample's fields, apart from its atomic count,
 * are changed without a lock.
 */
#include "dshow/sample.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---- CMediaSample

CMediaSample::CMediaSample(LPCTSTR, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer, LONG length)
    : m_pBuffer(pBuffer), m_cbBuffer(length), m_pAllocator(pAllocator) {
  if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSample || riid == IID_IUnknown) return GetInterface(static_cast<IMediaSample*>(this), ppv);
  if (riid == IID_IMediaSample2) return GetInterface(static_cast<IMediaSample2*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

// The last release clears the flags, type and stream id and returns the sample to its allocator;
// the object itself is deleted later, in ReallyFree. With the flags at 0, GetTime and GetMediaTime
// report the old times as not set.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
  LONG left = m_cRef.fetch_sub(1) - 1;
  if (left == 0) {
    if (m_dwFlags & Sample_TypeChanged) SetMediaType(nullptr);
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = AM_STREAM_MEDIA;
    // May end the allocator and with it this sample: nothing of this object is used afterwards.
    m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(left);
}

// The sample does not own this memory: its destructor frees the media type and not the buffer.
HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
  if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = ptr;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!(m_dwFlags & Sample_StopValid)) {
    if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (pTimeStart) *pTimeStart = m_Start;
    // Without a stop time the end is made up as one unit after the start, so a start of 500 gives
    // 500 to 501. The result is still a success code.
    if (pTimeEnd) *pTimeEnd = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  if (pTimeStart) *pTimeStart = m_Start;
  if (pTimeEnd) *pTimeEnd = m_End;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd) {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetSyncPoint(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_SyncPoint) : (m_dwFlags & ~Sample_SyncPoint);
  return S_OK;
}
STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetPreroll(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_Preroll) : (m_dwFlags & ~Sample_Preroll);
  return S_OK;
}
STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_Discontinuity) : (m_dwFlags & ~Sample_Discontinuity);
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG len) {
  if (len < 0 || len > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = len;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) {
    *ppMediaType = nullptr;
    return S_FALSE;
  }
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  if (!pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return S_OK;
  }
  m_pMediaType = CreateMediaType(pMediaType);
  if (!m_pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  if (pTimeStart) *pTimeStart = m_MediaStart;
  if (pTimeEnd) *pTimeEnd = m_MediaStart + m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  if (!pTimeEnd) return E_POINTER;
  m_MediaStart = *pTimeStart;
  // m_MediaEnd holds the length and not the end: 100 to 130 is stored as 100 and 30, and
  // GetMediaTime adds them again.
  m_MediaEnd = static_cast<LONG>(*pTimeEnd - *pTimeStart);
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
  if (cbProperties == 0) return S_OK;
  if (!pbProperties) return E_POINTER;
  AM_SAMPLE2_PROPERTIES props{};
  props.cbData = sizeof props;
  props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
  props.dwSampleFlags = m_dwFlags & ~Sample_MediaTimeValid;
  props.lActual = m_lActual;
  props.tStart = m_Start;
  props.tStop = m_End;
  props.dwStreamId = m_dwStreamId;
  // This is the sample's own type and not a copy, so the caller must not free it or keep it past
  // the sample's release.
  props.pMediaType = (m_dwFlags & Sample_TypeChanged) ? m_pMediaType : nullptr;
  props.pbBuffer = m_pBuffer;
  props.cbBuffer = m_cbBuffer;
  std::memcpy(pbProperties, &props, cbProperties < sizeof props ? cbProperties : sizeof props);
  return S_OK;
}

// Applies the fields before pbBuffer, which is why at least that much is required; the buffer
// pointer and size are ignored. The length check and the type copy come before the other writes,
// so a failure there leaves the remaining fields unchanged.
STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
  if (cbProperties < offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer)) return E_INVALIDARG;
  if (!pbProperties) return E_POINTER;
  AM_SAMPLE2_PROPERTIES props{};
  std::memcpy(&props, pbProperties, cbProperties < sizeof props ? cbProperties : sizeof props);
  if (props.lActual < 0 || props.lActual > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  if (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    HRESULT hr = SetMediaType(props.pMediaType);
    if (FAILED(hr)) return hr;
  }
  m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
  // Sample_MediaTimeValid is kept because GetProperties hides it from the caller, and
  // Sample_TypeChanged because SetMediaType has just settled it or an earlier type is still
  // attached.
  m_dwFlags = (props.dwSampleFlags & Sample_ValidFlags) | (m_dwFlags & (Sample_MediaTimeValid | Sample_TypeChanged));
  m_lActual = props.lActual;
  m_Start = props.tStart;
  m_End = props.tStop;
  m_dwStreamId = props.dwStreamId;
  return S_OK;
}

// ---- CBaseAllocator

void CBaseAllocator::CSampleList::Add(CMediaSample* pSample) {
  // The link is in the sample itself, so a sample can be on one list at a time.
  pSample->m_pNext = m_List;
  m_List = pSample;
  ++m_nOnList;
}

CMediaSample* CBaseAllocator::CSampleList::RemoveHead() {
  CMediaSample* p = m_List;
  if (p) {
    m_List = p->m_pNext;
    p->m_pNext = nullptr;
    --m_nOnList;
  }
  return p;
}

void CBaseAllocator::CSampleList::Remove(CMediaSample* pSample) {
  // pp points at the link that leads to the current sample, so unlinking the head and unlinking a
  // later sample are the same step; a sample not on the list changes nothing.
  CMediaSample** pp = &m_List;
  while (*pp && *pp != pSample) pp = &(*pp)->m_pNext;
  if (*pp) {
    *pp = pSample->m_pNext;
    pSample->m_pNext = nullptr;
    --m_nOnList;
  }
}

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL, BOOL) : CUnknown(pName, pUnk, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  CAutoLock lock(this);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // Buffers still out from before a decommit keep their old size.
  if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0 || pRequest->cbAlign < 0) {
    return E_INVALIDARG;
  }
  *pActual = *pRequest;
  m_lSize = pRequest->cbBuffer;
  m_lCount = pRequest->cBuffers;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (!pProps) return E_POINTER;
  CAutoLock lock(this);
  pProps->cBuffers = m_lCount;
  pProps->cbBuffer = m_lSize;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

// Tells a derived Alloc whether it has work to do: S_OK means allocate, S_FALSE means the
// properties have not changed since the last allocation.
HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  if (!m_bChanged) return S_FALSE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(this);
  if (m_bCommitted) return S_OK;
  // Clearing this keeps samples still out from an earlier Decommit from triggering Free when they
  // return to a pool in use again.
  m_bDecommitInProgress = FALSE;
  // Buffers from before a decommit that are still out are reused as they are.
  if (m_lAllocated == 0 || m_bChanged) {
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
  }
  m_bCommitted = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  CAutoLock lock(this);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = FALSE;
  // With 4 allocated and 3 free, one sample is still in use, so Free is left to the ReleaseBuffer
  // call that brings the free count to 4.
  if (m_lFree.GetCount() < m_lAllocated) {
    m_bDecommitInProgress = TRUE;
  } else {
    m_bDecommitInProgress = FALSE;
    Free();
  }
  // Waiters in GetBuffer see the decommit and fail.
  m_freeCond.notify_all();
  return S_OK;
}

// The two time arguments are ignored. The loop checks the commit state and the list again after
// each wake, since a wake may come from Decommit or another thread may have taken the buffer
// first.
STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* pSample = nullptr;
  {
    std::unique_lock<CCritSec> lock(*this);
    for (;;) {
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      pSample = m_lFree.RemoveHead();
      if (pSample) break;
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      ++m_lWaiting;
      m_freeCond.wait(lock);
      --m_lWaiting;
    }
    pSample->m_cRef.store(1);
  }
  // The allocator lives while a sample is out; ReleaseBuffer drops this reference.
  AddRef();
  *ppBuffer = pSample;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (!pBuffer) return E_POINTER;
  {
    CAutoLock lock(this);
    m_lFree.Add(static_cast<CMediaSample*>(pBuffer));
    m_freeCond.notify_one();
    if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
      m_bDecommitInProgress = FALSE;
      Free();
    }
  }
  // This drops the reference taken in GetBuffer and may delete the allocator, so the block above
  // must have released the lock first.
  Release();
  return S_OK;
}

// ---- CMemAllocator

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr) : CBaseAllocator(pName, pUnk, phr) {}

// ReallyFree is needed because Free does nothing here. Each sample that is out holds a reference
// on the allocator, so none is out by now.
CMemAllocator::~CMemAllocator() { ReallyFree(); }

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new (std::nothrow) CMemAllocator("CMemAllocator", pUnk, phr);
}

// Works on a copy so that the caller's request is not altered. In the power-of-two test 16 & 15 is
// 0 and passes, while 12 & 11 is 8 and fails.
STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  ALLOCATOR_PROPERTIES req = *pRequest;
  if (req.cbAlign == 0) req.cbAlign = 1;
  // Alignment must be a power of two.
  if (req.cbAlign < 0 || (req.cbAlign & (req.cbAlign - 1)) != 0) return VFW_E_BADALIGN;
  return CBaseAllocator::SetProperties(&req, pActual);
}

BYTE* CMemAllocator::AllocBlock(size_t bytes) { return static_cast<BYTE*>(std::malloc(bytes ? bytes : 1)); }
void CMemAllocator::FreeBlock(BYTE* block) { std::free(block); }

// Makes one block and cuts it into m_lCount samples. Commit already holds the lock when it calls
// this, so the lock must be recursive.
HRESULT CMemAllocator::Alloc() {
  CAutoLock lock(this);
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) return S_OK;
  if (m_pBuffer) ReallyFree();
  if (m_lSize < 0 || m_lPrefix < 0 || m_lCount < 0) return E_OUTOFMEMORY;
  int64_t aligned = int64_t(m_lSize) + m_lPrefix;
  if (m_lAlignment > 1) {
    // Rounds the stride up to the alignment: 1000 bytes plus a prefix of 10 at alignment 16 gives
    // 1010, then 1024.
    aligned = (aligned + m_lAlignment - 1) / m_lAlignment * m_lAlignment;
  }
  // The stride is tested first, which keeps the product of two 32-bit values inside int64_t.
  if (aligned > INT32_MAX || aligned * m_lCount > INT32_MAX) return E_OUTOFMEMORY;
  m_pBuffer = AllocBlock(static_cast<size_t>(aligned * m_lCount));
  if (!m_pBuffer) return E_OUTOFMEMORY;
  BYTE* next = m_pBuffer;
  for (LONG i = 0; i < m_lCount; ++i, next += aligned) {
    HRESULT shr = S_OK;
    auto* sample =
        new (std::nothrow) CMediaSample("Default memory media sample", this, &shr, next + m_lPrefix, m_lSize);
    if (!sample) return E_OUTOFMEMORY;
    m_lFree.Add(sample);
    ++m_lAllocated;
  }
  // Cleared once the set is complete. After a failure part way it stays TRUE, so the next Commit
  // comes here again and ReallyFree removes the partial set.
  m_bChanged = FALSE;
  return S_OK;
}

// Keeps the memory over a decommit, so that a Commit with unchanged properties can lend the same
// samples again.
void CMemAllocator::Free() {}

// Deletes the samples on the free list, so they must be home before the block goes; SetProperties
// ensures that for a new layout by refusing while buffers are out.
void CMemAllocator::ReallyFree() {
  CAutoLock lock(this);
  while (CMediaSample* s = m_lFree.RemoveHead()) {
    delete s;
    --m_lAllocated;
  }
  FreeBlock(m_pBuffer);
  m_pBuffer = nullptr;
}
