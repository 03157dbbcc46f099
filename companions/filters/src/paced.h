// Filters that hand samples on as a renderer presents them (the null renderer, the RTP writer):
// a sample is held while the graph is paused, and on a clock it leaves at its stream time. Stop
// and flushes abort the wait, and the sample is dropped. Without a clock (a graph run as fast as
// it can) nothing waits but the pause.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/streams.h"

class CPacedFilter : public CBaseFilter {
 public:
  using CBaseFilter::CBaseFilter;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

 protected:
  // Holds the calling streaming thread until a sample starting at `start` is due (at once when
  // `timed` is false, but for the pause); `due` is that thread's own event for the clock's
  // advise. False when the sample must be dropped.
  bool Pace(CAMEvent& due, bool timed, REFERENCE_TIME start);
  // A flush begins: every waiting sample leaves and is dropped, until Rearm.
  void Abort();
  void Rearm();
  // The state as waiting samples see it (set after each change of the filter's state).
  FILTER_STATE PacedState() const { return m_pacedState.load(); }

 private:
  void PublishState();

  std::mutex m_waitLock;  // what a waiting sample looks at
  std::condition_variable m_waitCond;
  bool m_abort = false;
  std::vector<CAMEvent*> m_waiting;  // events of samples waiting for the clock, for Abort to set
  std::atomic<FILTER_STATE> m_pacedState{State_Stopped};
};
