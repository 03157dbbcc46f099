// The multi-input mux filter base: growing input pins, one sample queue per connected input, and
// a worker that hands the earliest queued sample across the inputs to the derived class's OnMux,
// optionally paced against the graph's clock. A renderer: it has no output pin.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/filter.h"
#include "dshow/seeking.h"
#include "tswriter/mux_sample_info.h"

// Media times count 100 ns units.
constexpr double kUnitsPerSecond = 10000000.0;

class CMuxFilter;

// "->: name" on entry and "<-: name" on every way out, in the trace category.
class CTraceScope {
 public:
  explicit CTraceScope(const char* name);
  ~CTraceScope();
  CTraceScope(const CTraceScope&) = delete;
  CTraceScope& operator=(const CTraceScope&) = delete;

 private:
  const char* m_name;
};

class CMuxInputPin : public CBaseInputPin {
 public:
  CMuxInputPin(LPCTSTR pObjectName, CMuxFilter* pFilter, HRESULT* phr, LPCWSTR pName, int32_t index);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveCanBlock() override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  int32_t Index() const { return m_index; }

 private:
  int32_t m_index;
  CMuxFilter* m_pMux;  // not counted: the pin lives inside the filter
};

class CMuxPosPassThru : public CRendererPosPassThru {
 public:
  CMuxPosPassThru(CMuxFilter* pFilter, HRESULT* phr, IPin* pPin);
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;

 private:
  CMuxFilter* m_pFilter;
};

// One queued sample: a reference to it (null for end of stream) and what OnMux reads of it.
struct MuxSample {
  IMediaSample* sample = nullptr;
  MuxSampleInfo info;
};

class CSampleQueue {
 public:
  CSampleQueue();
  ~CSampleQueue();
  HRESULT Push(int32_t index, IMediaSample* pSample);
  void Abort();
  void Reset();

 private:
  friend class CMuxFilter;
  MuxSample PopFront();
  void ReleaseAll();

  bool m_firstPending = true;
  std::promise<double> m_firstTime;
  bool m_firstTimeTaken = false;
  std::deque<MuxSample> m_entries;
  CCritSec m_lock;
  bool m_aborting = false;
  bool m_finished = false;
};

class CMuxFilter : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  CMuxFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);
  ~CMuxFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  // What derived filters override, in slot order.
  virtual HRESULT CheckInputType(const CMediaType* pmt);
  virtual HRESULT OnInputMediaType(CMuxInputPin* pPin, const CMediaType* pmt);
  virtual HRESULT OnInputConnected(CMuxInputPin* pPin, IPin* pConnected);
  virtual HRESULT CreateInputPin();
  virtual HRESULT OnInputDisconnected(CMuxInputPin* pPin);
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT OnFirstPause();
  virtual HRESULT OnStopped();
  virtual HRESULT OnMux(const CMediaType& mt, const MuxSampleInfo& sample) = 0;
  virtual HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags);

  // The start time in seconds of the first sample buffered on one input; false when the filter
  // is not paused or no sample came within the time-out. std::out_of_range for an input
  // without a queue.
  bool GetBufferedFirstTime(int32_t index, double* seconds, DWORD timeoutMs);
  void NotifyEndOfStream();
  void SetBestEffortDuration(int32_t milliseconds);
  int32_t BestEffortMilliseconds() const { return static_cast<int32_t>(m_bestEffortDuration / 10000); }

  HRESULT NotifyInputAllocator(CMuxInputPin* pPin, IMemAllocator* pAllocator);
  HRESULT ReceiveSample(int32_t index, IMediaSample* pSample);
  bool IsFlushing() const { return m_flushing; }
  CCritSec* FilterLockForPins() { return &m_filterLock; }

 protected:
  CMuxInputPin* InputPin(int32_t index);
  // Interrupts and joins the mux worker; derived destructors call it before their state goes.
  void StopWorker();
  std::vector<CMuxInputPin*> input_pins;

 private:
  bool PopEarliestSample(MuxSample* out);
  void MuxThreadProc();
  HRESULT ScheduleSample(REFERENCE_TIME tStart);
  HRESULT GetMediaPositionInterface(REFIID riid, void** ppv);
  void ResetQueues();

  CCritSec m_filterLock;
  int32_t m_largestInputBuffer = 0;
  std::map<int32_t, std::unique_ptr<CSampleQueue>> m_queues;
  std::mutex m_queueLock;
  CMuxPosPassThru* m_pPosition = nullptr;
  CCritSec m_positionLock;
  std::atomic<LONG> m_flushCount{0};
  bool m_firstSchedule = true;
  REFERENCE_TIME m_baseTime = 0;
  std::atomic<bool> m_schedulingEnabled{true};
  REFERENCE_TIME m_bestEffortDuration = 0;
  CAMEvent m_adviseEvent;
  DWORD_PTR m_adviseCookie = 0;
  std::atomic<bool> m_flushing{false};
  bool m_firstPop = true;
  REFERENCE_TIME m_lastPopTime = 0;
  std::atomic<HRESULT> m_lastMuxResult{S_OK};
  std::mutex m_threadLock;
  std::unique_ptr<std::thread> m_pWorker;
  std::atomic<bool> m_interrupt{false};
  CAMEvent m_dataEvent;  // set by every push, so that an idle worker wakes before its 20 ms poll
  std::map<int32_t, double> m_firstTimes;
  bool m_firstPause = true;
};
