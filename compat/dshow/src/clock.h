// The system reference clock: 100 ns units on the monotonic clock, with one thread that sets
// advise events when their time comes.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dshow/interfaces.h"

class CSystemClock : public CUnknown, public IReferenceClock {
 public:
  CSystemClock(LPUNKNOWN pUnk, HRESULT* phr);
  ~CSystemClock() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                              DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

 private:
  void Loop();

  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_quit = false;
  DWORD_PTR m_nextCookie = 1;
  // Due time and cookie -> event to set.
  std::map<std::pair<REFERENCE_TIME, DWORD_PTR>, HEVENT> m_advises;
  std::thread m_thread;
};
