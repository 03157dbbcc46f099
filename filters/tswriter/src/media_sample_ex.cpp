/*
 * Media samples here carry a second pair of 64-bit times with a timescale of their own, reached
 * through IMediaSampleEx beside the usual sample interface. CMemAllocatorEx fills its pool with
 * such samples, and CreateMemAllocatorEx hands that allocator out as a plain IMemAllocator. A
 * receiver asks a sample for IMediaSampleEx and falls back to the ordinary times when the query
 * fails.
 */
#include "tswriter/media_sample_ex.h"

#include <cstdint>
#include <new>

CMediaSampleEx::CMediaSampleEx(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer, LONG length)
    : CMediaSample(pName, pAllocator, phr, pBuffer, length) {}

STDMETHODIMP CMediaSampleEx::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IMediaSampleEx) {
    *ppv = static_cast<IMediaSampleEx*>(this);
    AddRef();
    return S_OK;
  }
  return CMediaSample::QueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CMediaSampleEx::AddRef() { return CMediaSample::AddRef(); }
STDMETHODIMP_(ULONG) CMediaSampleEx::Release() { return CMediaSample::Release(); }

STDMETHODIMP CMediaSampleEx::SetTimeEx(const int64_t* pStart, const int64_t* pStop, int32_t timescale) {
  m_timescale = timescale;
  m_tStartEx = pStart != nullptr ? *pStart : 0;
  m_tStopEx = pStop != nullptr ? *pStop : 0;
  return S_OK;
}

STDMETHODIMP CMediaSampleEx::GetTimeEx(int64_t* pStart, int64_t* pStop, int32_t* pTimescale) {
  if (pStart != nullptr) *pStart = m_tStartEx;
  if (pStop != nullptr) *pStop = m_tStopEx;
  if (pTimescale != nullptr) *pTimescale = m_timescale;
  return S_OK;
}

CMemAllocatorEx::CMemAllocatorEx(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr) : CMemAllocator(pName, pUnk, phr) {}

CMemAllocatorEx::~CMemAllocatorEx() = default;

// The memory allocator's Alloc with CMediaSampleEx as the sample class.
HRESULT CMemAllocatorEx::Alloc() {
  CAutoLock lock(this);
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // S_FALSE from the base means the pool already fits the requested properties, so the existing
  // block and samples are kept.
  if (hr == S_FALSE) return S_OK;
  if (m_pBuffer != nullptr) ReallyFree();
  if (m_lSize < 0 || m_lPrefix < 0 || m_lCount < 0) return E_OUTOFMEMORY;
  int64_t aligned = int64_t{m_lSize} + m_lPrefix;
  // Rounds the stride up so that successive blocks keep the alignment: size 1000 with prefix 4 and
  // alignment 16 gives 1004, then 1008. The sum is 64-bit, so the limit check below sees the true
  // total.
  if (m_lAlignment > 1) aligned = (aligned + m_lAlignment - 1) / m_lAlignment * m_lAlignment;
  if (aligned > INT32_MAX || aligned * m_lCount > INT32_MAX) return E_OUTOFMEMORY;
  m_pBuffer = AllocBlock(static_cast<size_t>(aligned * m_lCount));
  if (m_pBuffer == nullptr) return E_OUTOFMEMORY;
  BYTE* next = m_pBuffer;
  for (LONG i = 0; i < m_lCount; ++i, next += aligned) {
    HRESULT sampleResult = S_OK;
    auto* sample = new (std::nothrow)
        CMediaSampleEx("Default memory media sample", this, &sampleResult, next + m_lPrefix, m_lSize);
    if (sample == nullptr) return E_OUTOFMEMORY;
    m_lFree.Add(sample);
    ++m_lAllocated;
  }
  m_bChanged = FALSE;
  return S_OK;
}

HRESULT CreateMemAllocatorEx(IMemAllocator** ppAllocator) {
  if (ppAllocator == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  auto* allocator = new (std::nothrow) CMemAllocatorEx("MemoryAllocatorEx", nullptr, &hr);
  if (allocator == nullptr) return E_OUTOFMEMORY;
  // The query takes the caller's reference, so on success the caller owns the allocator; on
  // failure nobody holds it and it is deleted directly.
  hr = allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
  if (FAILED(hr)) {
    delete allocator;
    return E_UNEXPECTED;
  }
  return S_OK;
}
