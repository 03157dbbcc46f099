/*
 * Implements the non-delegating half of a COM object: identity queries, an atomic reference count
 * that deletes the object at zero, and a process-wide count of live objects, raised by the
 * constructor and lowered by the destructor.
 */
#include "com/unknown.h"

namespace {
std::atomic<long> g_objects{0};
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/)
    : m_pUnknown(pUnk ? pUnk : &m_inner), m_pName(pName) {
  g_objects.fetch_add(1);
}

CUnknown::~CUnknown() { g_objects.fetch_sub(1); }

long CUnknown::ObjectCount() { return g_objects.load(); }

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  // fetch_sub returns the count before the subtraction, so an old count of 1 gives left = 0.
  LONG left = m_cRef.fetch_sub(1) - 1;
  if (left == 0) {
    // A destructor that hands out and drops a reference to itself must not delete twice.
    m_cRef.store(1);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left);
}
