// The infinite pin tee: one input, and one more output each time the last free one is
// connected. Every output passes on the input's own samples (read-only, no copy), on the
// upstream streaming thread, one output after the other.
#pragma once

#include <vector>

#include "dshow/streams.h"
#include "standin/filters.h"

class CInfTee;

class CTeeInputPin : public CBaseInputPin {
 public:
  CTeeInputPin(CInfTee* tee, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  IMemAllocator* Allocator() const { return m_pAllocator; }

 private:
  CInfTee* m_tee;
};

class CTeeOutputPin : public CBaseOutputPin {
 public:
  CTeeOutputPin(CInfTee* tee, HRESULT* phr, LPCWSTR name);
  ~CTeeOutputPin() override;
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
  HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return S_OK; }
  // The upstream allocator is committed by its owner.
  HRESULT Active() override { return S_OK; }
  HRESULT Inactive() override { return S_OK; }

 private:
  CInfTee* m_tee;
  CPosPassThru* m_position = nullptr;
};

class CInfTee : public CBaseFilter {
 public:
  CInfTee(LPUNKNOWN pUnk, HRESULT* phr);
  ~CInfTee() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

 private:
  friend class CTeeInputPin;
  friend class CTeeOutputPin;
  std::vector<CTeeOutputPin*> ConnectedOutputs();
  void AddOutputIfNoneFree();

  CCritSec m_lock;
  CTeeInputPin* m_input;
  std::vector<CTeeOutputPin*> m_outputs;
};
