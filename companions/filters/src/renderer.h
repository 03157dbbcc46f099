// The null renderer: takes any type and drops every sample, paced by the graph's clock when
// there is one. It holds samples back while paused, tells the graph EC_COMPLETE at end of
// stream once running, and records the media time for seeking.
#pragma once

#include <atomic>
#include <mutex>

#include "dshow/streams.h"
#include "paced.h"
#include "standin/filters.h"

class CNullRenderer;

class CNullInputPin : public CBaseInputPin {
 public:
  CNullInputPin(CNullRenderer* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  CNullRenderer* m_renderer;
};

class CNullRenderer : public CPacedFilter, public IAMFilterMiscFlags, public IRendererProbe {
 public:
  CNullRenderer(LPUNKNOWN pUnk, HRESULT* phr);
  ~CNullRenderer() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  STDMETHODIMP SetObserver(CRendererObserver* observer) override;
  STDMETHODIMP_(LONG) SampleCount() override { return m_count.load(); }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

 private:
  friend class CNullInputPin;
  HRESULT Render(IMediaSample* sample);
  void EndOfStream();

  CCritSec m_lock;  // filter state and pins
  CNullInputPin* m_pin;
  CRendererPosPassThru* m_position;
  CAMEvent m_due;  // the clock's advise for the sample waiting in Receive
  std::atomic<bool> m_eos{false};
  std::atomic<bool> m_completeSent{false};
  std::atomic<LONG> m_count{0};
  std::mutex m_observerLock;
  CRendererObserver* m_observer = nullptr;
};
