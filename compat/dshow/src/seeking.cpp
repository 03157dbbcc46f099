/*
 * Answers seeking calls by passing them to the IMediaSeeking of the pin connected to m_pPin.
 * IMediaPosition calls are converted between seconds and 100 ns units and go through the same
 * seeking methods. A position query first asks GetMediaTime, which fails in CPosPassThru and so
 * leaves the answer to the peer. CRendererPosPassThru answers it with the times last given to
 * RegisterMediaTime, which are guarded by m_PositionLock and void after ResetMediaTime.
 */
#include "dshow/seeking.h"

CPosPassThru::CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CUnknown(pName, pUnk, phr), m_pPin(pPin) {
  if (!pPin && phr) *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// On success the caller owns one reference to *ppMS and must release it. A missing connection and
// a peer without seeking both come back as E_NOTIMPL.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppMS) {
  *ppMS = nullptr;
  IPin* pConnected = nullptr;
  HRESULT hr = m_pPin->ConnectedTo(&pConnected);
  if (FAILED(hr)) return E_NOTIMPL;
  hr = pConnected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ppMS));
  pConnected->Release();
  return FAILED(hr) ? E_NOTIMPL : S_OK;
}

HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*) { return E_FAIL; }

// Each call goes to the upstream peer as it is.
#define VXL_PASS_TO_PEER(call)       \
  IMediaSeeking* pMS = nullptr;      \
  HRESULT hr = GetPeerSeeking(&pMS); \
  if (FAILED(hr)) return hr;         \
  hr = pMS->call;                    \
  pMS->Release();                    \
  return hr

// The macro declares pMS and hr and ends in a return, so it has to be the last statement of a body
// that has no hr of its own at that level.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* p) { VXL_PASS_TO_PEER(GetCapabilities(p)); }
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* p) { VXL_PASS_TO_PEER(CheckCapabilities(p)); }
STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* p) { VXL_PASS_TO_PEER(IsFormatSupported(p)); }
STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* p) { VXL_PASS_TO_PEER(QueryPreferredFormat(p)); }
STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* p) { VXL_PASS_TO_PEER(GetTimeFormat(p)); }
STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* p) { VXL_PASS_TO_PEER(IsUsingTimeFormat(p)); }
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* p) { VXL_PASS_TO_PEER(SetTimeFormat(p)); }
STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* p) { VXL_PASS_TO_PEER(GetDuration(p)); }
STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* p) { VXL_PASS_TO_PEER(GetStopPosition(p)); }
STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat) {
  VXL_PASS_TO_PEER(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  VXL_PASS_TO_PEER(SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags));
}
STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* a, LONGLONG* b) { VXL_PASS_TO_PEER(GetAvailable(a, b)); }
STDMETHODIMP CPosPassThru::SetRate(double r) { VXL_PASS_TO_PEER(SetRate(r)); }
STDMETHODIMP CPosPassThru::GetRate(double* r) { VXL_PASS_TO_PEER(GetRate(r)); }
STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* p) { VXL_PASS_TO_PEER(GetPreroll(p)); }

STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  LONGLONG start = 0;
  if (SUCCEEDED(GetMediaTime(&start, nullptr))) {
    *pCurrent = start;
    return S_OK;
  }
  VXL_PASS_TO_PEER(GetCurrentPosition(pCurrent));
}

// With a media time at hand the current position comes from here, while the stop still comes from
// the peer. *pCurrent is written even if the stop query fails and its error is returned.
STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  LONGLONG start = 0;
  if (pCurrent && SUCCEEDED(GetMediaTime(&start, nullptr))) {
    HRESULT hr = GetStopPosition(pStop);
    *pCurrent = start;
    return hr;
  }
  VXL_PASS_TO_PEER(GetPositions(pCurrent, pStop));
}

#undef VXL_PASS_TO_PEER

namespace {
constexpr double kUnits = 10000000.0;
// 1.5 seconds becomes 15000000; the cast cuts a fraction of a unit off toward zero.
LONGLONG ToUnits(REFTIME t) { return static_cast<LONGLONG>(t * kUnits); }

// IMediaPosition's answer in seconds from the IMediaSeeking getter `get` (100 ns units).
template <class Get>
HRESULT InSeconds(REFTIME* p, Get get) {
  if (!p) return E_POINTER;
  LONGLONG units = 0;
  const HRESULT hr = get(&units);
  // 25000000 units give 2.5. On failure *p keeps its old value.
  if (SUCCEEDED(hr)) *p = units / kUnits;
  return hr;
}

// The same for the two capability questions: OATRUE (-1) or OAFALSE (0).
HRESULT CanSeek(LONG* p, DWORD capability, IMediaSeeking* seeking) {
  // CheckCapabilities may change its argument, so it gets the by-value copy. S_OK alone means yes:
  // S_FALSE or an error, such as having no peer, is reported as OAFALSE with a result of S_OK.
  if (!p) return E_POINTER;
  *p = seeking->CheckCapabilities(&capability) == S_OK ? -1 : 0;
  return S_OK;
}
}  // namespace

STDMETHODIMP CPosPassThru::get_Duration(REFTIME* p) {
  return InSeconds(p, [this](LONGLONG* units) { return GetDuration(units); });
}
STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME t) {
  LONGLONG pos = ToUnits(t);
  // The null stop goes with AM_SEEKING_NoPositioning, which leaves the stop position as it is.
  return SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}
STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* p) {
  return InSeconds(p, [this](LONGLONG* units) { return GetCurrentPosition(units); });
}
STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* p) {
  return InSeconds(p, [this](LONGLONG* units) { return GetStopPosition(units); });
}
STDMETHODIMP CPosPassThru::put_StopTime(REFTIME t) {
  LONGLONG stop = ToUnits(t);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning);
}
STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* p) {
  return InSeconds(p, [this](LONGLONG* units) { return GetPreroll(units); });
}
STDMETHODIMP CPosPassThru::CanSeekForward(LONG* p) { return CanSeek(p, AM_SEEKING_CanSeekForwards, this); }
STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* p) { return CanSeek(p, AM_SEEKING_CanSeekBackwards, this); }

CRendererPosPassThru::CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CPosPassThru(pName, pUnk, phr, pPin) {}

// A sample with no time stamp gives E_FAIL and leaves the earlier position in force; one with just
// a start passes, as VFW_S_NO_STOP_TIME is a success code.
HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* pMediaSample) {
  if (!pMediaSample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(pMediaSample->GetTime(&start, &stop))) return E_FAIL;
  return RegisterMediaTime(start, stop);
}

HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime) {
  std::lock_guard<std::mutex> lock(m_PositionLock);
  m_StartMedia = StartTime;
  m_EndMedia = EndTime;
  m_bReset = FALSE;
  return S_OK;
}

HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) {
  std::lock_guard<std::mutex> lock(m_PositionLock);
  if (m_bReset) return E_FAIL;
  if (pStartTime) *pStartTime = m_StartMedia;
  if (pEndTime) *pEndTime = m_EndMedia;
  return S_OK;
}

HRESULT CRendererPosPassThru::ResetMediaTime() {
  std::lock_guard<std::mutex> lock(m_PositionLock);
  m_StartMedia = 0;
  m_EndMedia = 0;
  m_bReset = TRUE;
  return S_OK;
}

// Moves the reported position to the end, since GetCurrentPosition reads m_StartMedia: after a
// last sample of 90 to 100 it becomes 100. If nothing has been registered since the reset, the
// stop position from the peer is used.
HRESULT CRendererPosPassThru::EOS() {
  {
    // At the end the position is the end of the last sample rendered, in the segment's time.
    std::lock_guard<std::mutex> lock(m_PositionLock);
    if (!m_bReset) {
      m_StartMedia = m_EndMedia;
      return S_OK;
    }
  }
  // Asked for without the lock, because the call leaves this object and m_PositionLock is a
  // std::mutex, which a thread cannot take twice.
  LONGLONG stop = 0;
  HRESULT hr = GetStopPosition(&stop);
  std::lock_guard<std::mutex> lock(m_PositionLock);
  if (SUCCEEDED(hr)) {
    m_StartMedia = stop;
    m_EndMedia = stop;
    m_bReset = FALSE;
  }
  // A failed stop query leaves the times as they were and is not reported.
  return S_OK;
}
