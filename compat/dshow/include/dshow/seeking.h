// Seeking that passes upstream: a filter or output pin answers IMediaSeeking by asking the pin
// connected to its input. The renderer variant also records the media time of the samples it
// renders, which becomes the current position.
#pragma once

#include <mutex>

#include "dshow/interfaces.h"

class CPosPassThru : public CUnknown, public IMediaSeeking, public IMediaPosition {
 public:
  // pPin is the input pin whose upstream peer answers; E_POINTER in *phr for null.
  CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  DECLARE_IMEDIASEEKING

  // IMediaPosition: the same positions in seconds, through this object's IMediaSeeking.
  STDMETHODIMP get_Duration(REFTIME* plength) override;
  STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
  STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
  STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
  STDMETHODIMP put_StopTime(REFTIME llTime) override;
  STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
  STDMETHODIMP put_PrerollTime(REFTIME) override { return E_NOTIMPL; }
  STDMETHODIMP put_Rate(double dRate) override { return SetRate(dRate); }
  STDMETHODIMP get_Rate(double* pdRate) override { return GetRate(pdRate); }
  STDMETHODIMP CanSeekForward(LONG* p) override;
  STDMETHODIMP CanSeekBackward(LONG* p) override;

 protected:
  // The upstream peer's IMediaSeeking with one reference; E_NOTIMPL when there is none.
  HRESULT GetPeerSeeking(IMediaSeeking** ppMS);
  // The media time the filter itself knows; E_FAIL by default (then the peer is asked).
  virtual HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime);

 private:
  IPin* m_pPin;
};

class CRendererPosPassThru : public CPosPassThru {
 public:
  CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);

  // Records the start and stop of the sample being rendered as the current media time.
  HRESULT RegisterMediaTime(IMediaSample* pMediaSample);
  HRESULT RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime);
  HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) override;
  HRESULT ResetMediaTime();
  // At end of stream the current position is the end of the last sample rendered (the stop
  // position when none was).
  HRESULT EOS();

 private:
  std::mutex m_PositionLock;
  LONGLONG m_StartMedia = 0;
  LONGLONG m_EndMedia = 0;
  BOOL m_bReset = TRUE;
};
