// Media samples that carry, beside the 100 ns sample time, a start and stop time in a stated
// timescale. The TS writer's input pins lend them out; encoder filters stamp them.
#pragma once

#include "dshow/sample.h"

// {5C4B73E4-DBF8-4146-A6F6-8D0F30FA4C41}
DEFINE_GUID(IID_IMediaSampleEx, 0x5C4B73E4, 0xDBF8, 0x4146, 0xA6, 0xF6, 0x8D, 0x0F, 0x30, 0xFA, 0x4C, 0x41);

struct IMediaSampleEx : IUnknown {
  // Stores the timescale and the times given (0 for a null pointer). S_OK always.
  STDMETHOD(SetTimeEx)(const int64_t* pStart, const int64_t* pStop, int32_t timescale) PURE;
  // Writes the stored values through each non-null pointer. S_OK always.
  STDMETHOD(GetTimeEx)(int64_t* pStart, int64_t* pStop, int32_t* pTimescale) PURE;

 protected:
  ~IMediaSampleEx() = default;
};
VXL_INTERFACE_IID(IMediaSampleEx, IID_IMediaSampleEx);

class CMediaSampleEx : public CMediaSample, public IMediaSampleEx {
 public:
  CMediaSampleEx(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer, LONG length);

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP SetTimeEx(const int64_t* pStart, const int64_t* pStop, int32_t timescale) override;
  STDMETHODIMP GetTimeEx(int64_t* pStart, int64_t* pStop, int32_t* pTimescale) override;

 private:
  int32_t m_timescale = 0;
  int64_t m_tStartEx = 0;
  int64_t m_tStopEx = 0;
};

// A memory allocator whose samples are CMediaSampleEx.
class CMemAllocatorEx : public CMemAllocator {
 public:
  CMemAllocatorEx(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CMemAllocatorEx() override;

 protected:
  HRESULT Alloc() override;
};

// A new CMemAllocatorEx with one reference for the caller: E_POINTER, E_OUTOFMEMORY, or
// E_UNEXPECTED when it does not answer IMemAllocator.
HRESULT CreateMemAllocatorEx(IMemAllocator** ppAllocator);
