/*
 * Passes one incoming stream on to each connected output pin. Samples, flushes, segments and end
 * of stream enter at the input pin, which hands them to a snapshot of the outputs taken by
 * ConnectedOutputs. Type and allocator flow the same way: an output offers and accepts just the
 * input's current type and hands down the input's allocator, so the input has to be connected
 * first. The filter owns its pins, and all of them share m_lock.
 */
#include "tee.h"

#include <new>
#include <string>

#include "factory.h"

CTeeInputPin::CTeeInputPin(CInfTee* tee, HRESULT* phr)
    : CBaseInputPin("tee input", tee, &tee->m_lock, phr, u"Input"), m_tee(tee) {}

// With no output connected the loop has nothing to compare, so any type passes.
HRESULT CTeeInputPin::CheckMediaType(const CMediaType* pmt) {
  // Once an output is connected the type is fixed.
  for (auto* out : m_tee->ConnectedOutputs()) {
    if (!(out->CurrentMediaType() == *pmt)) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

STDMETHODIMP CTeeInputPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // Success codes other than S_OK stop here too, so a sample the base class turned away reaches no
  // branch.
  if (hr != S_OK) return hr;
  auto outputs = m_tee->ConnectedOutputs();
  if (outputs.empty()) return S_OK;
  int failed = 0;
  HRESULT first = S_OK;
  for (auto* out : outputs) {
    HRESULT h = out->Deliver(pSample);
    // Anything but S_OK counts as a refusal, S_FALSE included. With two outputs, one S_FALSE and
    // one S_OK give S_OK; two refusals give upstream the first one's code.
    if (h != S_OK) {
      ++failed;
      if (first == S_OK) first = h;
    }
  }
  // The stream goes on while any branch still takes it.
  return failed == static_cast<int>(outputs.size()) ? first : S_OK;
}

STDMETHODIMP CTeeInputPin::EndOfStream() {
  for (auto* out : m_tee->ConnectedOutputs()) out->DeliverEndOfStream();
  return S_OK;
}

STDMETHODIMP CTeeInputPin::BeginFlush() {
  // The input starts refusing samples before the branches flush; EndFlush goes the other way
  // round, so no new sample reaches a branch that is still flushing.
  CBaseInputPin::BeginFlush();
  for (auto* out : m_tee->ConnectedOutputs()) out->DeliverBeginFlush();
  return S_OK;
}

STDMETHODIMP CTeeInputPin::EndFlush() {
  for (auto* out : m_tee->ConnectedOutputs()) out->DeliverEndFlush();
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTeeInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBaseInputPin::NewSegment(tStart, tStop, dRate);
  for (auto* out : m_tee->ConnectedOutputs()) out->DeliverNewSegment(tStart, tStop, dRate);
  return S_OK;
}

CTeeOutputPin::CTeeOutputPin(CInfTee* tee, HRESULT* phr, LPCWSTR name)
    : CBaseOutputPin("tee output", tee, &tee->m_lock, phr, name), m_tee(tee) {}

CTeeOutputPin::~CTeeOutputPin() {
  // Gives back the reference taken when it was made. The plain Release would go to the pin, which
  // is its outer object.
  if (m_position) m_position->NonDelegatingRelease();
}

STDMETHODIMP CTeeOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) {
    CAutoLock lock(m_pLock);
    if (!m_position) {
      HRESULT hr = S_OK;
      // Made on the first seeking query and kept; it forwards seeks through the tee's input pin.
      m_position = new (std::nothrow) CPosPassThru("tee position", static_cast<IPin*>(this), &hr, m_tee->m_input);
      if (!m_position) return E_OUTOFMEMORY;
      m_position->NonDelegatingAddRef();
    }
    return m_position->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTeeOutputPin::CheckMediaType(const CMediaType* pmt) {
  if (!m_tee->m_input->IsConnected()) return VFW_E_NOT_CONNECTED;
  return m_tee->m_input->CurrentMediaType() == *pmt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTeeOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (!m_tee->m_input->IsConnected()) return VFW_E_NOT_CONNECTED;
  // There is a single type to offer, at position 0.
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return pmt->Set(m_tee->m_input->CurrentMediaType());
}

HRESULT CTeeOutputPin::CheckConnect(IPin* pPin) {
  if (!m_tee->m_input->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTeeOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  // Null until the upstream pin has settled on an allocator.
  IMemAllocator* upstream = m_tee->m_input->Allocator();
  if (!upstream) return VFW_E_NO_ALLOCATOR;
  // The samples pass through unchanged, so every branch reads the input's buffers.
  HRESULT hr = pPin->NotifyAllocator(upstream, TRUE);
  if (FAILED(hr)) return hr;
  // The caller receives a reference of its own through ppAlloc.
  upstream->AddRef();
  *ppAlloc = upstream;
  return S_OK;
}

HRESULT CTeeOutputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
  if (SUCCEEDED(hr)) m_tee->AddOutputIfNoneFree();
  return hr;
}

CInfTee::CInfTee(LPUNKNOWN pUnk, HRESULT* phr) : CBaseFilter("Infinite Pin Tee", pUnk, &m_lock, CLSID_InfTee) {
  m_input = new CTeeInputPin(this, phr);
  m_outputs.push_back(new CTeeOutputPin(this, phr, u"Output1"));
}

CInfTee::~CInfTee() {
  delete m_input;
  for (auto* p : m_outputs) delete p;
}

CUnknown* CInfTee::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return CreateFilterCaught<CInfTee>(pUnk, phr); }

int CInfTee::GetPinCount() {
  CAutoLock lock(&m_lock);
  return 1 + static_cast<int>(m_outputs.size());
}

CBasePin* CInfTee::GetPin(int n) {
  CAutoLock lock(&m_lock);
  // Pin 0 is the input and pin n is m_outputs[n - 1], so two outputs make 0 to 2 valid.
  if (n == 0) return m_input;
  if (n < 0 || n > static_cast<int>(m_outputs.size())) return nullptr;
  return m_outputs[n - 1];
}

std::vector<CTeeOutputPin*> CInfTee::ConnectedOutputs() {
  CAutoLock lock(&m_lock);
  // A copy, so that delivery runs without m_lock. Outputs are deleted only with the filter, which
  // keeps the pointers valid.
  std::vector<CTeeOutputPin*> out;
  for (auto* p : m_outputs) {
    if (p->IsConnected()) out.push_back(p);
  }
  return out;
}

void CInfTee::AddOutputIfNoneFree() {
  CAutoLock lock(&m_lock);
  for (auto* p : m_outputs) {
    if (!p->IsConnected()) return;
  }
  // Names count from 1: with one output in the list the next is "Output2".
  std::string digits = std::to_string(m_outputs.size() + 1);
  std::u16string name = u"Output" + std::u16string(digits.begin(), digits.end());
  HRESULT hr = S_OK;
  m_outputs.push_back(new CTeeOutputPin(this, &hr, name.c_str()));
  // Tells pin enumerators that their list is out of date.
  IncrementPinVersion();
}
