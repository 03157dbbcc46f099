/*
 * Runs a reference clock whose one worker thread sets event handles at requested times. Callers
 * add and remove requests under m_mutex, while the thread sleeps on m_cond until the earliest is
 * due, so a new request has to wake it. The map is ordered by due time and then by cookie, which
 * keeps the next request at the front.
 */
#include "clock.h"

#include <chrono>
#include <new>

#include "dshow/sync.h"

namespace {
// Steady clock time in 100 ns units: 1,000,000 ns gives 10,000.
REFERENCE_TIME Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}
}  // namespace

CSystemClock::CSystemClock(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown("CSystemClock", pUnk, phr) {
  m_thread = std::thread([this] { Loop(); });
}

CSystemClock::~CSystemClock() {
  {
    // With the flag set under the lock, the thread can't test m_quit, miss the notify and then
    // sleep for good.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_cond.notify_all();
  m_thread.join();
}

CUnknown* CSystemClock::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  try {
    return new CSystemClock(pUnk, phr);
  } catch (...) {
    // No thread could be started.
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
}

STDMETHODIMP CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSystemClock::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  *pTime = Now();
  return S_OK;
}

STDMETHODIMP CSystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                      DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie || !hEvent) return E_POINTER;
  if (baseTime < 0 || (streamTime < 0 && -streamTime > baseTime)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  DWORD_PTR cookie = m_nextCookie++;
  // The cookie in the key keeps two requests for the same moment apart.
  m_advises.emplace(std::make_pair(baseTime + streamTime, cookie), hEvent);
  *pdwAdviseCookie = cookie;
  m_cond.notify_all();
  return S_OK;
}

STDMETHODIMP CSystemClock::AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) { return E_NOTIMPL; }

STDMETHODIMP CSystemClock::Unadvise(DWORD_PTR dwAdviseCookie) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_advises.begin(); it != m_advises.end(); ++it) {
    if (it->first.second == dwAdviseCookie) {
      m_advises.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

void CSystemClock::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_quit) {
    if (m_advises.empty()) {
      m_cond.wait(lock);
      continue;
    }
    auto first = m_advises.begin();
    REFERENCE_TIME now = Now();
    if (first->first.first <= now) {
      HEVENT ev = first->second;
      m_advises.erase(first);
      // Set while m_mutex is held: once Unadvise has removed a request and returned, the thread no
      // longer uses its handle.
      CAMEvent::FromHandle(ev)->Set();
      continue;
    }
    // An earlier request wakes this wait, and the loop then looks at the front again.
    m_cond.wait_for(lock, std::chrono::nanoseconds((first->first.first - now) * 100));
  }
}
