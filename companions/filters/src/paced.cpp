/*
 * Blocks a streaming thread in Pace until its sample is due, in two stages: first until the filter
 * leaves Paused, then until the clock signals the sample's event. Stop, Pause and Run pass each
 * state change on through PublishState, and Abort ends both stages.
 */
#include "paced.h"

#include <algorithm>

STDMETHODIMP CPacedFilter::Stop() {
  // Done before taking the filter lock, so that a waiting thread is freed even while another call
  // holds it.
  Abort();
  CAutoLock lock(m_pLock);
  const HRESULT hr = CBaseFilter::Stop();
  PublishState();
  return hr;
}

STDMETHODIMP CPacedFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) Rearm();
  const HRESULT hr = CBaseFilter::Pause();
  PublishState();
  return hr;
}

STDMETHODIMP CPacedFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) Rearm();
  const HRESULT hr = CBaseFilter::Run(tStart);
  PublishState();
  return hr;
}

void CPacedFilter::Abort() {
  std::lock_guard<std::mutex> lock(m_waitLock);
  m_abort = true;
  m_waitCond.notify_all();
  for (CAMEvent* due : m_waiting) due->Set();
}

void CPacedFilter::Rearm() {
  std::lock_guard<std::mutex> lock(m_waitLock);
  m_abort = false;
}

void CPacedFilter::PublishState() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_pacedState = m_State.load();
  }
  m_waitCond.notify_all();
}

bool CPacedFilter::Pace(CAMEvent& due, bool timed, REFERENCE_TIME start) {
  {
    std::unique_lock<std::mutex> lock(m_waitLock);
    m_waitCond.wait(lock, [this] { return m_abort || m_pacedState != State_Paused; });
    if (m_abort || m_pacedState == State_Stopped) return false;
  }
  IReferenceClock* clock = nullptr;
  REFERENCE_TIME base = 0;
  {
    CAutoLock lock(m_pLock);
    clock = m_pClock;
    // The reference keeps the clock alive through the wait, which runs without the filter lock.
    if (clock) clock->AddRef();
    base = m_tStart;
  }
  if (clock && timed) {
    // Must precede registration, or it could erase a signal from Abort.
    due.Reset();
    bool waits = false;
    {
      // Registered under the lock Abort takes: an abort either comes first and is seen here,
      // or finds the event and sets it.
      std::lock_guard<std::mutex> lock(m_waitLock);
      if (!m_abort) {
        m_waiting.push_back(&due);
        waits = true;
      }
    }
    if (waits) {
      DWORD_PTR cookie = 0;
      // A negative start is due at once: -50 with base 1000 waits for 1000, not 950.
      if (SUCCEEDED(clock->AdviseTime(base, start > 0 ? start : 0, due.Handle(), &cookie))) {
        due.Wait();
        clock->Unadvise(cookie);
      }
      std::lock_guard<std::mutex> lock(m_waitLock);
      m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), &due));
    }
  }
  if (clock) clock->Release();
  std::lock_guard<std::mutex> lock(m_waitLock);
  return !m_abort;
}
