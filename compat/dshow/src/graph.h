// The filter graph manager: membership and connection of filters, state changes in
// downstream-first order, seeking through the renderers, and the application's event queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "compat/sync.h"
#include "dshow/streams.h"

class CFilterGraph : public CUnknown,
                     public IGraphBuilder,
                     public IMediaControl,
                     public IMediaSeeking,
                     public IMediaEventEx,
                     public IMediaEventSink,
                     public IMediaFilter {
 public:
  CFilterGraph(LPUNKNOWN pUnk, HRESULT* phr);
  ~CFilterGraph() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFilterGraph / IGraphBuilder
  STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Reconnect(IPin* ppin) override;
  STDMETHODIMP Disconnect(IPin* ppin) override;
  STDMETHODIMP SetDefaultSyncSource() override;
  STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override;
  STDMETHODIMP Render(IPin* ppinOut) override;
  STDMETHODIMP RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
  STDMETHODIMP AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) override;
  STDMETHODIMP SetLogFile(DWORD_PTR hFile) override;
  STDMETHODIMP Abort() override;
  STDMETHODIMP ShouldOperationContinue() override;

  // IMediaControl (Pause and Stop also serve IMediaFilter)
  STDMETHODIMP Run() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override;
  STDMETHODIMP StopWhenReady() override;

  // IMediaFilter
  STDMETHODIMP GetClassID(CLSID* pClassID) override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

  // IMediaSeeking
  DECLARE_IMEDIASEEKING

  // IMediaEventEx
  STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override;
  STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override;
  STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
  STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override;
  STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override;
  STDMETHODIMP FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override;
  STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override;
  STDMETHODIMP GetNotifyFlags(LONG* lplNoNotifyFlags) override;

  // IMediaEventSink (filters, from any thread)
  STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

 private:
  struct Entry {
    IBaseFilter* filter;  // one reference
    std::u16string name;
  };
  struct Event {
    LONG code;
    LONG_PTR p1;
    LONG_PTR p2;
  };

  bool Contains(IBaseFilter* f) const;
  bool PinInGraph(IPin* pin) const;
  // Filters with every downstream filter before its upstream ones.
  std::vector<IBaseFilter*> DownstreamFirst() const;
  std::vector<IBaseFilter*> Renderers() const;
  // The renderers' IMediaSeeking, each with one reference.
  std::vector<IMediaSeeking*> SeekingRenderers() const;
  HRESULT ChangeState(FILTER_STATE target);
  void DisconnectAll(IBaseFilter* f);
  void ResetCompletion();
  void PostEvent(LONG code, LONG_PTR p1, LONG_PTR p2);

  CCritSec m_lock;  // graph membership, connections, state and clock
  std::vector<Entry> m_filters;
  FILTER_STATE m_state = State_Stopped;
  IReferenceClock* m_pClock = nullptr;
  bool m_clockChosen = false;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_pausedAt = 0;

  // The event queue and completion counting: own lock, as filters notify from streaming threads.
  std::mutex m_eventLock;
  std::condition_variable m_eventCond;
  std::deque<Event> m_events;
  compat::EventHandle m_eventHandle;
  std::set<LONG> m_cancelled;
  std::set<IBaseFilter*> m_renderers;  // not referenced: for counting only
  std::set<IBaseFilter*> m_completed;
  bool m_completePosted = false;
  bool m_aborted = false;
  LONG m_notifyFlags = 0;
};
