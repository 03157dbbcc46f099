// The renderer behind an encoder filter in its tests: it lends extended samples like the TS
// writer does, keeps what it receives, reports its end to the graph and answers seeking through
// to the source. It can hold deliveries back until a flush or a stop, as a full mux queue does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "dshow/filter.h"
#include "dshow/seeking.h"
#include "graph_harness.h"
#include "tswriter/media_sample_ex.h"

namespace encoder_test {

struct Received {
  std::vector<uint8_t> data;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool sync = false;
  int32_t timescale = 0;
  int64_t startEx = 0;
};

class SinkPin : public CBaseInputPin {
 public:
  SinkPin(CBaseFilter* filter, CCritSec* lock) : CBaseInputPin("SinkPin", filter, lock, &m_hr, u"In") {}

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    return pmt->majortype == MEDIATYPE_Video || pmt->majortype == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override { return CreateMemAllocatorEx(ppAllocator); }
  STDMETHODIMP Receive(IMediaSample* sample) override {
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    // On the delivering thread, before the sample is taken: what a test does right then.
    if (onReceive) onReceive();
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_hold) {
      ++m_waiting;
      m_changed.notify_all();
      m_changed.wait(lock, [&] { return !m_hold || m_flushing; });
      --m_waiting;
      if (m_flushing) return S_FALSE;
    }
    Received r;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    r.data.assign(p, p + sample->GetActualDataLength());
    sample->GetTime(&r.start, &r.stop);
    r.sync = sample->IsSyncPoint() == S_OK;
    IMediaSampleEx* ex = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)))) {
      ex->GetTimeEx(&r.startEx, nullptr, &r.timescale);
      ex->Release();
    }
    samples.push_back(std::move(r));
    m_changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndOfStream() override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ++endOfStreams;
      m_changed.notify_all();
    }
    // As a renderer in a graph: the end of its stream completes the run.
    m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }
  STDMETHODIMP BeginFlush() override {
    CBaseInputPin::BeginFlush();
    std::lock_guard<std::mutex> lock(m_lock);
    m_flushing = true;
    m_changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndFlush() override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_flushing = false;
      samples.clear();
    }
    return CBaseInputPin::EndFlush();
  }

  HRESULT Inactive() override {
    {
      // A stopped renderer takes nothing more and lets a held delivery go.
      std::lock_guard<std::mutex> lock(m_lock);
      m_hold = false;
      m_changed.notify_all();
    }
    return CBaseInputPin::Inactive();
  }
  // Deliveries wait (until a flush, a stop or Hold(false)) while held.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hold = hold;
    m_changed.notify_all();
  }
  // Waits until the predicate holds (under the sink's lock); false after a limit that only a
  // hang reaches.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return pred(*this); });
  }
  int Waiting() const { return m_waiting; }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    return samples;
  }

  std::vector<Received> samples;    // under m_lock
  int endOfStreams = 0;             // under m_lock
  std::function<void()> onReceive;  // set before streaming
  HRESULT m_hr = S_OK;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_hold = false;
  bool m_flushing = false;
  int m_waiting = 0;
};

class SinkFilter : public CBaseFilter {
 public:
  SinkFilter() : CBaseFilter("SinkFilter", nullptr, &m_filterLock, GUID_NULL), pin(this, &m_filterLock) {
    NonDelegatingAddRef();
    HRESULT hr = S_OK;
    // Seeking a graph goes through its renderers to the source.
    m_position = new CPosPassThru("SinkFilter seeking", static_cast<IBaseFilter*>(this), &hr, &pin);
    m_position->NonDelegatingAddRef();
  }
  ~SinkFilter() override { m_position->NonDelegatingRelease(); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaSeeking) return m_position->NonDelegatingQueryInterface(riid, ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

 private:
  CCritSec m_filterLock;
  CPosPassThru* m_position = nullptr;

 public:
  SinkPin pin;
};

// The TS writer tests' source -> the filter under test -> the test renderer, in a graph that
// collects events. Impl is the filter's class, Settings its own interface.
template <class Impl, class Settings>
struct FilterChain {
  FilterChain(const GUID& clsid, HRESULT (*registerClass)()) {
    registerClass();
    EXPECT_EQ(filter.CoCreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
    EXPECT_EQ(filter.QueryInterface(&settings), S_OK);
    impl = static_cast<Impl*>(settings.p());
    filter->JoinFilterGraph(graph, u"under test");
  }
  ~FilterChain() {
    Stop();
    for (IPin* pin : {static_cast<IPin*>(source), static_cast<IPin*>(impl->GetPin(0)),
                      static_cast<IPin*>(impl->GetPin(1)), static_cast<IPin*>(&sink->pin)}) {
      if (pin != nullptr) pin->Disconnect();
    }
    filter->JoinFilterGraph(nullptr, nullptr);
    settings.Release();
    filter.Release();
    sourceFilter->NonDelegatingRelease();
    sink->NonDelegatingRelease();
    graph->NonDelegatingRelease();
  }
  FilterChain(const FilterChain&) = delete;
  FilterChain& operator=(const FilterChain&) = delete;
  // Connects both sides; the input's result is returned (the output is connected only after it).
  HRESULT Connect(const CMediaType& in, LONG bufferSize, LONG buffers = 4) {
    source = sourceFilter->AddPin(in, bufferSize, buffers);
    HRESULT hr = source->Connect(impl->GetPin(0), nullptr);
    if (FAILED(hr)) return hr;
    return impl->GetPin(1)->Connect(&sink->pin, nullptr);
  }
  void Run() {
    sink->Pause();
    impl->Pause();
    sourceFilter->Pause();
    sink->Run(0);
    impl->Run(0);
    sourceFilter->Run(0);
  }
  void Stop() {
    sourceFilter->Stop();
    impl->Stop();
    sink->Stop();
  }
  // Ends the stream and waits for the renderer to see its `ends`-th end; everything received.
  std::vector<Received> EndAndTake(int ends = 1) {
    EXPECT_EQ(source->DeliverEndOfStream(), S_OK);
    EXPECT_TRUE(sink->pin.WaitUntil([ends](SinkPin& p) { return p.endOfStreams == ends; }));
    return sink->pin.Take();
  }

  tswriter_test::EventGraph* graph = new tswriter_test::EventGraph();
  tswriter_test::SourceFilter* sourceFilter = new tswriter_test::SourceFilter();
  tswriter_test::SourcePin* source = nullptr;
  CComPtr<IBaseFilter> filter;
  CComPtr<Settings> settings;
  Impl* impl = nullptr;
  SinkFilter* sink = new SinkFilter();
};

}  // namespace encoder_test
