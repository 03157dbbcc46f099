/*
 * Turns what arrives on a writer's input pins into calls on its Sink, and keeps the pin list, the
 * seeking pass-through and the figures a writer reports. A sample passes the base class's checks
 * before WriteSample sees it. CWriterInputs owns its pins and works under the filter's lock, while
 * CRateMeter and CStreamsPosition take no lock of their own.
 */
#include "writerinput.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "avtypes.h"

CWriterInputPin::CWriterInputPin(CBaseFilter* filter, CCritSec* lock, Sink* sink, HRESULT* phr, LPCWSTR name, int index)
    : CBaseInputPin("writer input", filter, lock, phr, name), m_sink(sink), m_index(index) {}

HRESULT CWriterInputPin::CheckMediaType(const CMediaType* pmt) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return E_OUTOFMEMORY;
  // The conversion itself is the test; its result is thrown away.
  bool ok = CodecParametersFromMediaType(*pmt, par);
  avcodec_parameters_free(&par);
  return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CWriterInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (SUCCEEDED(hr)) m_sink->InputConnected();
  return hr;
}

STDMETHODIMP CWriterInputPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_sink->WriteSample(this, pSample);
}

STDMETHODIMP CWriterInputPin::EndOfStream() {
  // An end of stream that arrives during a flush or after a stop does not count as the input's
  // end.
  if (IsFlushing() || IsStopped()) return S_OK;
  m_sink->InputEnded(this);
  return S_OK;
}

STDMETHODIMP CWriterInputPin::BeginFlush() {
  // New samples are refused before the sink releases the waiting ones, so none can start to wait
  // in between. EndFlush undoes the two in reverse order.
  const HRESULT hr = CBaseInputPin::BeginFlush();
  m_sink->Flushing(true);
  return hr;
}

STDMETHODIMP CWriterInputPin::EndFlush() {
  m_sink->Flushing(false);
  return CBaseInputPin::EndFlush();
}

CWriterInputs::CWriterInputs(CBaseFilter* filter, CCritSec* lock, CWriterInputPin::Sink* sink, HRESULT* phr)
    : m_filter(filter), m_lock(lock), m_sink(sink) {
  m_pins.push_back(new CWriterInputPin(filter, lock, sink, phr, u"Input 0", 0));
}

CWriterInputs::~CWriterInputs() {
  delete m_position;
  for (auto* p : m_pins) delete p;
}

int CWriterInputs::Count() {
  CAutoLock hold(m_lock);
  return static_cast<int>(m_pins.size());
}

CBasePin* CWriterInputs::Pin(int n) {
  CAutoLock hold(m_lock);
  return n >= 0 && n < static_cast<int>(m_pins.size()) ? m_pins[n] : nullptr;
}

bool CWriterInputs::AddIfNoneFree() {
  for (auto* p : m_pins) {
    if (!p->IsConnected()) return false;
  }
  // The index is also the number in the name: the second pin is "Input 1".
  const int n = static_cast<int>(m_pins.size());
  const std::string digits = std::to_string(n);
  const std::u16string name = u"Input " + std::u16string(digits.begin(), digits.end());
  HRESULT hr = S_OK;
  m_pins.push_back(new CWriterInputPin(m_filter, m_lock, m_sink, &hr, name.c_str(), n));
  return true;
}

HRESULT CWriterInputs::QueryPosition(LPUNKNOWN owner, REFIID riid, void** ppv) {
  CAutoLock hold(m_lock);
  if (!m_position) {
    HRESULT hr = S_OK;
    auto* position = new (std::nothrow) CRendererPosPassThru("writer position", owner, &hr, m_pins[0]);
    if (!position) return E_OUTOFMEMORY;
    // A failed object is not kept, so the next query tries again.
    if (FAILED(hr)) {
      delete position;
      return E_NOINTERFACE;
    }
    m_position = position;
  }
  return m_position->NonDelegatingQueryInterface(riid, ppv);
}

void CRateMeter::Add(REFERENCE_TIME start, LONG bytes) {
  // Negative times get a second of their own, as -5 / 10000000 would round to 0 and count towards
  // second 0.
  const int64_t second = start < 0 ? -1 : start / 10000000;
  if (second != m_second) {
    // The figure changes when a sample of another second arrives: 500000 bytes in second 3 read as
    // 4000000 once second 4 begins. Larger totals stop at INT32_MAX.
    if (m_second >= 0) m_bits = static_cast<LONG>(std::min<int64_t>(m_bytes * 8, INT32_MAX));
    m_second = second;
    m_bytes = 0;
  }
  m_bytes += bytes;
}

void CStreamsPosition::Reset(size_t streams) { m_last.assign(streams, INT64_MIN); }

// With two streams, Add(0, 100) gives 100, Add(1, 40) gives 40 and Add(0, 140) still gives 40.
// After End(1), Add(0, 180) gives 180.
REFERENCE_TIME CStreamsPosition::Add(size_t stream, REFERENCE_TIME start) {
  if (stream >= m_last.size()) m_last.resize(stream + 1, INT64_MIN);
  m_last[stream] = start;
  REFERENCE_TIME least = start;
  for (REFERENCE_TIME t : m_last) {
    if (t != INT64_MIN) least = std::min(least, t);
  }
  return least;
}

void CStreamsPosition::End(size_t stream) {
  if (stream < m_last.size()) m_last[stream] = INT64_MIN;
}
